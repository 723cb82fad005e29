// Faults a phone meets in service, injected into the real daemon on the simulated DSP: driver
// calls that fail during a call (VOICED_SIM_FAIL), a companion that dies and comes back, an RTP
// port someone else holds, recordings into a full or read-only filesystem, broken MP3 files, a
// URL whose server never answers, and a flood of valid RTP on every port the daemon listens on.
// Each case shows that the daemon says why and goes on serving: later commands run and the call's
// packets keep leaving on time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>

#include "call_phone.h"
#include "media_files.h"
#include "platform/sim/g711.h"
#include "platform/unique_fd.h"

namespace voiced::test {
namespace {

constexpr uint32_t kToneEnd = 6, kRecordEnd = 7, kPlayEnd = 8;

// The far end of a call: paced PCMU at 20 ms to the phone (a sine, so the frames are not
// silence), and the arrival times of what the phone sends back.
class FarEnd {
 public:
  explicit FarEnd(uint16_t phone_port) : phone_port_(phone_port) {
    talker_ = std::thread([this] {
      RtpHeaderFields h;
      h.payload_type = 0;
      h.ssrc = 0xFA12;
      std::vector<uint8_t> frame(160);
      auto next = Clock::now();
      for (uint32_t n = 0; !stop_; ++n) {
        for (size_t i = 0; i < frame.size(); ++i)
          frame[i] = sim::linear_to_ulaw(static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * (n * 160.0 + i) / 8000)));
        peer_.send_rtp(phone_port_, h, frame);
        ++h.seq;
        h.ts += 160;
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~FarEnd() {
    stop_ = true;
    talker_.join();
  }
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  const UdpPeer& peer() const { return peer_; }

  // Arrival times of the phone's packets over `span`.
  std::vector<Clock::time_point> arrivals(std::chrono::milliseconds span) const {
    peer_.take_waiting();
    std::vector<Clock::time_point> out;
    const auto until = Clock::now() + span;
    while (Clock::now() < until)
      if (peer_.receive(100)) out.push_back(Clock::now());
    return out;
  }

 private:
  UdpPeer peer_;
  uint16_t phone_port_;
  std::atomic<bool> stop_{false};
  std::thread talker_;
};

struct Spacing {
  size_t packets = 0;
  double median_ms = 0, longest_ms = 0;
};

Spacing spacing(const std::vector<Clock::time_point>& arrivals) {
  Spacing s;
  s.packets = arrivals.size();
  std::vector<double> gaps;
  for (size_t i = 1; i < arrivals.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  if (gaps.empty()) return s;
  std::sort(gaps.begin(), gaps.end());
  s.median_ms = gaps[gaps.size() / 2];
  s.longest_ms = gaps.back();
  return s;
}

// A phone in a PCMU call (2 frames a packet) with a far end; commands come from the SIP agent,
// the events of tones, recordings and playback go to the UI agent.
struct Call {
  Phone phone{4242};
  std::unique_ptr<client::VoiceClient> ui;
  uint16_t port = 0;
  std::unique_ptr<FarEnd> far;

  ::testing::AssertionResult start(const std::map<std::string, std::string>& env = {},
                                   const std::function<void(const TempRoot&)>& configure = {}) {
    phone.set_env(env);
    if (auto r = phone.start(configure); !r) return r;
    ui = std::make_unique<client::VoiceClient>(phone.root().path(), client::Side::ui);
    if (!ui->hello()) return ::testing::AssertionFailure() << "hello: " << ui->error();
    if (auto r = phone.routed_call(kPcmu); !r) return r;
    port = free_port_pair();
    far = std::make_unique<FarEnd>(port);
    return phone.start_rtp(port, far->peer().rtp_port(), kPcmu);
  }
  // The phone still carries the call: its packets leave every 20 ms and the far end's reach its
  // DSP.
  void expect_call_goes_on(const char* after) {
    const int64_t since = monotonic_ns();
    const Spacing s = spacing(far->arrivals(1500ms));
    EXPECT_GE(s.packets, 60u) << "packets to the far end after " << after;
    EXPECT_NEAR(s.median_ms, 20, 5) << after;
    std::this_thread::sleep_for(1200ms);  // the simulator's once-a-second summaries
    EXPECT_GT(phone.packets_since(since, "from_net"), 40) << "the far end's packets reach the DSP after " << after;
  }
  size_t says(const std::string& line) { return phone.daemon().count_output(line); }
};

// ---------------------------------------------------------------------------------------------
// Driver calls that fail during a call: the first call of that code fails (VOICED_SIM_FAIL
// "CODE:1"), the daemon prints which one, the call goes on and the same command works next time.

struct DspFault {
  const char* name;
  const char* fail;  // VOICED_SIM_FAIL
  uint32_t cmd;
  std::vector<uint8_t> payload;
  const char* driver_call;  // in the simulator's trace
  const char* says;
  uint32_t event;  // what the command still ends with (0: nothing)
};

// Driver codes used only after the call is set up: a code the route itself uses (the echo
// canceller's channel update, 9) would fail before the call exists.
TEST(FaultInjection, ADspCommandFailingDuringACallIsReportedAndTheCallGoesOn) {
  const DspFault faults[] = {
      {"tone", "16:1", 12, client::tone_payload(kCallChannel, 2, 0, 3, 0), "SEND_EXTENDED_IBS_STRING_CMD_E",
       "error at write SEND_EXTENDED_IBS_STRING_CMD_E", kToneEnd},
      {"local DTMF digit", "16:1", 12, client::tone_payload(kCallChannel, 10, 0, 1, '5'),
       "SEND_EXTENDED_IBS_STRING_CMD_E", "error at write SEND_EXTENDED_IBS_STRING_CMD_E", 0},
      {"codec change", "11:1", 11, client::codec_payload(kCallChannel, 8), "UPDATE_REGULAR_CHANNEL_CMD_E",
       "DspCodecChange : channel 1 keeps payload type 0", 0},
  };
  for (const DspFault& f : faults) {
    SCOPED_TRACE(f.name);
    Call call;
    ASSERT_TRUE(call.start({{"VOICED_SIM_FAIL", f.fail}}));
    ASSERT_EQ(call.says(f.says), 0u) << "nothing failed before the command\n" << call.phone.daemon().output();
    const size_t mark = call.phone.trace().size();
    ASSERT_TRUE(call.phone.run(f.cmd, f.payload));
    EXPECT_EQ(call.says(f.says), 1u) << call.phone.daemon().output();
    call.expect_call_goes_on(f.name);

    // The same command again: the driver takes it this time.
    const size_t again = call.phone.trace().size();
    ASSERT_TRUE(call.phone.run(f.cmd, f.payload));
    auto ok = [&](size_t from) {
      size_t n = 0;
      for (const TraceEntry& e : call.phone.trace().calls(f.driver_call, 0, from)) n += e.num("result") == 0;
      return n;
    };
    EXPECT_EQ(ok(mark) - ok(again), 0u) << "the first attempt failed\n" << call.phone.trace().dump(mark);
    EXPECT_GE(ok(again), 1u) << call.phone.trace().dump(again);
    EXPECT_EQ(call.says(f.says), 1u);
    if (f.event != 0) {
      EXPECT_TRUE(call.ui->wait_event(f.event, 3000)) << "the command still ends with its event";
    }
    ASSERT_TRUE(call.phone.stop());
  }
}

// ---------------------------------------------------------------------------------------------
// A companion that dies while events are sent to it, and comes back.

// A stand-in UI agent (voicectl companion) logging its events to a file.
std::unique_ptr<Child> ui_companion(const TempRoot& root, const std::string& log) {
  return std::make_unique<Child>(
      std::vector<std::string>{VOICECTL_BINARY, "--root", root.path(), "--as", "ui", "companion", "--log", log},
      log + ".out");
}

size_t events_logged(const std::string& log, uint32_t code) {
  const std::string text = read_file(log), key = "code=" + std::to_string(code);
  size_t n = 0;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
  return n;
}

bool wait_logged(const std::string& log, uint32_t code, size_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (events_logged(log, code) < count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(FaultInjection, ACompanionThatDiesLosesItsEventsWithADiagnosticAndGetsThemAgainAfterItsHello) {
  TempRoot root("voiced-fault");
  ASSERT_TRUE(provision(root.path()));
  DaemonProcess daemon(root.path());
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_ready());
  client::VoiceClient commands(root.path(), client::Side::ui);  // commands only; never announces
  const std::string first_log = root / "ui-1.log", second_log = root / "ui-2.log";

  auto companion = ui_companion(root, first_log);
  ASSERT_TRUE(daemon.wait_for_output("CMD = 1 mode = 1", 5s));
  // A tone on a channel without a DSP channel still runs its timer and ends with event 6.
  ASSERT_TRUE(commands.send(3, client::channel_payload(7)));
  ASSERT_TRUE(commands.send(12, client::tone_payload(7, 2, 0, 1, 0)));
  ASSERT_TRUE(wait_logged(first_log, kToneEnd, 1, 3s)) << daemon.output();

  companion->signal(SIGKILL);  // its end of the event FIFO closes with it
  ASSERT_EQ(companion->wait(2s), 128 + SIGKILL);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(commands.send(12, client::tone_payload(7, 2, 0, 1, 0)));
    std::this_thread::sleep_for(300ms);  // the 100 ms tone ends into a FIFO nobody reads
  }
  ASSERT_TRUE(daemon.running()) << "no SIGPIPE death\n" << daemon.output();
  EXPECT_EQ(daemon.count_output("SendMessage : event 6 to the ui agent lost : Broken pipe"), 3u) << daemon.output();

  // Restarted, it announces itself with command 1 and the events reach it again.
  companion = ui_companion(root, second_log);
  ASSERT_TRUE(daemon.wait_for_output("CMD = 1 mode = 1", 5s));
  const auto announced = [&] { return daemon.count_output("CMD = 1 mode = 1") >= 2; };
  for (auto deadline = Clock::now() + 5s; !announced() && Clock::now() < deadline;) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(announced()) << daemon.output();
  ASSERT_TRUE(commands.send(12, client::tone_payload(7, 2, 0, 1, 0)));
  EXPECT_TRUE(wait_logged(second_log, kToneEnd, 1, 3s)) << daemon.output();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events_logged(second_log, kToneEnd), 1u) << "exactly once";
  EXPECT_EQ(events_logged(first_log, kToneEnd), 1u);
  EXPECT_EQ(daemon.count_output("lost : Broken pipe"), 3u);
}

// ---------------------------------------------------------------------------------------------
// The RTP (or RTCP) port of a new session already held by another socket.

UniqueFd hold_udp_port(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

TEST(FaultInjection, ARtpPortTakenByAnotherSocketIsReportedAndAnotherPortStillWorks) {
  struct Case {
    const char* name;
    int held_offset;  // 0: the RTP port, 1: the RTCP port
    const char* says;
  };
  const Case cases[] = {{"RTP port", 0, "Fail to bind rtp socket to port %d: Address already in use."},
                        {"RTCP port", 1, "Fail to bind rtcp socket to port %d: Address already in use."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone(77);
    ASSERT_TRUE(phone.start());
    ASSERT_TRUE(phone.routed_call(kPcmu));
    UdpPeer far;
    const uint16_t taken = free_port_pair();
    const UniqueFd holder = hold_udp_port(static_cast<uint16_t>(taken + c.held_offset));
    ASSERT_TRUE(holder.valid());
    ASSERT_TRUE(phone.start_rtp(taken, far.rtp_port(), kPcmu));
    char says[160];
    std::snprintf(says, sizeof says, c.says, taken + c.held_offset);
    EXPECT_EQ(phone.daemon().count_output(says), 1u) << phone.daemon().output();
    EXPECT_TRUE(phone.barrier(1s)) << "the daemon serves on";

    // Another port on the same channel: a working call.
    const uint16_t other = free_port_pair();
    ASSERT_TRUE(phone.start_rtp(other, far.rtp_port(), kPcmu));
    far.take_waiting();
    std::this_thread::sleep_for(1s);
    EXPECT_GE(far.take_waiting().size(), 40u) << "the call sends from port " << other;
    EXPECT_TRUE(port_is_free(static_cast<uint16_t>(taken + 1 - c.held_offset)))
        << "the half-made session let go of the port it did get";
    ASSERT_TRUE(phone.stop());
  }
}

// ---------------------------------------------------------------------------------------------
// Recording into a filesystem that is full or read-only: a small tmpfs mounted in a mount
// namespace of the test process (the daemon inherits it).

class OwnMounts {
 public:
  OwnMounts() {
    saved_.reset(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
    if (::unshare(CLONE_NEWNS) == 0) {
      restorable_ = true;
    } else if (!enter_user_namespace()) {
      why_ = std::string("cannot make a mount namespace here: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      why_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
  }
  ~OwnMounts() {
    if (entered_ && restorable_) (void)::setns(saved_.get(), CLONE_NEWNS);
  }
  OwnMounts(const OwnMounts&) = delete;
  OwnMounts& operator=(const OwnMounts&) = delete;
  const std::string& why_not() const { return why_; }

  // A tmpfs of `kb` kilobytes at `dir`.
  bool tmpfs(const std::string& dir, int kb, bool read_only) {
    ::mkdir(dir.c_str(), 0755);
    const std::string opts = "size=" + std::to_string(kb) + "k";
    return ::mount("tmpfs", dir.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, opts.c_str()) == 0;
  }

 private:
  // Without the right to mount here, a user namespace of our own gives it (for this process
  // from now on: a user namespace cannot be left again).
  static bool enter_user_namespace() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    return true;
  }

  UniqueFd saved_;
  bool entered_ = false;
  bool restorable_ = false;
  std::string why_;
};

// Fills the filesystem holding `dir` up to its last byte.
void fill_up(const std::string& dir) {
  const UniqueFd fd(::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const std::vector<uint8_t> block(4096, 0xAA);
  while (::write(fd.get(), block.data(), block.size()) > 0) {
  }
  while (::write(fd.get(), block.data(), 1) > 0) {
  }
}

TEST(FaultInjection, RecordingIntoAFullOrReadOnlyFilesystemIsReportedAndTheCallGoesOn) {
  struct Case {
    const char* name;
    bool read_only;
    const char* says;
  };
  const Case cases[] = {{"full tmpfs", false, "DSP_Rec_File : cannot write channel 1 : No space left on device"},
                        {"read-only tmpfs", true, "DSP_Rec_File : cannot create "}};
  OwnMounts mounts;
  if (!mounts.why_not().empty()) GTEST_SKIP() << mounts.why_not();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    ASSERT_TRUE(mounts.tmpfs(call.phone.root() / "small", 64, c.read_only)) << std::strerror(errno);
    if (!c.read_only) fill_up(call.phone.root() / "small");
    ASSERT_TRUE(call.start());
    const std::string target = call.phone.root() / "small/rec.raw";
    ASSERT_TRUE(call.phone.run(19, client::record_payload(kCallChannel, client::kRecordFromMic, 2, target)));

    // The frames go back on their way once the file is given up (at once when it cannot be made).
    std::this_thread::sleep_for(800ms);
    call.far->peer().take_waiting();
    std::this_thread::sleep_for(1s);
    EXPECT_GE(call.far->peer().take_waiting().size(), 40u) << "the microphone reaches the far end";
    ASSERT_TRUE(call.ui->wait_event(kRecordEnd, 3000)) << "the recording still ends with event 7";
    EXPECT_EQ(call.says(c.says), 1u) << call.phone.daemon().output();
    call.expect_call_goes_on(c.name);

    // A recording where there is room works.
    const std::string elsewhere = call.phone.root() / "rec.raw";
    ASSERT_TRUE(call.phone.run(19, client::record_payload(kCallChannel, client::kRecordFromNetwork, 1, elsewhere)));
    ASSERT_TRUE(call.ui->wait_event(kRecordEnd, 3000));
    EXPECT_NEAR(static_cast<double>(read_bytes(elsewhere).size()), 8000, 1600);
    ASSERT_TRUE(call.phone.stop());
  }
}

// ---------------------------------------------------------------------------------------------
// MP3 files that are missing or not MP3: the item ends with event 8 and a diagnostic.

TEST(FaultInjection, AMissingOrCorruptMp3FileEndsItsItemWithADiagnostic) {
  std::mt19937 rnd(13);
  std::vector<uint8_t> noise(20000);
  for (auto& b : noise) b = static_cast<uint8_t>(rnd());
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> bytes;  // none: no file
    const char* says;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "skipped: No such file or directory"},
      {"random bytes", noise, "header decode : "},
      {"a truncated frame header", std::vector<uint8_t>{0xFF, 0xFB, 0x90}, "header decode : "},
      {"an ID3 tag and nothing else", std::vector<uint8_t>{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0}, "header decode : "},
      {"empty", std::vector<uint8_t>{}, "header decode : "},
  };
  Phone phone(31);
  ASSERT_TRUE(phone.start());
  client::VoiceClient ui(phone.root().path(), client::Side::ui);
  ASSERT_TRUE(ui.hello());
  ASSERT_TRUE(phone.routed_call(kPcmu));
  auto play = [&](const std::string& path) {
    client::PlayParams p;
    p.channel = kCallChannel;
    p.mode = client::kPlayLocal;
    p.times = 1;
    p.report_end = 1;
    p.source = path;
    return phone.run(10, client::play_payload(p));
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = phone.root() / ("bad-" + std::to_string(++n) + ".mp3");
    if (c.bytes) {
      ASSERT_TRUE(write_bytes(path, *c.bytes));
    }
    const size_t before = phone.daemon().count_output(c.says);
    const auto sent = Clock::now();
    ASSERT_TRUE(play(path));
    ASSERT_TRUE(ui.wait_event(kPlayEnd, 5000)) << phone.daemon().output();
    EXPECT_LT(Clock::now() - sent, 3s);
    EXPECT_GT(phone.daemon().count_output(c.says), before) << phone.daemon().output();
    EXPECT_FALSE(ui.wait_event(kPlayEnd, 300)) << "one event 8";
  }
  // A good file plays after them.
  const std::string good = phone.root() / "good.wav";
  // A header the player skips, then half a second of mu-law codes.
  std::vector<uint8_t> file(46 + 4000, sim::linear_to_ulaw(3000));
  std::fill(file.begin(), file.begin() + 46, 0);
  ASSERT_TRUE(write_bytes(good, file));
  ASSERT_TRUE(play(good));
  EXPECT_TRUE(ui.wait_event(kPlayEnd, 3000));
  ASSERT_TRUE(phone.stop());
}

// ---------------------------------------------------------------------------------------------
// A URL whose server takes the connection and never answers.

TEST(FaultInjection, AUrlWhoseServerNeverAnswersEndsAfterTheStallLimitWithoutHoldingTheCall) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);  // the kernel completes the connection; nobody accepts
  const uint16_t port = local_port_of(listener.get());

  Call call;
  ASSERT_TRUE(call.start());
  client::PlayParams p;
  p.channel = kCallChannel;
  p.mode = client::kPlayLocal;
  p.times = 1;
  p.report_end = 1;
  p.source = "http://127.0.0.1:" + std::to_string(port) + "/silent.mp3";
  const auto sent = Clock::now();
  ASSERT_TRUE(call.phone.run(26, client::play_url_payload(p)));

  const Spacing s = spacing(call.far->arrivals(3s));
  std::cout << "[ silent   ] median " << s.median_ms << " ms, longest " << s.longest_ms << " ms\n";
  EXPECT_NEAR(s.median_ms, 20, 5);
  EXPECT_LT(s.longest_ms, 100) << "the call's packets are not held by the silent server";
  EXPECT_TRUE(call.phone.barrier(1s)) << "commands are served meanwhile";

  ASSERT_TRUE(call.ui->wait_event(kPlayEnd, 15000)) << call.phone.daemon().output();
  EXPECT_GE(Clock::now() - sent, 9s) << "ended by the 10 s stall limit";
  EXPECT_EQ(call.says("Mp3_Decode : stream stalled, ending it"), 1u) << call.phone.daemon().output();
  call.expect_call_goes_on("the silent server");
  ASSERT_TRUE(call.phone.stop());
}

// ---------------------------------------------------------------------------------------------
// A flood of valid RTP from several senders on the call's RTP and RTCP ports and on the paging
// port, while the call runs.

TEST(FaultInjection, AFloodOfValidRtpOnEveryPortLeavesTheCallsDeparturesOnTime) {
  constexpr int kSenders = 4;
  const uint16_t paging = free_port_pair();
  Call call;
  ASSERT_TRUE(call.start({}, [&](const TempRoot& root) {
    // Unicast paging on a port of its own: no multicast group to join on this host.
    write_file(root / "phone/etc/config/voice.cfg", "[BROCAST]\nBROCAST_MODE=1\nBROCAST_PORT=" +
                                                        std::to_string(paging) + "\nRTP_REORDER=0\n");
  }));
  ASSERT_FALSE(port_is_free(paging)) << "the paging receiver listens on " << paging;
  std::this_thread::sleep_for(500ms);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> senders;
  const uint16_t targets[] = {call.port, static_cast<uint16_t>(call.port + 1), paging};
  for (int k = 0; k < kSenders; ++k) {
    senders.emplace_back([&, k] {
      UdpPeer flooder;
      RtpHeaderFields h;
      h.payload_type = 0;
      h.ssrc = 0xF100D000u + static_cast<uint32_t>(k);
      std::vector<uint8_t> frame(160, sim::linear_to_ulaw(static_cast<int16_t>(1000 * (k + 1))));
      uint64_t n = 0;
      while (!stop) {
        flooder.send_rtp(targets[n % 3], h, frame);
        ++h.seq;
        h.ts += 160;
        ++n;
      }
      sent += n;
    });
  }
  const int64_t flood_start = monotonic_ns();
  const Spacing during = spacing(call.far->arrivals(2s));
  stop = true;
  for (std::thread& t : senders) t.join();
  const int64_t flood_end = monotonic_ns();
  std::cout << "[ flood    ] " << sent << " datagrams from " << kSenders << " senders in "
            << (flood_end - flood_start) / 1'000'000 << " ms; departures: " << during.packets << ", median "
            << during.median_ms << " ms, longest " << during.longest_ms << " ms\n";
  ASSERT_TRUE(call.phone.daemon().running()) << call.phone.daemon().output();
  EXPECT_GT(sent, 20000u) << "a flood, not a trickle";
  // Two frames a packet: one every 20 ms. A loop held by the flood shows as gaps of hundreds of
  // milliseconds; a loaded 2-core machine alone moves single gaps to 40-60 ms.
  EXPECT_NEAR(during.median_ms, 20, 5);
  EXPECT_GE(during.packets, 80u);
  EXPECT_LT(during.longest_ms, 100) << "no departure held up by the flood";
  EXPECT_TRUE(call.phone.barrier(1s)) << "commands are served after the flood";
  call.expect_call_goes_on("the flood");
  ASSERT_TRUE(call.phone.stop());
}

}  // namespace
}  // namespace voiced::test
