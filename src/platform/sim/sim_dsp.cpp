// The driver calls of the simulated DSP: descriptors, record checks, the record store and what
// each command does to the audio engines. The timeline itself is in sim_timeline.cpp.
#include "platform/sim/sim_dsp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/sim/firmware_image.h"
#include "platform/sim/record_rules.h"
#include "platform/sim/tone_generator.h"
#include "platform/sim/voice_codec.h"

namespace voiced::sim {
namespace {

using namespace voiced::dsp;

int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A field that would run past the end is dropped silently: a 10-byte span takes nothing at offset
// 8, since 8 + 4 > 10. The caller gets no sign of it.
void store_u32(std::span<uint8_t> bytes, size_t offset, uint32_t v) {
  if (offset + 4 <= bytes.size()) std::memcpy(bytes.data() + offset, &v, 4);
}

// RTP numbers are big-endian, so bytes 01 02 give 0x0102 = 258. There is no bounds check here;
// send_packet() has made sure of a full 12-byte RTP header before it calls this.
uint16_t load_be16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

// Returns string literals, so CallTrace can keep the bare pointer. Other numbers give an empty
// string, not null, and the traced line still gets its "error" key.
const char* errno_name(int e) {
  switch (e) {
    case EINVAL: return "EINVAL";
    case EIO: return "EIO";
    case EBADF: return "EBADF";
    default: return "";
  }
}

// Offsets of the records' fields the simulator reads.
constexpr size_t kDownloadImageLength = 8;
constexpr size_t kDeviceAttributesFrom = 8;  // word 2 on; words 0 and 1 are the request's

}  // namespace

SimDsp::SimDsp(SimDspOptions options)
    : now_ns_(options.now_ns ? std::move(options.now_ns) : [] { return clock_ns(CLOCK_MONOTONIC); }),
      sim_dir_(std::move(options.sim_dir)),
      cpu_(options.account_cpu),
      faults_(options.fail_list),
      device_(std::make_unique<DeviceRecord>()) {
  // Both clocks are read next to each other because the trace is opened with the pair, one reading
  // on each time base for the same moment.
  start_ns_ = now_ns_();
  realtime_start_ns_ = clock_ns(CLOCK_REALTIME);
  last_write_ns_ = start_ns_;
  channels_.reserve(kDspChannels);
  // The second argument differs from channel to channel within a run: it is one clock-derived
  // number plus a different multiple of an odd constant.
  for (uint32_t ch = 0; ch < kDspChannels; ++ch)
    channels_.emplace_back(ch, static_cast<uint32_t>(realtime_start_ns_ ^ (realtime_start_ns_ >> 32)) + 0x9E3779B9u * (ch + 1));
  // Has to follow the loop above, because it closes and reconfigures each channel by index.
  reset_to_defaults();

  if (!sim_dir_.empty()) {
    ::mkdir(sim_dir_.c_str(), 0755);  // provisioning normally made it; an existing one is fine
    // The trace is opened before the microphones are loaded so that their problems can be written
    // to it.
    trace_.open(sim_dir_ + "/dsp-trace.jsonl", start_ns_, realtime_start_ns_);
    std::vector<std::string> problems;
    mics_.load(sim_dir_, problems);
    for (const std::string& problem : problems) trace_.line().str("event", "microphone").str("error", problem);
    sinks_.open(sim_dir_);
  }
  for (const std::string& item : faults_.rejected()) trace_.line().str("event", "fault_list").str("rejected", item);
  trace_.flush();
}

// The last flush() reads the clock again, so an injected now_ns must still be callable when the
// simulator is destroyed.
SimDsp::~SimDsp() { flush(); }

std::unique_ptr<DspDriver> make_sim_dsp_driver(SimDspOptions options) {
  return std::make_unique<SimDsp>(std::move(options));
}

// A descriptor is only a counter value with no system file behind it. Numbers are not handed out
// twice, so a closed one stays unknown and later calls on it fail with EBADF.
int SimDsp::open() {
  CpuAccount::Scope account(cpu_);
  descriptors_.push_back(next_descriptor_);
  return next_descriptor_++;
}

// Forgets the number and nothing else: channels, records and the boot state outlive the
// descriptor. An unknown number is ignored.
void SimDsp::close(int fd) {
  CpuAccount::Scope account(cpu_);
  std::erase(descriptors_, fd);
}

bool SimDsp::known_descriptor(int fd) const {
  return std::find(descriptors_.begin(), descriptors_.end(), fd) != descriptors_.end();
}

// Rendering comes first so that the files and the CPU line cover the ticks up to this moment.
void SimDsp::flush() {
  CpuAccount::Scope account(cpu_);
  const int64_t now = now_ns_();
  advance(now);
  trace_cpu(now);
  write_files();
}

// Common exit of nearly every driver call. An error number of 0 means the call was carried out,
// even when the result is not 0: download() passes the DSP's answer through this way and errno
// stays untouched.
int SimDsp::finish(CallTrace& call, int result, int error_number) {
  call.result = result;
  if (error_number != 0) call.error = errno_name(error_number);
  if (!call.packet || error_number != 0) {
    trace_call(call);
    trace_.flush();  // configuration calls are rare; whoever watches the file sees them at once
  }
  // Set last, since the file output of the trace above may change errno itself.
  if (error_number != 0) errno = error_number;
  return result;
}

// The timeline is advanced before anything is checked, so a refused call renders the elapsed ticks
// too. Then the order is descriptor, record, injected fault, command.
int SimDsp::read(int fd, std::span<uint8_t> record, std::span<uint8_t> attachment) {
  CpuAccount::Scope account(cpu_);
  const int64_t now = now_ns_();
  advance(now);
  CallTrace call;
  call.t_ns = now;
  call.op = "read";
  call.len = record.size();
  const RecordCheck check = check_record(true, record);
  // A record shorter than 4 bytes has no complete command word, so it is traced with code -1.
  call.code = record.size() >= 4 ? int64_t{check.code} : -1;
  call.ch = check.channel;
  call.packet = check.code == GET_PACKET_CMD_E && record.size() >= 4;
  if (!known_descriptor(fd)) return finish(call, -1, EBADF);
  if (check.fault != RecordFault::none) {
    call.reason = fault_text(check.fault);
    return finish(call, -1, EINVAL);
  }
  // Asked only after the record has passed its checks: a malformed record gives EINVAL even when a
  // fault is configured for its command.
  if (faults_.fail_now(check.code)) return finish(call, -1, EIO);
  switch (check.code) {
    case GET_PACKET_CMD_E: return get_packet(call, record, attachment);
    case GET_CHANNEL_CMD_E: return finish(call, read_channel(record, static_cast<uint32_t>(check.channel)));
    case GET_DEVICE_CMD_E: return finish(call, read_device(record));
    default: break;
  }
  call.reason = fault_text(RecordFault::wrong_call);
  return finish(call, -1, EINVAL);
}

// Same order of checks as read(). The stored state changes only after all of them have passed, and
// the individual commands may still refuse their own contents.
int SimDsp::write(int fd, std::span<const uint8_t> record, std::span<const uint8_t> attachment) {
  CpuAccount::Scope account(cpu_);
  const int64_t now = now_ns_();
  advance(now);
  CallTrace call;
  call.t_ns = now;
  call.op = "write";
  call.len = record.size();
  const RecordCheck check = check_record(false, record);
  call.code = record.size() >= 4 ? int64_t{check.code} : -1;
  call.ch = check.channel;
  call.packet = check.code == SEND_PACKET_CMD_E && record.size() >= 4;
  if (!known_descriptor(fd)) return finish(call, -1, EBADF);
  if (check.fault != RecordFault::none) {
    call.reason = fault_text(check.fault);
    return finish(call, -1, EINVAL);
  }
  if (faults_.fail_now(check.code)) return finish(call, -1, EIO);
  // Keeps a channel of -1 from turning into 4294967295 in the cast and being used as an array
  // index.
  const auto ch = static_cast<uint32_t>(std::max(check.channel, 0));
  switch (check.code) {
    case DOWNLOAD_DSP_CMD_E: return download(call, record, attachment);
    case SEND_PACKET_CMD_E: return send_packet(call, record, attachment, now);
    case SETUP_DEVICE_CMD_E:
      // Replaces all the attributes in one go, including the tone table that signal() reads, so a
      // later tone uses the shapes written here. The first 8 stored bytes stay as they were.
      std::copy(record.begin() + kDeviceAttributesFrom, record.end(), device_->raw.begin() + kDeviceAttributesFrom);
      return finish(call, 0);
    case DEFAULTS_DSP_CMD_E:
      reset_to_defaults();
      return finish(call, 0);
    case STOP_IBS_STRING_CMD_E:
    case SEND_EXTENDED_IBS_STRING_CMD_E: return signal(call, check.code, ch, record);
    case SET_3WAYCONF_CMD_E: return conference(call, ch, record);
    case CLOSE_CHANNEL_CMD_E:
      close_channel(ch);
      return finish(call, 0);
    default: return write_block(call, check.code, ch, record, now);
  }
}

// The caller's header is left in place and the rest is overwritten from the store, so the record
// needs room for a whole channel record.
int SimDsp::read_channel(std::span<uint8_t> record, uint32_t ch) {
  std::copy(records_[ch].raw.begin() + kHeaderSize, records_[ch].raw.end(), record.begin() + kHeaderSize);
  return 0;
}

int SimDsp::read_device(std::span<uint8_t> record) {
  std::copy(device_->raw.begin() + kDeviceAttributesFrom, device_->raw.end(), record.begin() + kDeviceAttributesFrom);
  return 0;
}

int SimDsp::get_packet(CallTrace& call, std::span<uint8_t> record, std::span<uint8_t> attachment) {
  // The oldest packet of any channel; the record says which channel it belongs to.
  size_t from = kDspChannels;
  // The comparison is strict, so on equal due times the lowest channel wins: packets due together
  // on channels 1 and 3 are handed out as 1, then 3.
  for (size_t ch = 0; ch < kDspChannels; ++ch) {
    const ReadyPacket* p = channels_[ch].front();
    if (p != nullptr && (from == kDspChannels || p->due_ns < channels_[from].front()->due_ns)) from = ch;
  }
  if (from == kDspChannels) {
    // Bypasses finish(), which would trace a line for each poll that finds nothing.
    errno = EAGAIN;  // nothing waiting: a non-zero answer, not a failed call
    return 1;
  }
  const ReadyPacket& p = *channels_[from].front();
  if (attachment.size() < media::kPrefixSize + p.length) {
    // The packet is lost, not kept for a retry that would fail the same way and hold the queue.
    channels_[from].drop_front();
    call.reason = "packet buffer too small";
    return finish(call, -1, EINVAL);
  }
  // The packet goes behind a zeroed prefix, and the length stored below does not include that
  // prefix.
  std::fill_n(attachment.begin(), media::kPrefixSize, 0);
  std::copy_n(p.bytes.begin(), p.length, attachment.begin() + media::kPrefixSize);
  store_u32(record, media::kRecvChannel, static_cast<uint32_t>(from));
  store_u32(record, media::kRecvProtocol, p.protocol);
  store_u32(record, media::kRecvLength, p.length);
  // p refers to the packet still in the queue, so removing it has to wait until its bytes,
  // protocol and length have been copied out.
  channels_[from].pop();
  return 0;
}

int SimDsp::send_packet(CallTrace& call, std::span<const uint8_t> record, std::span<const uint8_t> attachment,
                        int64_t now) {
  // In this direction the record's length counts the prefix as well. The payload is taken to start
  // 12 bytes into the RTP packet, and a packet of exactly kPayloadStart bytes is accepted with an
  // empty payload.
  constexpr size_t kRtpStart = media::kPrefixSize, kPayloadStart = media::kPrefixSize + 12;
  const uint32_t length = load_u32(record, media::kSendLength);
  const uint32_t protocol = load_u32(record, media::kSendProtocol);
  // The order matters: the version byte is read only once the length is known to fit the
  // attachment.
  if (protocol != media::kProtocolRtp) {
    call.reason = "protocol";
  } else if (length < kPayloadStart || length > media::kPacketBufferSize || length > attachment.size()) {
    call.reason = "packet length";
  } else if ((attachment[kRtpStart] >> 6) != 2) {
    call.reason = "RTP version";
  }
  if (!call.reason.empty()) return finish(call, -1, EINVAL);
  const auto ch = static_cast<size_t>(call.ch);
  // The top bit of this byte is the RTP marker and is masked off: 0x88 gives payload type 8.
  const int pt = attachment[kRtpStart + 1] & 0x7F;
  const int expected = channels_[ch].payload_type_in_use();
  // The counter is touched only on a mismatch, and a negative expected type turns the comparison
  // off. Clearing call.packet makes finish() write a line although the call succeeds; the packet
  // still goes to the channel below.
  if (expected >= 0 && pt != expected && channels_[ch].count_wrong_payload_type() == 1) {
    // Traced once per summary period; the summary carries the count.
    call.packet = false;
    call.reason = "payload type";
    call.pt = pt;
    call.coder = channels_[ch].coder_in_use();
  }
  const uint16_t seq = load_be16(attachment, kRtpStart + 2);
  // The two sizes differ by the RTP header: with a 160-byte payload the span holds 160 bytes and
  // the size passed after it is 172.
  channels_[ch].receive(seq, attachment.subspan(kPayloadStart, length - kPayloadStart), length - kRtpStart, now);
  return finish(call, 0);
}

// Only a length beyond the attachment fails with -1. A rejected image is a completed call whose
// result is the answer code, so callers must compare it with kDownloadBooted.
int SimDsp::download(CallTrace& call, std::span<const uint8_t> record, std::span<const uint8_t> attachment) {
  const uint32_t length = load_u32(record, kDownloadImageLength);
  call.image_len = length;
  call.ch = -1;
  if (length > attachment.size()) {
    call.reason = "image length";
    return finish(call, -1, EINVAL);
  }
  // An injected answer takes precedence over the result of the image check. The coder list is
  // replaced only when the answer is a boot.
  const uint32_t answer = faults_.download_answer().value_or(check_firmware_image(attachment.first(length)));
  booted_ = answer == kDownloadBooted;
  if (booted_) firmware_coders_ = sim::firmware_coders(attachment.first(length));
  return finish(call, static_cast<int>(answer));
}

// Copies the command's block to its place in the stored channel record, then has the whole record
// decoded again. Open and update commands share one offset, so an update overwrites what the open
// wrote.
int SimDsp::write_block(CallTrace& call, uint32_t code, uint32_t ch, std::span<const uint8_t> record, int64_t now) {
  ChannelRecord& stored = records_[ch];
  const auto block = record.subspan(kHeaderSize);
  size_t into = 0;
  switch (code) {
    case CODEC_CNFG_CMD_E: into = kCodecBlockOffset; break;
    case ADVANCE_CHANNEL_CNFG_CMD_E: into = kAdvancedBlockOffset; break;
    case OPEN_CHANNEL_CMD_E:
    case UPDATE_CHANNEL_CMD_E: into = kOpenBlockOffset; break;
    case ACTIVE_REGULAR_CHANNEL_CMD_E:
    case UPDATE_REGULAR_CHANNEL_CMD_E: into = kActivationBlockOffset; break;
    case SET_CHANNEL_CMD_E: into = kHeaderSize; break;
    case ACOUSTIC_EC_CNFG_CMD_E: into = kAecBlockOffset; break;
    default:
      call.reason = fault_text(RecordFault::wrong_call);
      return finish(call, -1, EINVAL);
  }
  // Checked before the copy, so a refused coder leaves the stored record and the running channel
  // unchanged.
  call.reason = refused_coder(call, code, ch, block);
  if (!call.reason.empty()) return finish(call, -1, EINVAL);
  std::copy(block.begin(), block.end(), stored.raw.begin() + static_cast<std::ptrdiff_t>(into));
  // Opening comes before the new configuration is applied and activation after it, so the channel
  // is activated with the values just written.
  if (code == OPEN_CHANNEL_CMD_E) channels_[ch].open();
  reconfigure(ch);
  if (code == ACTIVE_REGULAR_CHANNEL_CMD_E) channels_[ch].activate(now);
  describe_channel(call, code, ch);
  return finish(call, 0);
}

// A coder the DSP has no codec for, or one the booted image lacks, is refused wherever it would
// reach the channel: the activation block, and a whole record that changes the coder.
std::string_view SimDsp::refused_coder(CallTrace& call, uint32_t code, uint32_t ch,
                                       std::span<const uint8_t> block) const {
  size_t activation = 0;
  // The block of a whole-record write starts right after the header, so the activation fields lie
  // further in; in an activation command they start at 0.
  if (code == SET_CHANNEL_CMD_E)
    activation = kActivationBlockOffset - kHeaderSize;
  else if (code != ACTIVE_REGULAR_CHANNEL_CMD_E && code != UPDATE_REGULAR_CHANNEL_CMD_E)
    return {};
  const std::span<const uint8_t> stored = std::span<const uint8_t>(records_[ch].raw).subspan(kActivationBlockOffset);
  for (const size_t offset : {field::kActivationCoderB, field::kActivationCoder}) {
    const int32_t coder = load_i32(block, activation + offset);
    // Lets a caller read a record, change another field and write it back, even if the stored
    // coder is one that would be refused as new.
    if (code == SET_CHANNEL_CMD_E && coder == load_i32(stored, offset)) continue;  // read back unchanged
    call.coder = coder;
    if (!is_known_coder(coder)) return "unknown coder";
    if (firmware_coders_ && std::find(firmware_coders_->begin(), firmware_coders_->end(), coder) ==
                                firmware_coders_->end())
      return "coder not in firmware";
  }
  return {};
}

// The engines work from the decoded configuration, not from records_, so code that changes a
// record must call this afterwards.
void SimDsp::reconfigure(uint32_t ch) { channels_[ch].apply(decode_channel_config(records_[ch])); }

// Call after reconfigure(): the gains and coder come from the channel's decoded configuration, so
// the trace shows what took effect.
void SimDsp::describe_channel(CallTrace& call, uint32_t code, uint32_t ch) {
  ChannelRecord& r = records_[ch];
  const ChannelConfig& c = channels_[ch].config();
  const bool whole = code == SET_CHANNEL_CMD_E;
  if (whole || code == ACTIVE_REGULAR_CHANNEL_CMD_E || code == UPDATE_REGULAR_CHANNEL_CMD_E) call.coder = c.coder;
  if (whole || code == CODEC_CNFG_CMD_E) {
    call.in_user = c.in_user;
    call.out_user = c.out_user;
    call.analog_gain = std::pair<int64_t, int64_t>{c.analog_in, c.analog_out};
  }
  if (whole || code == OPEN_CHANNEL_CMD_E || code == UPDATE_CHANNEL_CMD_E)
    call.digital_gain = std::pair<int64_t, int64_t>{c.digital_in, c.digital_out};
  if (whole || code == OPEN_CHANNEL_CMD_E || code == UPDATE_CHANNEL_CMD_E || code == ADVANCE_CHANNEL_CNFG_CMD_E ||
      code == ACOUSTIC_EC_CNFG_CMD_E)
    call.ec = echo_mode_name(echo_mode(r));
}

int SimDsp::signal(CallTrace& call, uint32_t code, uint32_t ch, std::span<const uint8_t> record) {
  const int32_t route = load_i32(record, signal::kRoute);
  const int32_t kind = load_i32(record, signal::kKind36);
  const int32_t number = load_i32(record, signal::kNumber);
  const int32_t duration = load_i32(record, signal::kDuration);
  const int32_t mode = load_i32(record, signal::kMode48);
  // Tones carry 6 at offset 48 and 0 at 36; a digit carries 6 at 36 (kind 0) and 1 at 48 when it
  // starts, 0 at 48 when it stops.
  const bool digit = kind == 6 || mode != 6;
  // 0 is the local route; a digit for the network carries 2, a tone asked for the network 1.
  const bool network = route != 0;
  (digit ? call.digit : call.tone) = number;
  call.duration = duration;
  call.net = network ? 1 : 0;

  // Stopping depends only on the direction, so it is handled before the number is looked up and
  // works whatever number is given.
  if (code == STOP_IBS_STRING_CMD_E) {
    channels_[ch].stop_tone(network);
    return finish(call, 0);
  }
  ToneShape sound;
  if (digit) {
    if (!dtmf_frequencies(number, sound.freq1, sound.freq2)) {
      call.reason = "digit";
      return finish(call, -1, EINVAL);
    }
    sound.kind = kToneContinuous;
  } else {
    // The sign is tested before the cast, which would otherwise make a negative number huge.
    if (number < 0 || static_cast<size_t>(number) >= kToneEntries) {
      call.reason = "tone number";
      return finish(call, -1, EINVAL);
    }
    const size_t entry = tone_entry_offset(static_cast<size_t>(number));
    auto device = device_->f();
    sound.kind = device.i32_at(entry + kToneKind);
    sound.freq1 = device.i32_at(entry + kToneFreq1);
    sound.freq2 = device.i32_at(entry + kToneFreq2);
    for (size_t i = 0; i < sound.cadence_10ms.size(); ++i)
      sound.cadence_10ms[i] = device.i32_at(entry + kToneCadence + 4 * i);
  }
  channels_[ch].start_tone(sound, std::max(duration, 0), network);
  return finish(call, 0);
}

// Links are kept symmetric: if a's peer is b, then b's peer is a, and -1 means none. A negative
// channel number in the record reads as a huge unsigned one and is refused.
int SimDsp::conference(CallTrace& call, uint32_t ch, std::span<const uint8_t> record) {
  const uint32_t other = load_u32(record, conference::kOther);
  const uint32_t mode = load_u32(record, conference::kMode);
  call.conf_other = other;
  call.mode = mode;
  if (other >= kDspChannels || other == ch) {
    call.reason = "conference channel";
    return finish(call, -1, EINVAL);
  }
  if (mode != 0) {
    // Old partners are released first. With 0 and 1 joined, joining 1 and 2 sets the peer of 0 to
    // -1, then links 1 and 2.
    for (int& peer : conf_peer_)
      if (peer == static_cast<int>(ch) || peer == static_cast<int>(other)) peer = -1;
    conf_peer_[ch] = static_cast<int>(other);
    // Ending a conference the two channels are not in changes nothing and still succeeds.
    conf_peer_[other] = static_cast<int>(ch);
  } else if (conf_peer_[ch] == static_cast<int>(other)) {
    conf_peer_[ch] = -1;
    conf_peer_[other] = -1;
  }
  return finish(call, 0);
}

// The partner's link is cleared through this channel's own entry, so that entry must be reset
// last. The stored record is kept.
void SimDsp::close_channel(uint32_t ch) {
  channels_[ch].close();
  if (conf_peer_[ch] >= 0) conf_peer_[static_cast<size_t>(conf_peer_[ch])] = -1;
  conf_peer_[ch] = -1;
}

// Open descriptors, the boot state and the coder list survive this. Zeroing the device record also
// empties the tone table until SETUP_DEVICE_CMD_E writes it again.
void SimDsp::reset_to_defaults() {
  device_->raw.fill(0);
  device_->f().set_i32<device::kNumberOfChannels>(static_cast<int32_t>(kDspChannels));
  for (uint32_t ch = 0; ch < kDspChannels; ++ch) {
    close_channel(ch);
    set_channel_defaults(records_[ch], ch);
    reconfigure(ch);
  }
}

void SimDsp::trace_call(const CallTrace& call) {
  if (!trace_.is_open()) return;
  auto line = trace_.line();
  line.num("t_ns", call.t_ns).str("op", call.op).num("code", call.code);
  line.str("name", call.code >= 0 ? code_name(static_cast<uint32_t>(call.code)) : std::string_view{});
  line.num("ch", call.ch).num("len", static_cast<int64_t>(call.len)).num("result", call.result);
  if (call.error) line.str("error", call.error);
  if (!call.reason.empty()) line.str("reason", call.reason);
  // Presence decides, not the value: a digit of 0 is written, a field the command never set is
  // left out.
  const std::pair<const char*, const std::optional<int64_t>*> numbers[] = {
      {"coder", &call.coder},   {"in_user", &call.in_user},       {"out_user", &call.out_user},
      {"tone", &call.tone},     {"digit", &call.digit},           {"duration", &call.duration},
      {"net", &call.net},       {"conf_other", &call.conf_other}, {"mode", &call.mode},
      {"image_len", &call.image_len}, {"pt", &call.pt}};
  for (const auto& [key, value] : numbers)
    if (value->has_value()) line.num(key, **value);
  if (call.analog_gain) line.in_out("analog_gain", call.analog_gain->first, call.analog_gain->second);
  if (call.digital_gain) line.in_out("digital_gain", call.digital_gain->first, call.digital_gain->second);
  if (!call.ec.empty()) line.str("ec", call.ec);
}

}  // namespace voiced::sim
