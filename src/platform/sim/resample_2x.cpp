#include "platform/sim/resample_2x.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace voiced::sim {
namespace {

using Coefficients = std::array<float, HalfBandFilter::kTaps>;

// Blackman-windowed sinc with its cut-off at a quarter of the 16 kHz rate, unity gain at DC.
Coefficients design_half_band() {
  Coefficients h{};
  constexpr int kCentre = HalfBandFilter::kDelaySamples;
  constexpr double kPi = std::numbers::pi;
  double sum = 0;
  for (int n = 0; n < HalfBandFilter::kTaps; ++n) {
    const int k = n - kCentre;
    const double sinc = k == 0 ? 0.5 : std::sin(kPi * k / 2.0) / (kPi * k);
    const double phase = 2.0 * kPi * n / (HalfBandFilter::kTaps - 1);
    const double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
    h[n] = static_cast<float>(sinc * window);
    sum += h[n];
  }
  for (float& c : h) c = static_cast<float>(c / sum);
  return h;
}

const Coefficients& coefficients() {
  static const Coefficients h = design_half_band();
  return h;
}

int16_t to_sample(float v) {
  return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

}  // namespace

void HalfBandFilter::push(float sample) {
  history_[next_] = sample;
  next_ = (next_ + 1) % kTaps;
}

float HalfBandFilter::output() const {
  // history_[next_] is the oldest sample; the filter is symmetric, so the order of
  // coefficients against samples does not matter.
  const Coefficients& h = coefficients();
  float acc = 0;
  int idx = next_;
  for (int n = 0; n < kTaps; ++n) {
    acc += h[n] * history_[idx];
    idx = idx + 1 == kTaps ? 0 : idx + 1;
  }
  return acc;
}

void Upsampler2x::process(std::span<const int16_t> in8k, std::vector<int16_t>& out16k) {
  out16k.reserve(out16k.size() + 2 * in8k.size());
  for (int16_t x : in8k) {
    // Zero stuffing halves the level; the factor two restores it.
    filter_.push(2.0f * x);
    out16k.push_back(to_sample(filter_.output()));
    filter_.push(0.0f);
    out16k.push_back(to_sample(filter_.output()));
  }
}

void Decimator2x::process(std::span<const int16_t> in16k, std::vector<int16_t>& out8k) {
  for (int16_t x : in16k) {
    filter_.push(x);
    if (odd_pending_) out8k.push_back(to_sample(filter_.output()));
    odd_pending_ = !odd_pending_;
  }
}

std::vector<int16_t> decimate_whole(std::span<const int16_t> in16k) {
  // The k-th output of a Decimator2x is the filter centred on input 2k + 1 - kDelaySamples;
  // kDelaySamples is odd, so dropping the first (kDelaySamples - 1) / 2 outputs centres
  // output k on input 2k. Zeros after the end push the last samples through the filter.
  static_assert(HalfBandFilter::kDelaySamples % 2 == 1);
  constexpr size_t kSkip = (HalfBandFilter::kDelaySamples - 1) / 2;
  Decimator2x decimator;
  std::vector<int16_t> out;
  out.reserve(in16k.size() / 2 + kSkip + HalfBandFilter::kTaps);
  decimator.process(in16k, out);
  const std::vector<int16_t> tail(HalfBandFilter::kDelaySamples + 1, 0);
  decimator.process(tail, out);
  const size_t wanted = in16k.size() / 2;
  if (out.size() < kSkip + wanted) return {};
  return std::vector<int16_t>(out.begin() + kSkip, out.begin() + static_cast<std::ptrdiff_t>(kSkip + wanted));
}

}  // namespace voiced::sim
