#include "platform/sim/frame_concealer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace voiced::sim {
namespace {

constexpr int kHoldSamples = 80;    // 10 ms at full level
constexpr int kFadeSamples = 400;   // then silent 50 ms later

int16_t saturate(float v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }

}  // namespace

void FrameConcealer::remember(std::span<const int16_t> pcm8k) {
  if (pcm8k.size() >= history_.size()) {
    std::copy(pcm8k.end() - kHistory, pcm8k.end(), history_.begin());
    return;
  }
  const auto n = static_cast<std::ptrdiff_t>(pcm8k.size());
  std::copy(history_.begin() + n, history_.end(), history_.begin());
  std::copy(pcm8k.begin(), pcm8k.end(), history_.end() - n);
}

float FrameConcealer::gain() const {
  if (missing_ <= kHoldSamples) return 1.0f;
  return std::max(0.0f, 1.0f - static_cast<float>(missing_ - kHoldSamples) / kFadeSamples);
}

// Finds the pitch period of the recent audio (smallest average difference between the last
// kMatchSpan samples and the same span one period earlier) and keeps its last period, its
// final quarter blended with the period before so repeats join smoothly.
void FrameConcealer::prepare_repeat() {
  const int16_t* end = history_.data() + kHistory;
  long best_score = std::numeric_limits<long>::max();
  int best = kMinPeriod;
  for (int p = kMinPeriod; p <= kMaxPeriod; ++p) {
    long score = 0;
    for (int j = 1; j <= kMatchSpan; ++j) score += std::abs(end[-j] - end[-j - p]);
    if (score < best_score) {
      best_score = score;
      best = p;
    }
  }
  period_length_ = best;
  const int overlap = best / 4;
  for (int i = 0; i < best; ++i) {
    const float current = end[-best + i];
    const int into_overlap = i - (best - overlap);
    if (into_overlap < 0) {
      period_[i] = current;
    } else {
      // Towards the period's end fade into the sample one period earlier than its successor.
      const float w = static_cast<float>(into_overlap + 1) / (overlap + 1);
      period_[i] = current * (1 - w) + static_cast<float>(end[-2 * best + i]) * w;
    }
  }
  period_pos_ = 0;
}

float FrameConcealer::next_synthetic() {
  const float v = period_[period_pos_];
  period_pos_ = period_pos_ + 1 == period_length_ ? 0 : period_pos_ + 1;
  return v;
}

void FrameConcealer::fill(std::span<int16_t> pcm8k) {
  if (pcm8k.empty()) return;
  if (missing_ == 0) prepare_repeat();
  for (int16_t& s : pcm8k) {
    s = saturate(next_synthetic() * gain());
    if (missing_ < kHoldSamples + kFadeSamples) ++missing_;
  }
  remember(pcm8k);
}

void FrameConcealer::received(std::span<int16_t> pcm8k) {
  if (missing_ > 0 && !pcm8k.empty()) {
    const size_t overlap = std::min(static_cast<size_t>(period_length_ / 4), pcm8k.size());
    const float level = gain();
    for (size_t i = 0; i < overlap; ++i) {
      const float w = static_cast<float>(i + 1) / static_cast<float>(overlap + 1);
      pcm8k[i] = saturate(pcm8k[i] * w + next_synthetic() * level * (1 - w));
    }
    missing_ = 0;
  }
  remember(pcm8k);
}

}  // namespace voiced::sim
