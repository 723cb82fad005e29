/*
 * Carries one channel's audio in both directions, a tick at a time. Packets given to receive wait
 * in the playout buffer until downlink_tick pulls and decodes them, and output_tick adds the local
 * tone and gain. The other way, capture_tick collects samples until a codec frame is full, encodes
 * it and puts it in a ring of ready packets, which the reader empties from the front. activate
 * creates the codec and close destroys it, so the tick methods that use it test active() first.
 */
#include "platform/sim/sim_channel.h"

#include <algorithm>

namespace voiced::sim {
namespace {

constexpr int64_t kSampleNs = 125'000;  // one sample at 8 kHz

void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

int16_t saturate(float v) { return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f)); }
int16_t saturate(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }

void scale(std::span<int16_t> samples, float gain) {
  if (gain == 1.0f) return;
  for (int16_t& s : samples) s = saturate(static_cast<float>(s) * gain);
}

}  // namespace

bool PacketCounts::any() const {
  // Byte totals are left out because they grow only along with the packet counts.
  return to_net || from_net || unread || wrong_pt || playout.gaps || playout.late || playout.duplicates ||
         playout.discarded || playout.concealed;
}

// The low bit is forced on because xorshift never leaves a state of zero.
SimChannel::SimChannel(uint32_t index, uint32_t seed) : index_(index), random_state_(seed | 1u) {
  decoded_.reserve(2 * 240);
  capture_.reserve(2 * 240);
  encoded_.reserve(256);
}

uint32_t SimChannel::next_random() {
  // xorshift32: enough to make streams distinguishable, as RFC 3550 asks of SSRC and start values.
  random_state_ ^= random_state_ << 13;
  random_state_ ^= random_state_ >> 17;
  random_state_ ^= random_state_ << 5;
  return random_state_;
}

// Audio left over from the previous codec is dropped on both sides, along with packets not yet
// read. The RTP sequence, timestamp and SSRC are untouched, so a codec switch through apply
// continues the same stream.
void SimChannel::start_codec(int coder) {
  codec_ = make_codec(coder);
  playout_.configure(static_cast<size_t>(codec_->frame_bytes()),
                     static_cast<int64_t>(codec_->frame_samples()) * kSampleNs);
  decoded_.clear();
  decoded_pos_ = 0;
  lost_run_ = 0;
  capture_.clear();
  head_ = 0;
  queued_ = 0;
}

void SimChannel::activate(int64_t now_ns) {
  activated_ = true;
  start_codec(config_.coder);
  rtp_seq_ = static_cast<uint16_t>(next_random());
  rtp_ts_ = next_random();
  ssrc_ = next_random();
  // The totals in sender reports belong to one SSRC, so they restart with the new one.
  packets_sent_ = 0;
  octets_sent_ = 0;
  next_rtcp_ns_ = now_ns + kRtcpIntervalNs;
}

// The configuration and the traffic counts survive, so a summary taken after closing still
// includes this call.
void SimChannel::close() {
  open_ = false;
  activated_ = false;
  codec_.reset();
  playout_.reset();
  decoded_.clear();
  decoded_pos_ = 0;
  capture_.clear();
  head_ = 0;
  queued_ = 0;
  local_tone_.stop();
  net_tone_.stop();
}

void SimChannel::apply(const ChannelConfig& config) {
  // Compared before config_ is overwritten, or the change would go unseen.
  const bool new_coder = config.coder != config_.coder;
  config_ = config;
  if (active() && new_coder) start_codec(config_.coder);
}

void SimChannel::start_tone(const ToneShape& tone, int duration_ms, bool network) {
  (network ? net_tone_ : local_tone_).start(tone, duration_ms);
}

void SimChannel::stop_tone(bool network) { (network ? net_tone_ : local_tone_).stop(); }

PlayoutBuffer::Push SimChannel::receive(uint16_t seq, std::span<const uint8_t> payload, size_t rtp_bytes,
                                        int64_t arrival_ns) {
  // Counted before the active test, so packets for an inactive channel show up both as received
  // and as discarded.
  ++counts_.from_net;
  counts_.bytes_from_net += rtp_bytes;
  if (!active()) {
    ++counts_.playout.discarded;
    return PlayoutBuffer::Push::discarded;
  }
  return playout_.push(seq, payload, arrival_ns);
}

// Fills exactly one tick, whatever the codec's frame length. What is left of a decoded frame stays
// in decoded_ for later ticks: a frame of 240 samples is pulled once and lasts three ticks.
void SimChannel::downlink_tick(const TickTime& t, std::span<int16_t, kTickSamples> decoded) {
  if (!active()) {
    std::fill(decoded.begin(), decoded.end(), 0);
    return;
  }
  size_t filled = 0;
  while (filled < kTickSamples) {
    if (decoded_pos_ == decoded_.size()) {
      decoded_.clear();
      decoded_pos_ = 0;
      // The time asked for is that of the first sample still missing: with 40 samples filled, 5 ms
      // after the tick began.
      const PlayoutBuffer::Frame frame = playout_.pull(t.start_ns + static_cast<int64_t>(filled) * kSampleNs);
      switch (frame.kind) {
        case PlayoutBuffer::Frame::Kind::audio:
          codec_->decode(frame.bytes, decoded_);
          lost_run_ = 0;
          break;
        case PlayoutBuffer::Frame::Kind::lost:
          // Losses 1 to 10 in a row are concealed by the codec; from the 11th on, a frame of zeros
          // keeps the timing until audio or silence resets the run.
          if (++lost_run_ <= kConcealFramesMax)
            codec_->conceal(decoded_);
          else
            decoded_.resize(static_cast<size_t>(codec_->frame_samples()), 0);
          break;
        case PlayoutBuffer::Frame::Kind::silence:
          // One tick only, so the start of a stream is looked at again next tick.
          decoded_.resize(kTickSamples - filled, 0);
          lost_run_ = 0;
          break;
      }
      // A codec that yields no samples would otherwise keep this loop from advancing.
      if (decoded_.empty()) decoded_.resize(kTickSamples - filled, 0);
    }
    const size_t n = std::min(kTickSamples - filled, decoded_.size() - decoded_pos_);
    std::copy_n(decoded_.begin() + static_cast<std::ptrdiff_t>(decoded_pos_), n, decoded.begin() + filled);
    decoded_pos_ += n;
    filled += n;
  }
}

void SimChannel::output_tick(std::span<const int16_t, kTickSamples> decoded, std::span<int16_t, kTickSamples> out) {
  std::copy(decoded.begin(), decoded.end(), out.begin());
  if (local_tone_.active()) local_tone_.mix_into(out);
  scale(out, config_.receive_gain);
}

void SimChannel::local_input(const MicSources& mics, int64_t first_sample,
                             std::span<int16_t, kTickSamples> out) const {
  if (!active() || config_.source == CaptureSource::none) {
    std::fill(out.begin(), out.end(), 0);
    return;
  }
  mics.read(config_.source, first_sample, out);
  scale(out, config_.send_gain);
}

void SimChannel::capture_tick(const TickTime& t, std::span<const int16_t, kTickSamples> local,
                              std::span<const int16_t, kTickSamples> conference) {
  std::array<int16_t, kTickSamples> in;
  std::copy(local.begin(), local.end(), in.begin());
  if (net_tone_.active()) net_tone_.mix_into(in);  // a digit to the network runs its time even unheard
  if (!active()) return;
  for (size_t i = 0; i < kTickSamples; ++i) in[i] = saturate(int32_t{in[i]} + conference[i]);

  capture_.insert(capture_.end(), in.begin(), in.end());
  const auto frame_samples = static_cast<size_t>(codec_->frame_samples());
  // Frames need not match ticks: a tick may complete none, one or several, and the remainder waits
  // in capture_.
  while (capture_.size() >= frame_samples) {
    encoded_.clear();
    codec_->encode(std::span<const int16_t>(capture_.data(), frame_samples), encoded_);
    capture_.erase(capture_.begin(), capture_.begin() + static_cast<std::ptrdiff_t>(frame_samples));
    rtp_ts_ += static_cast<uint32_t>(frame_samples);
    queue_rtp(t);
  }
  // Tested after the frames are queued, so the report's totals include this tick's packets.
  if (t.end_ns >= next_rtcp_ns_) {
    queue_rtcp(t);
    // Stepping from the planned time, not from this tick's end, keeps rounding to ticks from
    // adding up.
    next_rtcp_ns_ += kRtcpIntervalNs;
  }
}

// Returns a slot that may still hold an old packet, so the caller must set due time, protocol,
// length and bytes.
ReadyPacket& SimChannel::push_slot() {
  if (queued_ == kQueueSlots) {  // nobody reads this channel: the oldest packet goes
    head_ = (head_ + 1) % kQueueSlots;
    --queued_;
    ++counts_.unread;
  }
  // With head_ at 60 and 10 queued, the index is 70 % 64 = 6. In a full ring this is the slot just
  // given up, so a pointer from front() must not be kept across a capture tick.
  ReadyPacket& slot = queue_[(head_ + queued_) % kQueueSlots];
  ++queued_;
  return slot;
}

void SimChannel::queue_rtp(const TickTime& t) {
  // Capped at 240 bytes, which with the 12-byte header exactly fills the packet's array.
  const size_t payload = std::min(encoded_.size(), PlayoutBuffer::kMaxPayloadBytes);
  ReadyPacket& p = push_slot();
  p.due_ns = t.end_ns;
  p.protocol = 1;
  p.length = static_cast<uint16_t>(12 + payload);
  uint8_t* b = p.bytes.data();
  b[0] = 0x80;
  // The mask leaves the top bit, RTP's marker, clear.
  b[1] = static_cast<uint8_t>(codec_->payload_type() & 0x7F);
  // The 16-bit sequence wraps from 65535 to 0, as RTP expects.
  put_be16(b + 2, rtp_seq_++);
  put_be32(b + 4, rtp_ts_);
  put_be32(b + 8, ssrc_);
  std::copy_n(encoded_.begin(), payload, b + 12);
  ++packets_sent_;
  octets_sent_ += static_cast<uint32_t>(payload);
}

void SimChannel::queue_rtcp(const TickTime& t) {
  ReadyPacket& p = push_slot();
  p.due_ns = t.end_ns;
  p.protocol = 2;
  p.length = kSenderReportBytes;
  SenderInfo info;
  info.ssrc = ssrc_;
  info.realtime_ns = t.realtime_end_ns;
  info.rtp_timestamp = rtp_ts_;
  info.packet_count = packets_sent_;
  info.octet_count = octets_sent_;
  write_sender_report(info, std::span<uint8_t, kSenderReportBytes>(p.bytes.data(), kSenderReportBytes));
}

void SimChannel::pop() {
  if (queued_ == 0) return;
  const ReadyPacket& p = queue_[head_];
  // Sender reports share the queue but are not counted as voice traffic; the byte count includes
  // the RTP header.
  if (p.protocol == 1) {
    ++counts_.to_net;
    counts_.bytes_to_net += p.length;
  }
  head_ = (head_ + 1) % kQueueSlots;
  --queued_;
}

// Unlike pop, this leaves the traffic counts alone.
void SimChannel::drop_front() {
  if (queued_ == 0) return;
  head_ = (head_ + 1) % kQueueSlots;
  --queued_;
}

// Playout counts come from two places: receive counts discards on an inactive channel here, the
// buffer counts the rest. Both are cleared, so each event appears in one summary only.
PacketCounts SimChannel::take_counts() {
  PacketCounts out = counts_;
  const PlayoutCounts buffer = playout_.take_counts();
  out.playout.gaps += buffer.gaps;
  out.playout.late += buffer.late;
  out.playout.duplicates += buffer.duplicates;
  out.playout.discarded += buffer.discarded;
  out.playout.concealed += buffer.concealed;
  counts_ = {};
  return out;
}

}  // namespace voiced::sim
