/*
 * Measures blocks of 16-bit PCM. The two alignment searches share one path: for each candidate lag
 * they cut the facing parts out of both signals, skip the lag when too little is left, gather the
 * energies in one pass and keep the best score. Level, single-tone power and DTMF detection each
 * stand alone. Nothing is kept between calls, and the spans are only read.
 */
#include "analysis/signal_analysis.h"

#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

namespace voiced::analysis {
namespace {

// Both spans have the same length, so sums() can index them with one counter. They view the
// caller's samples and own nothing.
struct Overlap {
  std::span<const int16_t> ref;
  std::span<const int16_t> deg;
};

// The parts of the two signals that face each other when degraded is `lag` samples late.
Overlap overlap(std::span<const int16_t> reference, std::span<const int16_t> degraded, int lag) {
  // For two signals of 100 samples, lag 3 pairs reference[0..96] with degraded[3..99], and lag -3
  // swaps the roles. Clamping the start to the size gives an empty overlap, not an underflowing
  // subtraction, when the lag exceeds the signal.
  size_t ref_from = 0;
  size_t deg_from = 0;
  if (lag >= 0) {
    deg_from = std::min(static_cast<size_t>(lag), degraded.size());
  } else {
    ref_from = std::min(static_cast<size_t>(-lag), reference.size());
  }
  const size_t n = std::min(reference.size() - ref_from, degraded.size() - deg_from);
  return {reference.subspan(ref_from, n), degraded.subspan(deg_from, n)};
}

bool long_enough(const Overlap& o, std::span<const int16_t> reference, std::span<const int16_t> degraded) {
  return 2 * o.ref.size() >= std::min(reference.size(), degraded.size());
}

struct Sums {
  double rr = 0, dd = 0, rd = 0;
};

Sums sums(const Overlap& o) {
  Sums s;
  for (size_t i = 0; i < o.ref.size(); ++i) {
    const double r = o.ref[i];
    const double d = o.deg[i];
    s.rr += r * r;
    s.dd += d * d;
    s.rd += r * d;
  }
  return s;
}

}  // namespace

double rms(std::span<const int16_t> pcm) {
  if (pcm.empty()) return 0;
  double sum = 0;
  for (int16_t s : pcm) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(pcm.size()));
}

double goertzel_power(std::span<const int16_t> pcm, double freq_hz, int sample_rate) {
  if (pcm.empty()) return 0;
  const double w = 2.0 * std::numbers::pi * freq_hz / sample_rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t x : pcm) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Squared magnitude of the DFT at w, from the last two states alone. A whole-period sine of
  // amplitude 1000 over n samples gives (1000 * n / 2)^2, which the scaling below turns into
  // 500000.
  const double magnitude_sq = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  const double n = static_cast<double>(pcm.size());
  return 2.0 * magnitude_sq / (n * n);
}

Alignment aligned_snr_db(std::span<const int16_t> reference, std::span<const int16_t> degraded, int max_lag) {
  Alignment best;
  best.value = -std::numeric_limits<double>::infinity();
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    const Overlap o = overlap(reference, degraded, lag);
    if (!long_enough(o, reference, degraded)) continue;
    const Sums s = sums(o);
    if (s.rr <= 0) continue;
    // The least-squares gain; the residual energy is then rr - rd^2 / dd.
    const double gain = s.dd > 0 ? s.rd / s.dd : 0.0;
    // The floor keeps the logarithm finite when the match is exact, where the residual is 0 or
    // rounds to just below it.
    const double noise = std::max(s.rr - gain * s.rd, 1e-9);
    const double snr = 10.0 * std::log10(s.rr / noise);
    if (snr > best.value) best = {snr, lag, gain};
  }
  return best;
}

Alignment cross_correlation(std::span<const int16_t> reference, std::span<const int16_t> degraded, int max_lag) {
  Alignment best;
  best.value = -std::numeric_limits<double>::infinity();
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    const Overlap o = overlap(reference, degraded, lag);
    if (!long_enough(o, reference, degraded)) continue;
    const Sums s = sums(o);
    if (s.rr <= 0 || s.dd <= 0) continue;
    const double r = s.rd / std::sqrt(s.rr * s.dd);
    if (r > best.value) best = {r, lag, 1.0};
  }
  // No lag qualified: report 0 at lag 0. aligned_snr_db leaves minus infinity in that case.
  if (!std::isfinite(best.value)) best.value = 0;
  return best;
}

std::string detect_dtmf(std::span<const int16_t> pcm8k) {
  struct Free {
    void operator()(dtmf_rx_state_t* s) const { dtmf_rx_free(s); }
  };
  std::string digits;
  // With no callback given, the receiver queues its digits for dtmf_rx_get, which the loop drains
  // after each block.
  const std::unique_ptr<dtmf_rx_state_t, Free> rx(dtmf_rx_init(nullptr, nullptr, nullptr));
  if (!rx) return digits;
  // Fed in 10 ms blocks, as a DSP would see the audio.
  for (size_t at = 0; at < pcm8k.size(); at += 80) {
    const size_t n = std::min<size_t>(80, pcm8k.size() - at);
    dtmf_rx(rx.get(), pcm8k.data() + at, static_cast<int>(n));
    char buf[MAX_DTMF_DIGITS + 1] = {};
    const size_t got = dtmf_rx_get(rx.get(), buf, MAX_DTMF_DIGITS);
    digits.append(buf, got);
  }
  return digits;
}

}  // namespace voiced::analysis
