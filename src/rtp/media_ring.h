#pragma once
// The per-channel rings of codec frames (200 slots each) that decouple the DSP, the network and
// file playback inside one main-loop pass. Slot buffers grow once and are reused; nothing on the
// steady path allocates.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace voiced {

struct MediaPack {
  int32_t cap = 0;   // bytes of `data`; 0 while the slot has no buffer
  int32_t len = 0;   // bytes of the frame
  int32_t codec = 0; // RTP payload type of the frame
  uint16_t valid = 0;
  int32_t ts = 0;    // timestamp information (meaning depends on the writer)
  std::vector<uint8_t> data;
  uint32_t rtp_ts = 0;  // RTP timestamp of a frame received from the network
  // The first frame of a received stream waiting in the ring: frames before it belong to a stream
  // that has ended, and their timestamps say nothing about this one's. Every fill clears it.
  bool opens_stream = false;
};

inline constexpr uint32_t kRingSlots = 200;

struct MediaRing {
  uint32_t write = 0;  // slot the next frame goes into
  uint32_t read = 0;   // oldest frame not yet consumed
  std::array<MediaPack, kRingSlots> slots{};
};

// Advances a ring index by one, wrapping from 199 to 0.
int MediaPack_Jump(uint32_t* index);
// Frames from index a to index b in a ring of 200, on 16-bit values.
uint16_t Worddiff(uint32_t a, uint32_t b);

// Fills the slot at the write index with `frame` (growing its buffer when needed) and returns it;
// the write index is not advanced.
MediaPack& ring_fill_slot(MediaRing& ring, std::span<const uint8_t> frame, int32_t codec, int32_t ts);
// The same for any slot.
void slot_fill(MediaPack& slot, std::span<const uint8_t> frame, int32_t codec, int32_t ts);
// Number of frames waiting.
inline uint16_t ring_pending(const MediaRing& ring) { return Worddiff(ring.read, ring.write); }
// Drops everything waiting (buffers kept).
inline void ring_drop_all(MediaRing& ring) { ring.read = ring.write; }
inline void ring_reset(MediaRing& ring) { ring.read = ring.write = 0; }
// Frees every slot buffer (when the channel is freed).
void ring_free_buffers(MediaRing& ring);

}  // namespace voiced
