#pragma once
// Measurements on 8 kHz audio: levels, tone power, alignment, distortion and DTMF detection.
// Shared by voicectl's call report and the tests.
#include <cstdint>
#include <span>
#include <string>

namespace voiced::analysis {

constexpr int kSampleRate = 8000;

// Root mean square of the samples; 0 for none.
double rms(std::span<const int16_t> pcm);

// Mean-square power of the component at `freq_hz` (Goertzel): a sine of amplitude A over a
// whole number of periods gives A*A/2, comparable with rms()^2.
double goertzel_power(std::span<const int16_t> pcm, double freq_hz, int sample_rate = kSampleRate);

// Lag convention for both searches: degraded[n + lag] lines up with reference[n], so a positive
// lag means the degraded signal is late. Only the overlap of the two at that lag is compared, and
// only lags where it covers at least half the shorter signal count: a few samples facing each
// other fit perfectly and would otherwise win.
struct Alignment {
  double value = 0;  // the SNR in dB or the correlation coefficient
  int lag = 0;
  double gain = 1;   // factor applied to the degraded signal (SNR only)
};

// Signal-to-noise ratio of `degraded` against `reference` at the lag in [-max_lag, max_lag]
// and the gain that make it best.
Alignment aligned_snr_db(std::span<const int16_t> reference, std::span<const int16_t> degraded, int max_lag);

// Peak of the normalised cross-correlation over lags in [-max_lag, max_lag].
Alignment cross_correlation(std::span<const int16_t> reference, std::span<const int16_t> degraded, int max_lag);

// Digits found by spandsp's DTMF receiver in the audio, in order ("0"-"9", "*", "#", "A"-"D").
std::string detect_dtmf(std::span<const int16_t> pcm8k);

}  // namespace voiced::analysis
