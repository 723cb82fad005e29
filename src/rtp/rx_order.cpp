#include "rtp/rx_order.h"

#include <utility>

#include "rtp/media_ring.h"

namespace voiced {

namespace {

uint32_t before(uint32_t index) { return (index + kRingSlots - 1) % kRingSlots; }

}  // namespace

RxPlace ring_place_frame(MediaRing& ring, std::span<const uint8_t> frame, int32_t codec, uint32_t rtp_ts) {
  const uint16_t pending = ring_pending(ring);
  if (pending == 0) return RxPlace::late;  // everything received so far has been played
  const uint32_t read = ring.read % kRingSlots;
  // Waiting frames of an ended stream come first; this stream's begin at its first frame.
  uint16_t skip = 0;
  for (uint16_t k = 0; k < pending; ++k) {
    if (ring.slots[(read + k) % kRingSlots].opens_stream) skip = k;
  }
  uint32_t at = (read + skip) % kRingSlots;
  for (uint16_t k = skip; k < pending; ++k, at = (at + 1) % kRingSlots) {
    const MediaPack& waiting = ring.slots[at];
    const auto ahead = static_cast<int32_t>(waiting.rtp_ts - rtp_ts);
    if (ahead < 0) continue;
    if (ahead == 0) return RxPlace::duplicate;
    // Each slot's distance leads back to the frame before it, so for the next frame to play it
    // gives the last one that went to the DSP: a frame not newer than that has lost its place.
    // A stream's first frame leads back into the stream before it, which says nothing.
    if (k == 0 && !waiting.opens_stream &&
        static_cast<int32_t>(rtp_ts - (waiting.rtp_ts - static_cast<uint32_t>(waiting.ts))) <= 0) {
      return RxPlace::late;
    }
    if (pending >= kRingSlots - 1) return RxPlace::full;
    // Every waiting slot from `at` on moves up by one; the free slot at the write index comes
    // down to `at`, so buffers are swapped, never copied or allocated.
    const uint32_t write = ring.write % kRingSlots;
    for (uint32_t j = write; j != at; j = before(j)) std::swap(ring.slots[j], ring.slots[before(j)]);
    MediaPack& next = ring.slots[(at + 1) % kRingSlots];
    const uint32_t gap = next.rtp_ts - rtp_ts;
    const auto distance = static_cast<int32_t>(static_cast<uint32_t>(next.ts) - gap);
    next.ts = static_cast<int32_t>(gap);
    MediaPack& slot = ring.slots[at];
    slot_fill(slot, frame, codec, distance);
    slot.rtp_ts = rtp_ts;
    slot.opens_stream = std::exchange(next.opens_stream, false);  // it now begins its stream
    MediaPack_Jump(&ring.write);
    return RxPlace::inserted;
  }
  if (pending >= kRingSlots - 1) return RxPlace::full;
  const MediaPack& newest = ring.slots[before(ring.write % kRingSlots)];
  MediaPack& slot = ring_fill_slot(ring, frame, codec, static_cast<int32_t>(rtp_ts - newest.rtp_ts));
  slot.rtp_ts = rtp_ts;
  MediaPack_Jump(&ring.write);
  return RxPlace::appended;
}

}  // namespace voiced
