#pragma once
// Call-progress tones and DTMF digits of the simulated DSP: one or two frequencies,
// gated by an on/off cadence, mixed into 8 kHz audio.
#include <array>
#include <cstdint>
#include <span>

namespace voiced::sim {

// A tone as the device record stores it. kind 0 continuous, 1 cadenced, 2 single burst.
// cadence_10ms holds up to four on/off pairs in units of 10 ms (ringback's 1440 ms is 144);
// the first pair with both times zero ends the list. A frequency of 0 is absent.
struct ToneShape {
  int kind = 0;
  int freq1 = 0, freq2 = 0;
  std::array<int, 8> cadence_10ms{};
};

inline constexpr int kToneContinuous = 0;
inline constexpr int kToneCadenced = 1;
inline constexpr int kToneBurst = 2;

class ToneGenerator {
 public:
  // Starts (or restarts, from the beginning of the cadence) a tone for `duration_ms`; 0 plays
  // until stop(). `amplitude` is the peak of the sum: a two-frequency tone gives each half.
  // A cadenced tone whose cadence is all zero plays continuously; a burst plays its first
  // on-time once and then ends, as does a burst without an on-time after `duration_ms`.
  void start(const ToneShape& tone, int duration_ms, int16_t amplitude = 8000);
  void stop() { active_ = false; }
  bool active() const { return active_; }
  // Adds (saturating) the next out8k.size() samples of the tone, advancing its time.
  void mix_into(std::span<int16_t> out8k);

 private:
  bool sounding(uint64_t sample) const;  // inside an on-period at this sample

  bool active_ = false;
  int freq1_ = 0, freq2_ = 0;
  double component_amplitude_ = 0;
  uint64_t elapsed_ = 0;           // samples since start
  uint64_t end_ = 0;               // sample at which the tone ends; 0 = never
  std::array<uint32_t, 8> cadence_samples_{};  // on/off pairs, 80 samples per 10 ms unit
  uint64_t cycle_samples_ = 0;     // one full cadence; 0 = always on
};

// DTMF row and column frequencies for digit codes 0-9, 10 '*', 11 '#' and 12-15 'A'-'D';
// false for any other code.
bool dtmf_frequencies(int code, int& low, int& high);

}  // namespace voiced::sim
