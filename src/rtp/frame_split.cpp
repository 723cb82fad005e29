/*
 * Fixed-size codecs get their frame count once, in the constructor, while G.723.1 frames are
 * measured one by one as next() reaches them. Repeated next() calls consume the payload until
 * nullopt, moving the caller's last_rx_ts through the stored reference.
 */
#include "rtp/frame_split.h"

namespace voiced {

uint32_t g7231_frame_bytes(uint8_t first_byte) {
  static constexpr uint32_t kBytes[4] = {24, 20, 4, 1};
  return kBytes[first_byte & 0x03];
}

FrameSplitter::FrameSplitter(std::span<const uint8_t> payload, int payload_type, uint32_t frame_size,
                             uint32_t ts_step, uint32_t packet_ts, uint32_t& last_rx_ts)
    : payload_(payload),
      g7231_(payload_type == kPayloadG7231),
      frame_size_(frame_size),
      ts_step_(g7231_ ? kG7231FrameTs : ts_step),
      packet_ts_(packet_ts),
      last_rx_ts_(last_rx_ts) {
  if (!g7231_ && frame_size_ > 0) {
    frames_left_ = static_cast<uint32_t>(payload_.size() / frame_size_);
    // With 10-byte frames, 25 bytes hold 2 whole frames but give 1; the frames_left_ > 0 test
    // stops a count of 0 from wrapping.
    if (payload_.size() % frame_size_ != 0 && frames_left_ > 0) --frames_left_;
  }
}

std::optional<RxFrame> FrameSplitter::next() {
  size_t length = 0;
  if (g7231_) {
    if (offset_ >= payload_.size()) return std::nullopt;
    length = g7231_frame_bytes(payload_[offset_]);
    // Returning here leaves last_rx_ts_ untouched by the cut frame.
    if (length > payload_.size() - offset_) return std::nullopt;
  } else {
    if (frames_left_ == 0) return std::nullopt;
    --frames_left_;
    length = frame_size_;
  }
  RxFrame frame;
  if (first_) {
    // Unsigned subtraction carries across timestamp wrap: 80 minus 0xFFFFFFB0 gives 160.
    const uint32_t distance = packet_ts_ - last_rx_ts_;
    if (distance == 0) {  // the same timestamp again: the packet is a repeat
      frames_left_ = 0;
      offset_ = payload_.size();
      return std::nullopt;
    }
    last_rx_ts_ = packet_ts_;
    frame.ts = static_cast<int32_t>(distance);
    first_ = false;
  } else {
    frame.ts = static_cast<int32_t>(ts_step_);
    last_rx_ts_ += ts_step_;
  }
  frame.bytes = payload_.subspan(offset_, length);
  offset_ += length;
  return frame;
}

}  // namespace voiced
