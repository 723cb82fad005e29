// The FIFO frame reader, the writer, the event builder and the FIFO open rules, on real pipes and
// FIFOs: a frame assembled from whatever pieces the kernel hands over, hostile headers refused.
#include "control/fifo_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "captured_stdout.h"
#include "control/events.h"
#include "core/main_struct.h"
#include "daemon_process.h"
#include "platform/paths.h"
#include "platform/stop_request.h"
#include "platform/unique_fd.h"

namespace voiced {
namespace {

using Bytes = std::vector<uint8_t>;

// Twelve bytes in host byte order: command at 0, a middle word left zero, payload length at 8. The
// length is signed so that tests can announce negative ones.
Bytes header(uint32_t cmd, int32_t len) {
  Bytes out(12, 0);
  std::memcpy(out.data(), &cmd, 4);
  std::memcpy(out.data() + 8, &len, 4);
  return out;
}

// The first argument is a copy, so shared constants such as kPayload4 are not changed by
// appending.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Takes the half-open range from up to but not including to, without a bounds check; to must not
// exceed the size.
Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// A pipe standing in for a command FIFO: the read end non-blocking as the daemon opens it.
class FifoReaderOnPipe : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    read_end_.reset(fds[0]);
    write_end_.reset(fds[1]);
    // Without this a poll on an empty pipe would block the test instead of returning 1. The write
    // end stays blocking unless a test changes it.
    fcntl(read_end_.get(), F_SETFL, O_NONBLOCK);
  }
  void put(const Bytes& bytes) {
    // A short write fails here rather than showing up later as a puzzling reader state. The pieces
    // must fit in the pipe, since nobody reads while this runs.
    ASSERT_EQ(write(write_end_.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  int poll() { return read_fifo(read_end_.get(), reader_); }
  // Bytes written but not yet read, asked from the kernel without consuming them.
  size_t waiting() {
    int n = 0;
    ioctl(read_end_.get(), FIONREAD, &n);
    return static_cast<size_t>(n);
  }

  UniqueFd read_end_, write_end_;
  fifo_reader reader_;
};

// One message written in pieces with a poll after each piece: what each poll returns and the
// reader's state after it.
struct Step {
  // Empty means a poll with nothing new written.
  Bytes bytes;
  int result;
  // 0 is idle, 1 part of a header, 2 a full header with no payload byte yet, 3 part of a payload.
  // A finished message goes back to 0.
  uint32_t state;
};
struct AssemblyCase {
  const char* name;
  std::vector<Step> steps;
  uint32_t cmd;
  Bytes payload;
};

Bytes kPayload4 = {7, 0, 0, 0};
// Sixteen bytes in all, 12 of header and 4 of payload. It must stay below kPayload4, because
// globals in one file are initialised in order of definition.
Bytes kCreate7 = concat(header(3, 4), kPayload4);

// In the three-piece row the header and bytes 1, 2 leave state 3, byte 3 keeps it there, and byte
// 4 completes the length of 4 and returns 0.
std::vector<AssemblyCase> assembly_cases() {
  Bytes heartbeat = header(24, 0);
  return {
      {"whole message in one poll", {{kCreate7, 0, 0}}, 3, kPayload4},
      {"header split 5 + 7, no payload", {{slice(heartbeat, 0, 5), 1, 1}, {slice(heartbeat, 5, 12), 0, 0}}, 24, {}},
      {"header split 5 + 7 with the payload",
       {{slice(kCreate7, 0, 5), 1, 1}, {slice(kCreate7, 5, 16), 0, 0}},
       3,
       kPayload4},
      {"header first, payload later", {{header(3, 4), 1, 2}, {{}, 1, 2}, {kPayload4, 0, 0}}, 3, kPayload4},
      {"payload in three pieces", {{concat(header(10, 4), {1, 2}), 1, 3}, {{3}, 1, 3}, {{4}, 0, 0}}, 10, {1, 2, 3, 4}},
      {"length 0 delivered with empty data", {{header(22, 0), 0, 0}}, 22, {}},
      {"nothing written", {{{}, 1, 0}}, 0, {}},
  };
}

TEST_F(FifoReaderOnPipe, AssemblesMessagesFromPieces) {
  for (const AssemblyCase& c : assembly_cases()) {
    SCOPED_TRACE(c.name);
    reader_ = fifo_reader{};
    int last = 1;
    for (const Step& step : c.steps) {
      if (!step.bytes.empty()) put(step.bytes);
      last = poll();
      EXPECT_EQ(last, step.result);
      EXPECT_EQ(reader_.state, step.state);
    }
    // The row where nothing is written ends on 1, so there is no message to copy out.
    if (last != 0) continue;
    fifo_data msg;
    // The state is already 0 here, yet the header and buffer still hold the finished message, so
    // it has to be cloned before the next poll.
    ASSERT_EQ(Clone_fifo_struct(reader_, msg), 0);
    EXPECT_EQ(msg.head.CMD, c.cmd);
    EXPECT_EQ(msg.head.len, int32_t(c.payload.size()));
    EXPECT_EQ(msg.data, c.payload);
  }
}

TEST_F(FifoReaderOnPipe, BufferGrowsToTheLargestPayloadAndIsReused) {
  struct {
    int32_t len;
    int32_t size_after;
  } sequence[] = {{4, 4}, {100, 100}, {10, 100}, {100, 100}};
  const uint8_t* kept = nullptr;
  int32_t previous_size = 0;
  for (auto [len, size_after] : sequence) {
    Bytes payload(static_cast<size_t>(len));
    // The content depends on the length: 100 bytes start at 100, 10 bytes start at 10. Bytes left
    // over from the larger message would be noticed in the smaller one.
    for (int32_t i = 0; i < len; ++i) payload[i] = static_cast<uint8_t>(len + i);
    put(concat(header(10, len), payload));
    ASSERT_EQ(poll(), 0);
    EXPECT_EQ(reader_.size, size_after);
    // From 4 to 100 the buffer may move. The steps to 10 and back to 100 leave the size at 100, so
    // the pointer must be the one kept before.
    if (size_after == previous_size) {
      EXPECT_EQ(reader_.buffer.data(), kept) << "no larger payload, same buffer";
    }
    kept = reader_.buffer.data();
    previous_size = reader_.size;
    fifo_data msg;
    ASSERT_EQ(Clone_fifo_struct(reader_, msg), 0);
    // The clone takes the message's length, not the buffer's size: the third message yields 10
    // bytes out of a buffer of 100.
    EXPECT_EQ(msg.data, payload);
  }
}

TEST_F(FifoReaderOnPipe, LargestAllowedPayloadArrivesInPieces) {
  put(header(26, kMaxFifoPayload));
  EXPECT_EQ(poll(), 1);
  EXPECT_EQ(reader_.state, 2u);
  Bytes chunk(16384, 0x5a);
  int result = 1;
  // Each chunk is polled before the next is written so the pipe does not fill up. The division
  // must be exact, or the last poll would still return 1.
  for (int i = 0; i < kMaxFifoPayload / 16384; ++i) {
    put(chunk);
    result = poll();
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(reader_.size, kMaxFifoPayload);
}

TEST_F(FifoReaderOnPipe, BadLengthsAreRefusedDrainedAndTheReaderStartsOver) {
  // One step outside each end of the allowed range, then the extremes of the type, where adding to
  // or negating the length would overflow.
  for (int32_t len : {-1, kMaxFifoPayload + 1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(len);
    reader_ = fifo_reader{};
    test::CapturedStdout out;
    // The 40 bytes stand for a payload behind the bad header. Left in the pipe, they would be
    // taken for the next header and the reader would lose step with the writer.
    put(concat(header(3, len), Bytes(40, 0xee)));
    EXPECT_EQ(poll(), 1);
    EXPECT_EQ(reader_.state, 0u);
    EXPECT_EQ(reader_.size, 0) << "nothing allocated for the header's length";
    EXPECT_NE(out.text().find("read_fifo error , bad length " + std::to_string(len) + "\n"), std::string::npos);
    EXPECT_EQ(waiting(), 0u) << "the bytes behind the bad header were discarded";
    put(kCreate7);
    EXPECT_EQ(poll(), 0) << "the next message is read normally";
  }
}

TEST_F(FifoReaderOnPipe, BadLengthInASplitHeaderIsRefusedToo) {
  Bytes bad = header(3, -5);
  // The length starts at byte 8, so this piece carries only its first byte. The check has to wait
  // until all 12 bytes are there.
  put(slice(bad, 0, 9));
  EXPECT_EQ(poll(), 1);
  test::CapturedStdout out;
  put(slice(bad, 9, 12));
  EXPECT_EQ(poll(), 1);
  EXPECT_EQ(reader_.state, 0u);
  EXPECT_NE(out.text().find("bad length -5"), std::string::npos);
}

TEST_F(FifoReaderOnPipe, InconsistentHeaderCountResetsTheReader) {
  reader_.state = 1;
  // State 1 means an unfinished header, so a count of 12 contradicts it. The pipe is empty here;
  // the reader's own state is what triggers the message.
  reader_.count = 12;
  test::CapturedStdout out;
  EXPECT_EQ(poll(), 1);
  EXPECT_EQ(out.text(), "read_fifo error , read head , length error\n");
  EXPECT_EQ(reader_.state, 0u);
  put(kCreate7);
  EXPECT_EQ(poll(), 0);
}

TEST(FifoReader, DescriptorZeroOrLessIsRefused) {
  // Zero is a valid descriptor to the system, but here it counts as not open, like -1.
  for (int fd : {0, -1}) {
    fifo_reader reader;
    test::CapturedStdout out;
    EXPECT_EQ(read_fifo(fd, reader), -1);
    EXPECT_EQ(out.text(), "read_fifo error fd = " + std::to_string(fd) + " <=0\n");
  }
}

TEST_F(FifoReaderOnPipe, EachCommandFifoHasItsOwnReader) {
  FifoReaders readers;
  put(slice(kCreate7, 0, 6));
  fifo_data msg;
  // These wrappers return 1 for a message and 0 for none, the reverse of read_fifo's 0 and 1.
  EXPECT_EQ(DSPUARead_Fifo(read_end_.get(), readers, msg), 0);
  EXPECT_EQ(readers.dsp_ua_read.state, 1u);
  EXPECT_EQ(readers.dsp_sip_read.state, 0u);
  put(slice(kCreate7, 6, 16));
  EXPECT_EQ(DSPUARead_Fifo(read_end_.get(), readers, msg), 1);
  EXPECT_EQ(msg.data, kPayload4);
  put(header(24, 0));
  // Both readers can share one pipe in this test because the first message was consumed
  // completely. The same msg is reused, so an empty payload must also clear the four bytes left
  // from before.
  EXPECT_EQ(DSPSIPRead_Fifo(read_end_.get(), readers, msg), 1);
  EXPECT_EQ(msg.head.CMD, 24u);
  EXPECT_TRUE(msg.data.empty());
}

TEST(FifoReader, InitResetsBothReaders) {
  FifoReaders readers;
  // Nonzero values in both readers, as in the middle of a message, so that a field missed by the
  // reset is visible.
  readers.dsp_ua_read = {3, 2, 50, {}, Bytes(50)};
  readers.dsp_sip_read = {1, 5, 8, {}, Bytes(8)};
  init_dsp_control(readers);
  for (const fifo_reader* r : {&readers.dsp_ua_read, &readers.dsp_sip_read}) {
    EXPECT_EQ(r->state, 0u);
    EXPECT_EQ(r->count, 0u);
    EXPECT_EQ(r->size, 0);
  }
}

// The writer: return codes and what reaches the reader.
class FifoWriter : public FifoReaderOnPipe {
 protected:
  Bytes drain() {
    // Larger than the usual 64 KiB pipe, so one read empties even a full one.
    Bytes out(70000);
    ssize_t n = read(read_end_.get(), out.data(), out.size());
    // The read end is non-blocking, so an empty pipe gives -1, which becomes an empty result.
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  }
};

TEST_F(FifoWriter, WritesHeaderThenPayload) {
  fifo_data msg{{3, 0, 4}, kPayload4};
  EXPECT_EQ(SendDataToFiFo(write_end_.get(), msg), 0);
  EXPECT_EQ(drain(), kCreate7);
  fifo_data empty{{24, 0, 0}, {}};
  EXPECT_EQ(SendDataToFiFo(write_end_.get(), empty), 0);
  EXPECT_EQ(drain(), header(24, 0));
}

TEST_F(FifoWriter, ReturnCodes) {
  fifo_data msg{{3, 0, 4}, kPayload4};
  EXPECT_EQ(SendDataToFiFo(-1, msg), -1);
  EXPECT_EQ(SendDataToFiFo(0, msg), -1);
  {
    test::CapturedStdout out;
    // The header announces 8 bytes but only 4 are present. The mismatch is found before the first
    // write, as the empty pipe below shows, so the reader is not left waiting for a payload.
    fifo_data short_data{{3, 0, 8}, kPayload4};
    EXPECT_EQ(SendDataToFiFo(write_end_.get(), short_data), -3) << "never reads past the payload";
  }
  EXPECT_TRUE(drain().empty());

  // The daemon ignores SIGPIPE, so a reader that went away is a failed write.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  // By default SIGPIPE would end the whole test program at the next write. The previous handling
  // is put back afterwards for the tests that follow.
  sigaction(SIGPIPE, &ignore, &previous);
  // Closing the only read end makes the header write fail, which gives -2; -3 is kept for the
  // payload.
  read_end_.reset();
  EXPECT_EQ(SendDataToFiFo(write_end_.get(), msg), -2);
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(FifoWriter, PayloadWriteFailureIsMinusThree) {
  // A one-page non-blocking pipe with room for the header only.
  const long page = sysconf(_SC_PAGESIZE);
  // F_SETPIPE_SZ returns the capacity really set. If it were larger than a page, the payload would
  // fit and the test would prove nothing.
  ASSERT_EQ(fcntl(write_end_.get(), F_SETPIPE_SZ, page), page);
  // On a blocking descriptor the writer would wait for room instead of failing.
  fcntl(write_end_.get(), F_SETFL, O_NONBLOCK);
  // With a 4096-byte page this is 4084 bytes, leaving exactly 12 for the header and none for the
  // 4-byte payload.
  Bytes filler(static_cast<size_t>(page) - kFifoHeaderSize, 1);
  put(filler);
  fifo_data msg{{3, 0, 4}, kPayload4};
  EXPECT_EQ(SendDataToFiFo(write_end_.get(), msg), -3);
}

// SIGINT from another thread while this one is blocked, as the daemon's stop request arrives.
// If nothing has ended the block `rescue_after` later, `rescue` ends it so a fault shows as a
// failed expectation instead of a hung test.
class StopRequestLater {
 public:
  // Must be built on the thread that is going to block, since the signal is sent to the thread
  // running this constructor.
  StopRequestLater(std::chrono::milliseconds after, std::function<void()> rescue,
                   std::chrono::milliseconds rescue_after = std::chrono::milliseconds(3000))
      : target_(pthread_self()) {
    // Saved before install_stop_signal replaces the handling, so the destructor can restore what
    // was there.
    sigaction(SIGINT, nullptr, &previous_);
    install_stop_signal();
    thread_ = std::thread([this, after, rescue = std::move(rescue), rescue_after] {
      std::unique_lock lock(mutex_);
      // Waiting releases the mutex, so finished() can get in. If the work ends before the delay is
      // over, no signal is sent.
      if (changed_.wait_for(lock, after, [this] { return done_; })) return;
      // Aimed at one thread so that its blocked system call is interrupted; a signal to the whole
      // process could be delivered to another thread.
      pthread_kill(target_, SIGINT);
      // The rescue runs with the mutex held, so it must not call finished().
      if (!changed_.wait_for(lock, rescue_after, [this] { return done_; })) rescue();
    });
  }
  ~StopRequestLater() {
    // Wakes the thread so that join does not wait out the delays. Calling it again after the test
    // already did is harmless. The stop request is cleared last, so the next test starts without
    // one.
    finished();
    thread_.join();
    sigaction(SIGINT, &previous_, nullptr);
    clear_stop_request();
  }
  void finished() {
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

 private:
  pthread_t target_;
  struct sigaction previous_ {};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

TEST_F(FifoWriter, AStopRequestEndsAWriteBlockedOnACompanionThatStoppedReading) {
  // The companion's FIFO is full and nobody reads it; the descriptor blocks, as the daemon's does.
  fcntl(write_end_.get(), F_SETFL, O_NONBLOCK);
  const Bytes filler(4096, 1);
  while (write(write_end_.get(), filler.data(), filler.size()) > 0) {
  }
  // Blocking again, since the wait inside SendDataToFiFo is what is being tested.
  fcntl(write_end_.get(), F_SETFL, 0);
  const fifo_data msg{{3, 0, 4}, kPayload4};
  const auto start = std::chrono::steady_clock::now();
  int result;
  {
    // The rescue empties the pipe, which lets a stuck write finish with 0 and fail the check for
    // -2.
    StopRequestLater stop(std::chrono::milliseconds(100), [this] { drain(); });
    result = SendDataToFiFo(write_end_.get(), msg);
    stop.finished();
    // Has to be asked inside this block, because the destructor of stop clears the request.
    EXPECT_TRUE(stop_requested());
  }
  EXPECT_EQ(result, -2) << "given up, reported as a failed write";
  // The signal comes after 100 ms and the rescue about 3 s later, so 2 s separates the two.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(fcntl(write_end_.get(), F_GETFL) & O_NONBLOCK, 0) << "the descriptor stays blocking";
}

TEST_F(FifoWriter, AWriteThatMustWaitFinishesOnceTheCompanionReadsAgain) {
  fcntl(write_end_.get(), F_SETFL, O_NONBLOCK);
  const Bytes filler(4096, 1);
  size_t filled = 0;
  // Counts what fitted, so that the message can be found behind the filler later.
  for (ssize_t n; (n = write(write_end_.get(), filler.data(), filler.size())) > 0;) filled += size_t(n);
  fcntl(write_end_.get(), F_SETFL, 0);
  // The companion reads everything, a little later.
  Bytes received;
  std::thread reader([&] {
    // Gives the writer time to meet the full pipe; reading at once might make room before it has
    // to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Made blocking so that an empty pipe means waiting for more, not an error that ends the loop
    // early.
    fcntl(read_end_.get(), F_SETFL, 0);
    Bytes buf(65536);
    while (received.size() < filled + kCreate7.size()) {
      const ssize_t n = read(read_end_.get(), buf.data(), buf.size());
      if (n <= 0) break;
      received.insert(received.end(), buf.begin(), buf.begin() + n);
    }
  });
  EXPECT_EQ(SendDataToFiFo(write_end_.get(), fifo_data{{3, 0, 4}, kPayload4}), 0);
  // Joined before received is looked at, since the vector is filled by the other thread without a
  // lock.
  reader.join();
  ASSERT_EQ(received.size(), filled + kCreate7.size());
  EXPECT_EQ(slice(received, filled, received.size()), kCreate7) << "the whole message, header then payload";
}

// Events: the byte layout and the routing to the two companions.
struct EventCase {
  const char* name;
  bool to_sip;
  uint32_t channel, code;
  // May be negative, or disagree with data on purpose; it is passed to the sender as it stands.
  int32_t data_length;
  Bytes data;
  Bytes expected;
};

Bytes event_bytes(uint32_t channel, uint32_t code, int32_t data_length, const Bytes& data) {
  Bytes payload(12, 0);
  std::memcpy(payload.data(), &channel, 4);
  std::memcpy(payload.data() + 4, &code, 4);
  std::memcpy(payload.data() + 8, &data_length, 4);
  // Fourteen zero bytes follow the data. Without data the payload is 12 + 14 = 26 bytes and the
  // message 38; three data bytes make it 29 and 41.
  payload = concat(concat(payload, data), Bytes(14, 0));
  return concat(header(3, int32_t(payload.size())), payload);
}

TEST(Events, LayoutAndDestination) {
  // Written out by hand so that the layout is checked independently of event_bytes. 0x1A at offset
  // 8 is the payload length 26, offset 12 holds channel 2 and offset 16 code 6.
  const Bytes tone_end_example = {0x03, 0, 0, 0, 0, 0, 0, 0, 0x1A, 0, 0, 0, 0x02, 0, 0, 0, 0x06, 0, 0,
                                  0,    0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 0, 0,    0, 0, 0, 0,    0, 0};
  ASSERT_EQ(tone_end_example.size(), 38u);
  const EventCase cases[] = {
      {"tone end of channel 2 to the UI agent", false, 2, kEventToneEnd, 0, {}, tone_end_example},
      {"paging start to the SIP agent", true, 0, kEventPagingStart, 0, {}, event_bytes(0, 60, 0, {})},
      {"negative data length counts as none", false, 5, kEventPlayEnd, -4, {}, event_bytes(5, 8, 0, {})},
      {"data is copied behind the fixed words",
       true,
       1,
       99,
       3,
       {0xaa, 0xbb, 0xcc},
       event_bytes(1, 99, 3, {0xaa, 0xbb, 0xcc})},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    int ui[2], sip[2];
    ASSERT_EQ(pipe(ui), 0);
    ASSERT_EQ(pipe(sip), 0);
    UniqueFd ui_r(ui[0]), ui_w(ui[1]), sip_r(sip[0]), sip_w(sip[1]);
    // Both read ends are non-blocking because one of the pipes stays empty in each case, and
    // reading it would otherwise hang.
    fcntl(ui[0], F_SETFL, O_NONBLOCK);
    fcntl(sip[0], F_SETFL, O_NONBLOCK);
    MainStruct ms;
    ms.d2u_fd = ui[1];
    ms.d2s_fd = sip[1];
    const uint8_t* data = c.data.empty() ? nullptr : c.data.data();
    EXPECT_EQ(c.to_sip ? Send_Event_Sip(ms, c.channel, c.code, c.data_length, data)
                       : Send_Event(ms, c.channel, c.code, c.data_length, data),
              0);
    Bytes got(100), other(100);
    // A failed read gives -1, which is raised to 0 before the cast; as an unsigned size it would
    // be enormous. The 100-byte buffer leaves room to notice extra bytes.
    got.resize(size_t(std::max<ssize_t>(0, read(c.to_sip ? sip[0] : ui[0], got.data(), got.size()))));
    EXPECT_EQ(got, c.expected);
    EXPECT_LT(read(c.to_sip ? ui[0] : sip[0], other.data(), other.size()), 1) << "only one companion hears it";
  }
}

TEST(Events, DroppedWhileTheCompanionHasNotAnnounced) {
  MainStruct ms;  // both event descriptors -1
  test::CapturedStdout out;
  // A missing companion is not an error for the caller: the result is 0, the same as for a
  // delivered event.
  EXPECT_EQ(Send_Event(ms, 1, kEventToneEnd), 0);
  EXPECT_EQ(Send_Event_Sip(ms, 0, kEventPagingStop), 0);
  EXPECT_EQ(out.text(), "") << "dropped silently";
}

// The FIFOs on disk.
class FifoFiles : public testing::Test {
 protected:
  // Names are taken relative to a temporary root, so the tests do not touch FIFOs elsewhere on the
  // machine.
  std::string path(const char* name) { return root_ / name; }
  test::TempRoot root_{"fifo"};
};

TEST_F(FifoFiles, CreatedForTheOwnerOnlyReplacingWhatWasThere) {
  // A fixed mask makes the mode independent of the environment. If creation asked for 0666, this
  // mask would leave 0644 and the check for 0600 would fail.
  mode_t old_mask = umask(022);
  // mkfifo fails when the name exists, so create_fifo can return 0 here only by removing the old
  // file first.
  test::write_file(path("U2D.fifo"), "stale regular file");
  test::CapturedStdout out;
  EXPECT_EQ(create_fifo(path("U2D.fifo")), 0);
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat(path("U2D.fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(out.text(), "mkfifo1 " + path("U2D.fifo") + "-> 0 \n");
}

TEST_F(FifoFiles, ConnectChannelCreatesAllFourAndOpensTheCommandEnds) {
  ASSERT_EQ(mkdir(path("tmp").c_str(), 0755), 0);
  MainStruct ms;
  // A leftover value from an earlier connection; it must become -1, or events would be written to
  // an unrelated descriptor.
  ms.d2u_fd = 77;
  test::CapturedStdout out;
  EXPECT_EQ(Init_connect_channel(ms, Paths(root_.path())), 0);
  // Takes over the opened descriptors so they are closed even if a later check fails.
  UniqueFd u2d(ms.u2d_fd), s2d(ms.s2d_fd);
  EXPECT_GT(ms.u2d_fd, 0);
  EXPECT_GT(ms.s2d_fd, 0);
  EXPECT_EQ(ms.d2u_fd, -1);
  EXPECT_EQ(ms.d2s_fd, -1);
  for (const char* name : {"tmp/U2D.fifo", "tmp/D2U.fifo", "tmp/S2D.fifo", "tmp/D2S.fifo"}) {
    struct stat st {};
    EXPECT_EQ(stat(path(name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
  }
  const std::string& text = out.text();
  // The printed lines show the order of creation: U2D, D2U, S2D, D2S.
  EXPECT_LT(text.find("tmp/U2D.fifo->"), text.find("tmp/D2U.fifo->"));
  EXPECT_LT(text.find("tmp/D2U.fifo->"), text.find("tmp/S2D.fifo->"));
  EXPECT_LT(text.find("tmp/S2D.fifo->"), text.find("tmp/D2S.fifo->"));
}

TEST_F(FifoFiles, WriteEndWaitsOnlyAsLongAsAllowedForAReader) {
  test::CapturedStdout out;
  create_fifo(path("D2U.fifo"));
  auto start = std::chrono::steady_clock::now();
  // Mode 2 is the write end and 50 the limit in milliseconds. With no reader on the FIFO the write
  // end cannot be attached, so the whole limit passes before -1.
  EXPECT_EQ(attach_fifo(path("D2U.fifo"), 2, 50), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_NE(out.text().find("attach_fifo timeout " + path("D2U.fifo")), std::string::npos);
}

TEST_F(FifoFiles, AStopRequestEndsTheWaitForAReader) {
  test::CapturedStdout out;
  create_fifo(path("D2S.fifo"));
  const auto start = std::chrono::steady_clock::now();
  int fd;
  {
    // Nothing else could end the wait early; the rescue is not needed.
    StopRequestLater stop(std::chrono::milliseconds(100), [] {});
    fd = attach_fifo(path("D2S.fifo"), 2, 3000);
    stop.finished();
  }
  // Owns the result before it is checked, so an unexpected success does not leak a descriptor.
  UniqueFd writer(fd);
  EXPECT_EQ(fd, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << "not the whole 3 s";
}

TEST_F(FifoFiles, WriteEndOpensBlockingOnceTheCompanionReads) {
  test::CapturedStdout out;
  create_fifo(path("D2S.fifo"));
  // A reader has to exist first. Opening a FIFO for reading with O_NONBLOCK succeeds at once,
  // whereas a blocking open would wait for a writer.
  UniqueFd reader(open(path("D2S.fifo").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.valid());
  UniqueFd writer(attach_fifo(path("D2S.fifo"), 2, 50));
  ASSERT_TRUE(writer.valid());
  EXPECT_EQ(fcntl(writer.get(), F_GETFL) & O_NONBLOCK, 0) << "event writes block as they always did";
  EXPECT_EQ(SendDataToFiFo(writer.get(), fifo_data{{24, 0, 0}, {}}), 0);
  uint8_t got[12];
  EXPECT_EQ(read(reader.get(), got, sizeof got), 12);
}

TEST_F(FifoFiles, ReadEndOpensWithoutAWriterAndOtherModesAreRefused) {
  test::CapturedStdout out;
  create_fifo(path("S2D.fifo"));
  // Mode 1 is the read end, which needs no partner and no time limit.
  UniqueFd reader(attach_fifo(path("S2D.fifo"), 1));
  EXPECT_TRUE(reader.valid());
  EXPECT_NE(fcntl(reader.get(), F_GETFL) & O_NONBLOCK, 0);
  // 0 and 3 lie just outside the two supported modes; both are refused even though the FIFO
  // exists.
  for (int mode : {0, 3}) EXPECT_EQ(attach_fifo(path("S2D.fifo"), mode), -1);
  for (int mode : {0, 3}) {
    EXPECT_NE(out.text().find("attach_fifo mode error " + path("S2D.fifo") + " mode = " + std::to_string(mode) +
                              ", only support 1 -2\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace voiced
