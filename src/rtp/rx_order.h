#pragma once
// Frames that were overtaken on the way from the far end, put where they belong in the downlink
// ring instead of being dropped: the ring keeps timestamp order, and the first frame after an
// inserted one has its distance shortened, so the loss signalling still sees only real gaps.
#include <cstdint>
#include <span>

namespace voiced {

struct MediaRing;

// How far back (timestamp units) the session still hands over a packet of the same stream, for
// the downlink to put in its place: 500 ms at 8000 per second, well inside the library's jump
// limit. Anything older is dropped there, or starts a new stream.
inline constexpr uint32_t kLateWindowTs = 4000;

enum class RxPlace {
  inserted,   // placed before a newer waiting frame
  appended,   // newer than every waiting frame
  late,       // not newer than the last frame that went to the DSP (or nothing waits)
  duplicate,  // a frame with this timestamp is waiting
  full,       // the ring has no free slot
};

// Places a frame with RTP timestamp `rtp_ts` among the waiting frames of `ring` by their
// `rtp_ts`, before the next one to play if it lies after the last one played. Only the frames of
// the current stream are compared: those from the last waiting slot that `opens_stream` on (all
// waiting frames when none does). A frame older than a stream's first frame is inserted before it
// while that one waits, whatever the stream before played last. An inserted frame takes the
// distance from the frame before it; the frame after it keeps only the remainder.
RxPlace ring_place_frame(MediaRing& ring, std::span<const uint8_t> frame, int32_t codec, uint32_t rtp_ts);

}  // namespace voiced
