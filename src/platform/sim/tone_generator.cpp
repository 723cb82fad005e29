/*
 * Synthesises tones of one or two frequencies and adds them to existing audio. start() turns
 * milliseconds and 10 ms units into sample counts; mix_into() then advances one running counter
 * that drives the sine phase, the on/off gate and the end of the tone alike, so a tone continues
 * seamlessly across blocks of any length. A separate table lookup gives the frequency pair of a
 * DTMF code.
 */
#include "platform/sim/tone_generator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace voiced::sim {
namespace {

constexpr int kSampleRate = 8000;
constexpr int kSamplesPer10Ms = 80;

// Frequencies from half the sample rate up would alias, so start() treats them as absent.
bool audible(int freq) { return freq > 0 && freq < kSampleRate / 2; }

// sin(2 pi f n / 8000): exact for integral frequencies, whose period divides one second.
double oscillator(int freq, uint64_t n) {
  // Reducing n first keeps the product small however long the tone runs. For 1000 Hz at n = 8002
  // the step is 1000 * 2 = 2000, a quarter turn.
  const uint64_t step = (static_cast<uint64_t>(freq) * (n % kSampleRate)) % kSampleRate;
  return std::sin(2.0 * std::numbers::pi * static_cast<double>(step) / kSampleRate);
}

}  // namespace

void ToneGenerator::start(const ToneShape& tone, int duration_ms, int16_t amplitude) {
  freq1_ = audible(tone.freq1) ? tone.freq1 : 0;
  freq2_ = audible(tone.freq2) ? tone.freq2 : 0;
  const int components = (freq1_ != 0) + (freq2_ != 0);
  component_amplitude_ = components > 0 ? static_cast<double>(amplitude) / components : 0.0;
  elapsed_ = 0;
  end_ = duration_ms > 0 ? static_cast<uint64_t>(duration_ms) * kSampleRate / 1000 : 0;
  cadence_samples_.fill(0);
  cycle_samples_ = 0;

  if (tone.kind == kToneBurst && tone.cadence_10ms[0] > 0) {
    // An on-time of 20 units is 1600 samples, or 200 ms; a shorter requested duration still wins.
    const uint64_t burst = static_cast<uint64_t>(tone.cadence_10ms[0]) * kSamplesPer10Ms;
    end_ = end_ == 0 ? burst : std::min(end_, burst);
  } else if (tone.kind == kToneCadenced) {
    for (size_t i = 0; i + 1 < tone.cadence_10ms.size(); i += 2) {
      const int on = std::max(tone.cadence_10ms[i], 0);
      const int off = std::max(tone.cadence_10ms[i + 1], 0);
      if (on == 0 && off == 0) break;
      cadence_samples_[i] = static_cast<uint32_t>(on * kSamplesPer10Ms);
      cadence_samples_[i + 1] = static_cast<uint32_t>(off * kSamplesPer10Ms);
      cycle_samples_ += cadence_samples_[i] + cadence_samples_[i + 1];
    }
  }
  active_ = true;
}

bool ToneGenerator::sounding(uint64_t sample) const {
  if (cycle_samples_ == 0) return true;
  // With 8000 samples on and 16000 off, sample 30000 falls at position 6000 of the cycle and
  // sounds; sample 34000 falls at 10000 and is silent.
  uint64_t pos = sample % cycle_samples_;
  for (size_t i = 0; i + 1 < cadence_samples_.size(); i += 2) {
    if (pos < cadence_samples_[i]) return true;
    pos -= cadence_samples_[i];
    if (pos < cadence_samples_[i + 1]) return false;
    pos -= cadence_samples_[i + 1];
  }
  return false;
}

void ToneGenerator::mix_into(std::span<int16_t> out8k) {
  for (int16_t& out : out8k) {
    if (!active_) return;
    if (end_ != 0 && elapsed_ >= end_) {
      active_ = false;
      return;
    }
    if (sounding(elapsed_)) {
      double v = 0;
      if (freq1_ != 0) v += oscillator(freq1_, elapsed_);
      if (freq2_ != 0) v += oscillator(freq2_, elapsed_);
      const long sum = out + std::lround(v * component_amplitude_);
      out = static_cast<int16_t>(std::clamp(sum, -32768L, 32767L));
    }
    // Time also advances through the off-periods, otherwise the cadence would never leave them.
    ++elapsed_;
  }
  // Checked again after the block so that active() turns false with the last sample, not one call
  // later.
  if (active_ && end_ != 0 && elapsed_ >= end_) active_ = false;
}

bool dtmf_frequencies(int code, int& low, int& high) {
  static constexpr std::array<int, 4> kRows = {697, 770, 852, 941};
  static constexpr std::array<int, 4> kColumns = {1209, 1336, 1477, 1633};
  // Keypad position (row, column) of each digit code.
  static constexpr std::array<std::array<int, 2>, 16> kKeys = {{
      {3, 1},                                      // 0
      {0, 0}, {0, 1}, {0, 2},                      // 1 2 3
      {1, 0}, {1, 1}, {1, 2},                      // 4 5 6
      {2, 0}, {2, 1}, {2, 2},                      // 7 8 9
      {3, 0}, {3, 2},                              // * #
      {0, 3}, {1, 3}, {2, 3}, {3, 3},              // A B C D
  }};
  // A refused code leaves low and high untouched. Code 5 is row 1, column 1: 770 and 1336 Hz.
  if (code < 0 || code >= static_cast<int>(kKeys.size())) return false;
  low = kRows[kKeys[code][0]];
  high = kColumns[kKeys[code][1]];
  return true;
}

}  // namespace voiced::sim
