/*
 * Plays a DSP driver in memory: it hands out made-up descriptors, judges reads and writes against
 * the record table, and keeps what was written so that later reads can return it. Both read and
 * write copy their arguments into a DriverCall, pass it through check, injected_failure and the
 * matching serve function, and end in finish, which logs the call whatever its outcome. A
 * malformed call therefore uses up no injected fault and leaves the stored records alone. FakeDsp
 * ties the driver to a DspDevice and logs its sleeps.
 */
#include "recording_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace voiced::test {

namespace {

// The driver's table of record shapes, seen as the call it expects.
struct CodeShape {
  DriverOp op;
  size_t size;
  bool has_channel;
};

std::optional<CodeShape> shape_of(uint32_t code) {
  const dsp::RecordShape* shape = dsp::record_shape(code);
  if (shape == nullptr) return std::nullopt;
  return CodeShape{shape->read ? DriverOp::Read : DriverOp::Write, shape->size, shape->has_channel};
}

// Gives 0 when the word would run past the end, so make_call can look at a record of any length
// before check has judged its size.
uint32_t word(std::span<const uint8_t> bytes, size_t off) {
  uint32_t v = 0;
  if (off + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + off, 4);
  return v;
}

void put_word(std::span<uint8_t> bytes, size_t off, uint32_t v) {
  if (off + 4 <= bytes.size()) std::memcpy(bytes.data() + off, &v, 4);
}

DriverCall make_call(DriverOp op, int fd, std::span<const uint8_t> record) {
  DriverCall call;
  call.op = op;
  call.fd = fd;
  call.record.assign(record.begin(), record.end());
  call.code = word(record, 0);
  const auto shape = shape_of(call.code);
  // Taken as signed, so a huge value turns negative: 0xFFFFFFFF becomes -1, which check rejects
  // for a code that needs a channel.
  if (record.size() >= 12 && shape && shape->has_channel) call.channel = static_cast<int32_t>(word(record, 8));
  return call;
}

}  // namespace

int32_t DriverCall::i32(size_t off) const {
  if (off + 4 > record.size()) {
    ADD_FAILURE() << "offset " << off << " outside a record of " << record.size() << " bytes";
    return 0;
  }
  int32_t v;
  std::memcpy(&v, record.data() + off, 4);
  return v;
}

uint16_t DriverCall::u16(size_t off) const {
  if (off + 2 > record.size()) {
    ADD_FAILURE() << "offset " << off << " outside a record of " << record.size() << " bytes";
    return 0;
  }
  uint16_t v;
  std::memcpy(&v, record.data() + off, 2);
  return v;
}

uint8_t DriverCall::u8(size_t off) const {
  if (off >= record.size()) {
    ADD_FAILURE() << "offset " << off << " outside a record of " << record.size() << " bytes";
    return 0;
  }
  return record[off];
}

RecordingDriver::RecordingDriver() = default;

int RecordingDriver::open() {
  if (failing_opens_ > 0) {
    // INT_MAX means failing until clear_faults, so it is not counted down. A failed open uses up
    // no descriptor number.
    if (failing_opens_ != INT_MAX) --failing_opens_;
    errno = ENOENT;
    return -1;
  }
  // Numbers only grow, starting at 3, and are not reused after close, so a call on a stale
  // descriptor gets EBADF from check instead of reaching a newer one.
  const int fd = next_fd_++;
  open_.insert(fd);
  opened_.push_back(fd);
  return fd;
}

void RecordingDriver::close(int fd) {
  closed_.push_back(fd);
  if (open_.erase(fd) == 0) ++malformed_;
}

// The order matters: the record size is confirmed before the channel and length words are relied
// on. For codes with a channel, the range test here is what lets the serve functions index
// channels_ without testing again.
int RecordingDriver::check(const DriverCall& call, size_t attachment_size) const {
  if (!is_open(call.fd)) return EBADF;
  const auto shape = shape_of(call.code);
  if (!shape || shape->op != call.op || shape->size != call.record.size()) return EINVAL;
  if (shape->has_channel && (call.channel < 0 || call.channel >= dsp::kDspChannels)) return EINVAL;
  const auto bytes = std::span<const uint8_t>(call.record);
  if (call.code == dsp::DOWNLOAD_DSP_CMD_E && word(bytes, dsp::download::kLength) != attachment_size) return EINVAL;
  if (call.code == dsp::SEND_PACKET_CMD_E && word(bytes, dsp::media::kSendLength) != attachment_size) return EINVAL;
  // serve_read subtracts the prefix size from the attachment size; the sizes are unsigned, so a
  // smaller buffer would wrap to a huge room for the copy.
  if (call.code == dsp::GET_PACKET_CMD_E && attachment_size < dsp::media::kPrefixSize) return EINVAL;
  return 0;
}

std::optional<int> RecordingDriver::injected_failure(uint32_t code) {
  auto take = [](Fault& f) -> std::optional<int> {
    if (f.remaining <= 0) return std::nullopt;
    if (f.remaining != INT_MAX) --f.remaining;
    return f.result;
  };
  // The any-code fault goes first, and while it fires the per-code count stays put: after
  // fail_next_calls(1) and fail_next(code, 2), three calls in a row with that code fail.
  if (auto r = take(any_fault_)) return r;
  if (auto it = code_faults_.find(code); it != code_faults_.end()) return take(it->second);
  return std::nullopt;
}

int RecordingDriver::finish(DriverCall call) {
  const int result = call.result;
  calls_.push_back(std::move(call));
  return result;
}

int RecordingDriver::read(int fd, std::span<uint8_t> record, std::span<uint8_t> attachment) {
  // The request is copied before serve_read writes into the caller's buffer, so call.record keeps
  // what was asked, not what was answered.
  DriverCall call = make_call(DriverOp::Read, fd, record);
  call.attachment_address = attachment.empty() ? 0 : dsp::address_word(attachment.data());
  if (const int err = check(call, attachment.size()); err != 0) {
    ++malformed_;
    call.result = -1;
    errno = err;
    return finish(std::move(call));
  }
  if (const auto failure = injected_failure(call.code)) {
    call.result = *failure;
    errno = failure_errno;
    return finish(std::move(call));
  }
  call.result = serve_read(call, record, attachment);
  return finish(std::move(call));
}

int RecordingDriver::write(int fd, std::span<const uint8_t> record, std::span<const uint8_t> attachment) {
  DriverCall call = make_call(DriverOp::Write, fd, record);
  call.attachment.assign(attachment.begin(), attachment.end());
  call.attachment_address = attachment.empty() ? 0 : dsp::address_word(attachment.data());
  if (const int err = check(call, attachment.size()); err != 0) {
    ++malformed_;
    call.result = -1;
    errno = err;
    return finish(std::move(call));
  }
  if (const auto failure = injected_failure(call.code)) {
    call.result = *failure;
    errno = failure_errno;
    return finish(std::move(call));
  }
  call.result = serve_write(call, record, attachment);
  return finish(std::move(call));
}

int RecordingDriver::serve_read(DriverCall& call, std::span<uint8_t> record, std::span<uint8_t> attachment) {
  using namespace dsp;
  switch (call.code) {
    case GET_CHANNEL_CMD_E: {
      // The whole stored record comes back under the header the caller sent.
      std::memcpy(record.data() + kHeaderSize, channels_[call.channel].raw.data() + kHeaderSize,
                  kChannelSize - kHeaderSize);
      return 0;
    }
    case GET_DEVICE_CMD_E:
      // Only the first two words stay the caller's; everything from byte 8 on comes from the
      // stored record.
      std::memcpy(record.data() + 8, device_.raw.data() + 8, kDeviceSize - 8);
      return 0;
    case GET_PACKET_CMD_E: {
      if (packets_.empty()) {
        errno = EAGAIN;
        return no_packet_result;
      }
      QueuedPacket p = std::move(packets_.front());
      packets_.pop_front();
      std::fill(attachment.begin(), attachment.end(), uint8_t{0});
      // A packet larger than the room is cut, yet the length word still gives its full size: with
      // a 4-byte prefix, a 200-byte packet in a 104-byte buffer copies 100 bytes and reports 200,
      // unless reported_length overrides it.
      const size_t n = std::min(p.bytes.size(), attachment.size() - media::kPrefixSize);
      std::copy_n(p.bytes.begin(), n, attachment.begin() + media::kPrefixSize);
      put_word(record, media::kRecvChannel, p.channel);
      put_word(record, media::kRecvProtocol, p.protocol);
      put_word(record, media::kRecvLength, p.reported_length.value_or(static_cast<uint32_t>(p.bytes.size())));
      call.attachment.assign(attachment.begin(), attachment.end());
      return 0;
    }
    default:
      return 0;
  }
}

int RecordingDriver::serve_write(const DriverCall& call, std::span<const uint8_t> record,
                                 std::span<const uint8_t> attachment) {
  using namespace dsp;
  // Puts the bytes behind the record's header at the block's place in the stored channel record
  // and leaves the rest as it was, so a later GET_CHANNEL_CMD_E shows the combined effect of
  // several partial writes.
  auto store_block = [&](size_t offset, size_t size) {
    std::memcpy(channels_[call.channel].raw.data() + offset, record.data() + kHeaderSize, size);
  };
  switch (call.code) {
    case DOWNLOAD_DSP_CMD_E: return download_answer_;
    case SEND_PACKET_CMD_E:
      sent_.push_back(SentPacket{static_cast<uint32_t>(call.channel), {attachment.begin(), attachment.end()}});
      return 0;
    case SETUP_DEVICE_CMD_E: std::memcpy(device_.raw.data(), record.data(), kDeviceSize); return 0;
    case CODEC_CNFG_CMD_E: store_block(kCodecBlockOffset, kCodecBlockSize); return 0;
    case ADVANCE_CHANNEL_CNFG_CMD_E: store_block(kAdvancedBlockOffset, kAdvancedBlockSize); return 0;
    case OPEN_CHANNEL_CMD_E:
    case UPDATE_CHANNEL_CMD_E: store_block(kOpenBlockOffset, kOpenBlockSize); return 0;
    case ACTIVE_REGULAR_CHANNEL_CMD_E:
    case UPDATE_REGULAR_CHANNEL_CMD_E: store_block(kActivationBlockOffset, kActivationBlockSize); return 0;
    case ACOUSTIC_EC_CNFG_CMD_E: store_block(kAecBlockOffset, kAecBlockSize); return 0;
    // Replaces the stored record header included, though a later GET_CHANNEL_CMD_E still leaves
    // the caller's own header in place.
    case SET_CHANNEL_CMD_E: std::memcpy(channels_[call.channel].raw.data(), record.data(), kChannelSize); return 0;
    default: return 0;
  }
}

std::vector<DriverCall> RecordingDriver::writes() const {
  std::vector<DriverCall> out;
  for (const auto& c : calls_)
    if (c.op == DriverOp::Write) out.push_back(c);
  return out;
}

std::vector<DriverCall> RecordingDriver::calls_of(uint32_t code) const {
  std::vector<DriverCall> out;
  for (const auto& c : calls_)
    if (c.code == code) out.push_back(c);
  return out;
}

std::vector<uint32_t> RecordingDriver::write_codes() const {
  std::vector<uint32_t> out;
  for (const auto& c : calls_)
    if (c.op == DriverOp::Write) out.push_back(c.code);
  return out;
}

size_t RecordingDriver::count(uint32_t code) const {
  const auto same_code = [&](const DriverCall& c) { return c.code == code; };
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), same_code));
}

// The reference points into calls_, so a further driver call or forget_calls can leave it
// dangling; the same holds for first_of and last_of. With no match, a static default call is
// returned, because ADD_FAILURE lets the test run on.
const DriverCall& RecordingDriver::last_write() const {
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
    if (it->op == DriverOp::Write) return *it;
  ADD_FAILURE() << "no driver write was recorded";
  static const DriverCall none;
  return none;
}

const DriverCall& RecordingDriver::first_of(uint32_t code) const {
  for (const auto& c : calls_)
    if (c.code == code) return c;
  ADD_FAILURE() << "no driver call with code " << code;
  static const DriverCall none;
  return none;
}

const DriverCall& RecordingDriver::last_of(uint32_t code) const {
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
    if (it->code == code) return *it;
  ADD_FAILURE() << "no driver call with code " << code;
  static const DriverCall none;
  return none;
}

// Queued packets, the malformed count and the lists of opened and closed descriptors also stay.
void RecordingDriver::forget_calls() {
  calls_.clear();
  sent_.clear();
}

dsp::ChannelRecord& RecordingDriver::channel_record(int ch) {
  if (ch < 0 || ch > 3) {
    ADD_FAILURE() << "no DSP channel " << ch;
    // The failure does not stop the test, so channel 0 stands in to keep the index within the
    // array.
    ch = 0;
  }
  return channels_[ch];
}

void RecordingDriver::fill_channel_records(uint8_t pattern) {
  for (auto& r : channels_) r.raw.fill(pattern);
}

void RecordingDriver::fill_device_record(uint8_t pattern) { device_.raw.fill(pattern); }

void RecordingDriver::fail_code(uint32_t code, int result) { code_faults_[code] = Fault{INT_MAX, result}; }

void RecordingDriver::fail_next(uint32_t code, int n, int result) { code_faults_[code] = Fault{n, result}; }

void RecordingDriver::fail_next_calls(int n, int result) { any_fault_ = Fault{n, result}; }

void RecordingDriver::fail_opens(int n) { failing_opens_ = n; }

// Leaves failure_errno, no_packet_result and the download answer as the test set them.
void RecordingDriver::clear_faults() {
  code_faults_.clear();
  any_fault_ = Fault{0, -1};
  failing_opens_ = 0;
}

FakeDsp::FakeDsp() {
  dsp.driver = &driver;
  // This lambda and the driver pointer refer to this very object, which is why FakeDsp cannot be
  // copied. The push comes before on_sleep, so the first wait gets number 1.
  dsp.sleep_us = [this](uint64_t us) {
    sleeps_us.push_back(us);
    if (on_sleep) on_sleep(sleeps_us.size());
  };
}

int FakeDsp::open_channel(int ch) {
  const int fd = driver.open();
  dsp.dsp_fd.at(static_cast<size_t>(ch)) = fd;
  return fd;
}

}  // namespace voiced::test
