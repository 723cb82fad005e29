#pragma once
// The audio engine of one DSP channel: while the channel is open and activated it encodes one frame
// of its capture source per frame period into an RTP-framed packet for GET_PACKET_CMD_E, plays the
// packets written with SEND_PACKET_CMD_E out of its playout buffer, and plays tones and digits on
// the local or network route. It is driven tick by tick (10 ms) by the simulator's timeline.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/sim/channel_config.h"
#include "platform/sim/playout_buffer.h"
#include "platform/sim/rtcp_report.h"
#include "platform/sim/sim_audio_devices.h"
#include "platform/sim/tone_generator.h"
#include "platform/sim/voice_codec.h"

namespace voiced::sim {

// A packet waiting for GET_PACKET_CMD_E: the RTP (or RTCP) packet without the 4-byte prefix.
struct ReadyPacket {
  static constexpr size_t kMaxBytes = 12 + PlayoutBuffer::kMaxPayloadBytes;
  int64_t due_ns = 0;  // when the DSP produced it
  uint32_t protocol = 1;
  uint16_t length = 0;
  std::array<uint8_t, kMaxBytes> bytes{};
};

// Packet traffic of a channel since the last summary.
struct PacketCounts {
  uint32_t to_net = 0, from_net = 0;
  uint64_t bytes_to_net = 0, bytes_from_net = 0;
  uint32_t unread = 0;  // produced packets nobody read before the queue filled up
  uint32_t wrong_pt = 0;  // packets written with a payload type other than the channel's codec
  PlayoutCounts playout;
  bool any() const;
};

// One tick of the timeline, in both clocks.
struct TickTime {
  int64_t index = 0;
  int64_t start_ns = 0, end_ns = 0;  // monotonic
  int64_t realtime_end_ns = 0;
};

class SimChannel {
 public:
  static constexpr size_t kQueueSlots = 64;
  static constexpr int kConcealFramesMax = 10;  // then silence: a long loss should not buzz

  SimChannel(uint32_t index, uint32_t seed);

  // OPEN_CHANNEL_CMD_E, ACTIVE_REGULAR_CHANNEL_CMD_E and CLOSE_CHANNEL_CMD_E.
  void open() { open_ = true; }
  void activate(int64_t now_ns);
  void close();
  bool is_open() const { return open_; }
  bool active() const { return open_ && activated_; }
  // Any reason to render this channel: open, or a tone still running.
  bool busy() const { return open_ || local_tone_.active() || net_tone_.active(); }

  // The record's meaning after any write; a new coder on an active channel switches the codec.
  void apply(const ChannelConfig& config);
  const ChannelConfig& config() const { return config_; }
  int coder_in_use() const { return codec_ ? codec_->coder() : -1; }
  int payload_type_in_use() const { return codec_ ? codec_->payload_type() : -1; }
  // Counts a packet written with another payload type; the count since the last summary.
  uint32_t count_wrong_payload_type() { return ++counts_.wrong_pt; }

  void start_tone(const ToneShape& tone, int duration_ms, bool network);
  void stop_tone(bool network);
  bool local_tone_active() const { return local_tone_.active(); }

  // A packet written for playout; `rtp_bytes` counts header and payload.
  PlayoutBuffer::Push receive(uint16_t seq, std::span<const uint8_t> payload, size_t rtp_bytes, int64_t arrival_ns);

  // Rendering, in this order each tick: the decoded downlink (before gains, zeros when nothing
  // plays), the channel's output (downlink plus local tone, with the receive gains), then the capture.
  void downlink_tick(const TickTime& t, std::span<int16_t, kTickSamples> decoded);
  void output_tick(std::span<const int16_t, kTickSamples> decoded, std::span<int16_t, kTickSamples> out);
  // `local` is the local user's audio for this call (see local_input), `conference` the other
  // member's decoded downlink (or zeros).
  void capture_tick(const TickTime& t, std::span<const int16_t, kTickSamples> local,
                    std::span<const int16_t, kTickSamples> conference);
  // The channel's own microphone for the tick starting at `first_sample`, with its send gain;
  // silence while the channel is not active or selects no microphone.
  void local_input(const MicSources& mics, int64_t first_sample, std::span<int16_t, kTickSamples> out) const;

  // The oldest packet waiting, or nullptr.
  const ReadyPacket* front() const { return queued_ ? &queue_[head_] : nullptr; }
  void pop();         // the oldest packet was read
  void drop_front();  // the oldest packet is lost

  PacketCounts take_counts();
  size_t queued() const { return queued_; }

 private:
  ReadyPacket& push_slot();
  void start_codec(int coder);
  void queue_rtp(const TickTime& t);
  void queue_rtcp(const TickTime& t);
  uint32_t next_random();

  uint32_t index_;
  uint32_t random_state_;
  bool open_ = false;
  bool activated_ = false;
  ChannelConfig config_;

  std::unique_ptr<VoiceCodec> codec_;
  PlayoutBuffer playout_;
  std::vector<int16_t> decoded_;     // decoded audio not played yet
  size_t decoded_pos_ = 0;
  int lost_run_ = 0;
  std::vector<int16_t> capture_;     // captured audio waiting for a whole frame
  std::vector<uint8_t> encoded_;

  ToneGenerator local_tone_;
  ToneGenerator net_tone_;

  uint16_t rtp_seq_ = 0;
  uint32_t rtp_ts_ = 0;
  uint32_t ssrc_ = 0;
  uint32_t packets_sent_ = 0, octets_sent_ = 0;
  int64_t next_rtcp_ns_ = 0;

  std::array<ReadyPacket, kQueueSlots> queue_{};
  size_t head_ = 0, queued_ = 0;
  PacketCounts counts_;
};

}  // namespace voiced::sim
