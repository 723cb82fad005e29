#pragma once
// Splitting the payload of one received RTP packet into the codec frames the downlink ring holds,
// with each frame's timestamp distance from the frame before it.
#include <cstdint>
#include <optional>
#include <span>

namespace voiced {

inline constexpr int kPayloadG7231 = 4;
inline constexpr uint32_t kG7231FrameTs = 240;  // 30 ms at 8000 per second

// Bytes of a G.723.1 frame, from the two low bits of its first byte (24, 20, 4 or 1).
uint32_t g7231_frame_bytes(uint8_t first_byte);

struct RxFrame {
  std::span<const uint8_t> bytes;  // inside the payload
  int32_t ts = 0;                  // distance from the previous frame, in timestamp units
};

// Walks a payload frame by frame. The first frame's distance is the packet timestamp minus
// `last_rx_ts`; a distance of 0 (same timestamp as the last packet) yields no frame at all.
// Later frames are one frame step on. `last_rx_ts` follows the frames as they are taken.
//
// G.723.1 (payload type 4) frames are sized by their own first byte and step 240; a frame cut
// short by the end of the payload is dropped. Other codecs use `frame_size` and `ts_step`, and a
// payload that is not a whole number of frames gives one frame less than it holds whole.
class FrameSplitter {
 public:
  FrameSplitter(std::span<const uint8_t> payload, int payload_type, uint32_t frame_size, uint32_t ts_step,
                uint32_t packet_ts, uint32_t& last_rx_ts);
  std::optional<RxFrame> next();

 private:
  std::span<const uint8_t> payload_;
  bool g7231_;
  uint32_t frame_size_;
  uint32_t ts_step_;
  uint32_t packet_ts_;
  uint32_t& last_rx_ts_;
  uint32_t frames_left_ = 0;  // codecs of fixed frame size
  size_t offset_ = 0;
  bool first_ = true;
};

}  // namespace voiced
