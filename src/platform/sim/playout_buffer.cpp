/*
 * Puts packets into sequence order and gives them back one codec frame at a time, marking where a
 * lost frame has to be concealed. push copies a payload into a slot and sorts the slot's index
 * into order_; pull moves the head to current_, plays it out and returns it to free_. Both measure
 * sequence numbers against next_seq_, the packet whose turn comes next. Playback starts a fixed
 * delay after the first packet, and a long dry spell returns to idle, so the next packet earns
 * that delay again.
 */
#include "platform/sim/playout_buffer.h"

#include <algorithm>

namespace voiced::sim {

PlayoutBuffer::PlayoutBuffer() { reset(); }

void PlayoutBuffer::configure(size_t frame_bytes, int64_t frame_ns) {
  // push divides by this size, so it must never be zero.
  frame_bytes_ = std::clamp<size_t>(frame_bytes, 1, kMaxPayloadBytes);
  frame_ns_ = frame_ns > 0 ? frame_ns : 10'000'000;
  reset();
}

// Leaves counts_ alone, so totals survive a stream restart until take_counts collects them.
void PlayoutBuffer::reset() {
  count_ = 0;
  free_count_ = kSlots;
  for (size_t i = 0; i < kSlots; ++i) free_[i] = static_cast<uint8_t>(kSlots - 1 - i);
  current_ = kNone;
  current_frame_ = 0;
  state_ = State::idle;
  queued_frames_ = 0;
  conceal_left_ = 0;
  starved_frames_ = 0;
}

PlayoutCounts PlayoutBuffer::take_counts() {
  const PlayoutCounts out = counts_;
  counts_ = {};
  return out;
}

// Counts concealment still owed as well as audio, since both delay a newly queued packet.
int64_t PlayoutBuffer::depth_ns() const {
  uint32_t frames = queued_frames_ + conceal_left_;
  if (current_ != kNone) frames += slots_[current_].frames - current_frame_;
  return static_cast<int64_t>(frames) * frame_ns_;
}

uint8_t PlayoutBuffer::take_free_slot() {
  if (free_count_ == 0) drop_head(true);  // more packets than slots: the oldest waiting one goes
  return free_[--free_count_];
}

void PlayoutBuffer::drop_head(bool count_as_discarded) {
  if (count_ == 0) return;
  const uint8_t slot = order_[0];
  std::copy(order_.begin() + 1, order_.begin() + static_cast<std::ptrdiff_t>(count_), order_.begin());
  --count_;
  queued_frames_ -= slots_[slot].frames;
  // Skipped on purpose, so the next packet follows without a gap.
  if (distance(slots_[slot].seq) >= 0) next_seq_ = static_cast<uint16_t>(slots_[slot].seq + 1);
  free_[free_count_++] = slot;
  if (count_as_discarded) ++counts_.discarded;
}

void PlayoutBuffer::release_current() {
  if (current_ == kNone) return;
  free_[free_count_++] = current_;
  current_ = kNone;
  current_frame_ = 0;
}

PlayoutBuffer::Push PlayoutBuffer::push(uint16_t seq, std::span<const uint8_t> payload, int64_t arrival_ns) {
  // Only whole frames count: with 10-byte frames, 25 bytes give two and the last 5 are ignored.
  const size_t frames = std::min(payload.size(), kMaxPayloadBytes) / frame_bytes_;
  if (frames == 0) {
    ++counts_.discarded;
    return Push::discarded;
  }
  if (state_ != State::idle) {
    const int d = distance(seq);
    if (d < -kRestartWindow || d > kRestartWindow) {
      reset();  // a new stream: what waits of the old one is gone
    } else if (d < 0) {
      if (state_ == State::playing) {
        ++counts_.late;
        return Push::late;
      }
      next_seq_ = seq;  // reordered before the first turn: it simply comes first
    } else {
      for (size_t i = 0; i < count_; ++i) {
        if (slots_[order_[i]].seq == seq) {
          ++counts_.duplicates;
          return Push::duplicate;
        }
      }
    }
  }
  if (state_ == State::idle) {
    next_seq_ = seq;
    play_start_ns_ = arrival_ns + kPlayoutDelayNs;
    state_ = State::buffering;
    starved_frames_ = 0;
  }

  const uint8_t slot = take_free_slot();
  Slot& s = slots_[slot];
  s.seq = seq;
  s.frames = static_cast<uint16_t>(frames);
  std::copy_n(payload.begin(), frames * frame_bytes_, s.bytes.begin());
  // Searching from the back means a packet arriving in order moves nothing.
  size_t pos = count_;
  while (pos > 0 && distance(slots_[order_[pos - 1]].seq) > distance(seq)) {
    order_[pos] = order_[pos - 1];
    --pos;
  }
  order_[pos] = slot;
  ++count_;
  // Must precede the trim below, which reads it through depth_ns; the trim always leaves one
  // packet waiting.
  queued_frames_ += s.frames;

  while (depth_ns() > kMaxDepthNs && count_ > 1) drop_head(true);
  return Push::queued;
}

// Needs a current packet with frames left. The returned bytes point into its slot, which is
// released only by a later pull or a reset, not on its last frame.
PlayoutBuffer::Frame PlayoutBuffer::audio_frame() {
  const Slot& s = slots_[current_];
  Frame f;
  f.kind = Frame::Kind::audio;
  f.bytes = std::span<const uint8_t>(s.bytes.data() + current_frame_ * frame_bytes_, frame_bytes_);
  ++current_frame_;
  return f;
}

PlayoutBuffer::Frame PlayoutBuffer::pull(int64_t start_ns) {
  if (state_ == State::idle) return {};
  if (state_ == State::buffering) {
    if (start_ns < play_start_ns_) return {};
    state_ = State::playing;
  }
  if (current_ != kNone && current_frame_ < slots_[current_].frames) return audio_frame();
  release_current();

  Frame lost;
  lost.kind = Frame::Kind::lost;
  if (conceal_left_ > 0) {
    --conceal_left_;
    ++counts_.concealed;
    return lost;
  }
  while (count_ > 0 && distance(slots_[order_[0]].seq) < 0) {
    ++counts_.late;  // overtaken while waiting; cannot normally happen
    drop_head(false);
  }
  if (count_ == 0) {
    // With two frames per packet, the second dry frame advances next_seq_, so that packet is late
    // if it still comes.
    ++starved_frames_;
    if (static_cast<int64_t>(starved_frames_) * frame_ns_ > kRebufferAfterNs) {
      state_ = State::idle;
      return {};
    }
    // Each packet's worth of dry frames gives that packet's turn away.
    if (starved_frames_ % frames_per_packet_ == 0) ++next_seq_;
    ++counts_.concealed;
    return lost;
  }
  starved_frames_ = 0;

  const uint8_t head = order_[0];
  const int gap = distance(slots_[head].seq);
  if (gap > 0) {
    counts_.gaps += static_cast<uint32_t>(gap);
    // Missing packets are taken to be as long as the head: a gap of 2 with 3 frames each owes 6
    // lost frames, one returned now and 5 left.
    conceal_left_ = static_cast<uint32_t>(gap) * slots_[head].frames - 1;
    next_seq_ = slots_[head].seq;
    ++counts_.concealed;
    return lost;
  }
  std::copy(order_.begin() + 1, order_.begin() + static_cast<std::ptrdiff_t>(count_), order_.begin());
  --count_;
  queued_frames_ -= slots_[head].frames;
  current_ = head;
  current_frame_ = 0;
  frames_per_packet_ = std::max<uint16_t>(1, slots_[head].frames);
  // Moves on as playback of the packet starts, so a second copy arriving now counts as late, not
  // duplicate.
  next_seq_ = static_cast<uint16_t>(slots_[head].seq + 1);
  return audio_frame();
}

}  // namespace voiced::sim
