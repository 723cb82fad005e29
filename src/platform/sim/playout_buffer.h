#pragma once
// The simulated DSP's own playout buffer for the packets written with SEND_PACKET_CMD_E.
//
// The daemon writes ahead of real time in small bursts and marks lost frames by skipping sequence
// numbers (its timestamps run on without a jump). So packets are ordered by sequence number, and
// each frame plays at a fixed time after the first packet of the stream arrived:
//  - the first packet of a stream starts playing kPlayoutDelayNs after it arrived; from then on one
//    frame plays per frame period, whatever arrives;
//  - a packet that arrives early waits (bursts are absorbed);
//  - a sequence gap is concealed for the missing packets' worth of frames (as many frames as the
//    packet after the gap holds);
//  - a packet whose turn has passed is late and dropped;
//  - when the buffer runs dry a frame is concealed each period and the sequence moves on a packet
//    at a time, so the packet that should have been there counts as late when it comes; after
//    kRebufferAfterNs without audio the stream counts as paused and the next packet starts anew;
//  - packets are discarded, oldest first, only when more than kMaxDepthNs of audio waits;
//  - a sequence number far from the expected one (a restarted stream) starts anew.
// Packets live in fixed slots: nothing is allocated after construction.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace voiced::sim {

inline constexpr int64_t kPlayoutDelayNs = 30'000'000;
inline constexpr int64_t kMaxDepthNs = 500'000'000;
inline constexpr int64_t kRebufferAfterNs = 60'000'000;

struct PlayoutCounts {
  uint32_t gaps = 0;        // packets missing from the sequence, concealed
  uint32_t late = 0;        // packets that came after their turn
  uint32_t duplicates = 0;  // packets already waiting
  uint32_t discarded = 0;   // packets thrown away for depth, or with no whole frame
  uint32_t concealed = 0;   // frames played as concealment
};

class PlayoutBuffer {
 public:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kMaxPayloadBytes = 240;  // a 256-byte packet buffer less prefix and header
  static constexpr int kRestartWindow = 1000;      // sequence distance that means a new stream

  enum class Push { queued, late, duplicate, discarded };
  struct Frame {
    enum class Kind { silence, audio, lost };
    Kind kind = Kind::silence;
    std::span<const uint8_t> bytes;  // the coded frame for audio; valid until the next call
  };

  PlayoutBuffer();

  // Sets the frame size of the channel's coder and starts over.
  void configure(size_t frame_bytes, int64_t frame_ns);
  // Forgets every packet; the next one starts a new stream.
  void reset();

  Push push(uint16_t seq, std::span<const uint8_t> payload, int64_t arrival_ns);
  // What to play in the frame period that begins at start_ns. Silence before the first packet's
  // turn and while paused; a lost frame stands for one to conceal.
  Frame pull(int64_t start_ns);

  int64_t depth_ns() const;
  bool playing() const { return state_ == State::playing; }
  bool idle() const { return state_ == State::idle; }
  size_t frame_bytes() const { return frame_bytes_; }

  // Counts since the last call.
  PlayoutCounts take_counts();

 private:
  enum class State { idle, buffering, playing };
  static constexpr uint8_t kNone = 0xFF;
  struct Slot {
    uint16_t seq = 0;
    uint16_t frames = 0;
    std::array<uint8_t, kMaxPayloadBytes> bytes{};
  };

  int distance(uint16_t seq) const { return static_cast<int16_t>(static_cast<uint16_t>(seq - next_seq_)); }
  uint8_t take_free_slot();
  void drop_head(bool count_as_discarded);
  void release_current();
  Frame audio_frame();

  std::array<Slot, kSlots> slots_{};
  std::array<uint8_t, kSlots> order_{};  // waiting slots, ascending sequence
  std::array<uint8_t, kSlots> free_{};   // stack of free slots
  size_t count_ = 0;
  size_t free_count_ = 0;
  uint8_t current_ = kNone;  // packet in play
  uint16_t current_frame_ = 0;

  State state_ = State::idle;
  size_t frame_bytes_ = 80;
  int64_t frame_ns_ = 10'000'000;
  int64_t play_start_ns_ = 0;
  uint16_t next_seq_ = 0;
  uint32_t queued_frames_ = 0;
  uint32_t conceal_left_ = 0;     // frames of a sequence gap still to conceal
  uint16_t frames_per_packet_ = 1;
  uint32_t starved_frames_ = 0;   // frames played while the buffer was empty, this dry spell
  PlayoutCounts counts_;
};

}  // namespace voiced::sim
