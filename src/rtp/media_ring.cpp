#include "rtp/media_ring.h"

#include <algorithm>

namespace voiced {

int MediaPack_Jump(uint32_t* index) {
  *index = (*index + 1 >= kRingSlots) ? 0 : *index + 1;
  return 0;
}

uint16_t Worddiff(uint32_t a, uint32_t b) {
  // Indices are compared as 16-bit values, as every ring reader expects.
  const auto a16 = static_cast<uint16_t>(a);
  const auto b16 = static_cast<uint16_t>(b);
  if (b16 >= a16) return static_cast<uint16_t>(b16 - a16);
  return static_cast<uint16_t>(b16 - a16 + kRingSlots);
}

MediaPack& ring_fill_slot(MediaRing& ring, std::span<const uint8_t> frame, int32_t codec, int32_t ts) {
  MediaPack& slot = ring.slots[ring.write % kRingSlots];
  slot_fill(slot, frame, codec, ts);
  return slot;
}

void slot_fill(MediaPack& slot, std::span<const uint8_t> frame, int32_t codec, int32_t ts) {
  const auto len = static_cast<int32_t>(frame.size());
  slot.len = len;
  slot.codec = codec;
  slot.ts = ts;
  slot.opens_stream = false;
  if (slot.cap < len) {
    // Grows once to the largest frame seen; later frames reuse the buffer.
    slot.data = std::vector<uint8_t>(frame.size());
    slot.cap = len;
  }
  std::copy(frame.begin(), frame.end(), slot.data.begin());
}

void ring_free_buffers(MediaRing& ring) {
  for (MediaPack& slot : ring.slots) {
    if (slot.cap > 0) {
      slot.data = std::vector<uint8_t>();
      slot.cap = 0;
    }
  }
}

}  // namespace voiced
