#include "platform/sim/test_signals.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>

namespace voiced::sim {
namespace {

constexpr double kRate = 8000.0;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kTopHarmonicHz = 3700.0;   // harmonics fade out towards the telephone band edge
constexpr double kHarmonicTaperHz = 400.0;
constexpr int kBlockSamples = 40;            // harmonic amplitudes are refreshed every 5 ms
constexpr double kTargetRms = 3300.0;        // about -20 dBFS while speaking
constexpr double kPeakLimit = 29000.0;

struct Vowel {
  std::array<double, 3> formant_hz;
  std::array<double, 3> bandwidth_hz;
};
constexpr std::array<Vowel, 7> kVowels = {{
    {{730, 1090, 2440}, {90, 110, 160}},  // a
    {{270, 2290, 3010}, {60, 100, 170}},  // i
    {{300, 870, 2240}, {60, 90, 150}},    // u
    {{530, 1840, 2480}, {70, 100, 160}},  // e
    {{570, 840, 2410}, {80, 90, 160}},    // o
    {{660, 1720, 2410}, {80, 100, 160}},  // ae
    {{490, 1350, 1690}, {70, 100, 140}},  // er
}};

// Seeded generator with our own mapping to doubles, so every platform gives the same numbers.
class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  double uniform(double lo, double hi) { return lo + (hi - lo) * (engine_() / 4294967296.0); }
  int index(int count) { return static_cast<int>(engine_() % static_cast<uint32_t>(count)); }

 private:
  std::mt19937 engine_;
};

// Gain of a vowel's formant resonances at frequency f, 1 at DC, times a falling source tilt.
double spectral_gain(const Vowel& v, double f, int harmonic) {
  double g = 1.0 / harmonic;
  for (size_t i = 0; i < v.formant_hz.size(); ++i) {
    const double r = f / v.formant_hz[i];
    const double damping = f * v.bandwidth_hz[i] / (v.formant_hz[i] * v.formant_hz[i]);
    g /= std::sqrt((1 - r * r) * (1 - r * r) + damping * damping);
  }
  return g;
}

struct Syllable {
  size_t start = 0;          // sample index of the voiced part
  size_t length = 0;         // samples
  size_t onset_length = 0;   // noisy onset just before `start`
  double pitch_from = 0, pitch_to = 0;
  double level = 1.0;
  int vowel = 0;
};

std::vector<Syllable> plan(size_t total, Random& rnd) {
  std::vector<Syllable> out;
  size_t t = static_cast<size_t>(0.15 * kRate);
  int left_in_phrase = 3 + rnd.index(5);
  double phrase_pitch = rnd.uniform(150, 210);
  while (true) {
    Syllable s;
    s.onset_length = static_cast<size_t>(rnd.uniform(0.010, 0.035) * kRate);
    s.start = t + s.onset_length;
    s.length = static_cast<size_t>(rnd.uniform(0.12, 0.24) * kRate);
    if (s.start + s.length >= total) break;
    // Intonation: pitch declines over a phrase; each syllable glides around the phrase line.
    s.pitch_from = std::clamp(phrase_pitch * rnd.uniform(0.92, 1.12), 100.0, 250.0);
    phrase_pitch = std::max(110.0, phrase_pitch * rnd.uniform(0.88, 0.97));
    s.pitch_to = std::clamp(phrase_pitch * rnd.uniform(0.9, 1.05), 100.0, 250.0);
    s.level = rnd.uniform(0.55, 1.0);
    s.vowel = rnd.index(static_cast<int>(kVowels.size()));
    out.push_back(s);
    t = s.start + s.length + static_cast<size_t>(rnd.uniform(0.03, 0.09) * kRate);
    if (--left_in_phrase == 0) {
      t += static_cast<size_t>(rnd.uniform(0.2, 0.45) * kRate);
      left_in_phrase = 3 + rnd.index(5);
      phrase_pitch = rnd.uniform(150, 210);
    }
  }
  return out;
}

// Rises over 30 ms, falls over the last 60 ms, with a slight swell in between.
double envelope(size_t i, size_t length) {
  const double attack = 0.030 * kRate;
  const double release = 0.060 * kRate;
  const double x = static_cast<double>(i);
  double e = 1.0;
  if (x < attack) e = 0.5 - 0.5 * std::cos(std::numbers::pi * x / attack);
  const double from_end = static_cast<double>(length) - x;
  if (from_end < release) e *= 0.5 - 0.5 * std::cos(std::numbers::pi * std::max(from_end, 0.0) / release);
  return e * (0.85 + 0.15 * std::sin(std::numbers::pi * x / static_cast<double>(length)));
}

void render_voiced(const Syllable& s, std::vector<double>& out) {
  const Vowel& vowel = kVowels[s.vowel];
  double phase = 0;
  std::vector<double> amplitude;
  for (size_t i = 0; i < s.length; ++i) {
    const double progress = static_cast<double>(i) / static_cast<double>(s.length);
    // A little vibrato keeps the glide from sounding synthetic.
    const double f0 = (s.pitch_from + (s.pitch_to - s.pitch_from) * progress) *
                      (1.0 + 0.01 * std::sin(kTwoPi * 5.5 * static_cast<double>(i) / kRate));
    if (i % kBlockSamples == 0) {
      amplitude.clear();
      for (int k = 1; k * f0 < kTopHarmonicHz; ++k) {
        const double f = k * f0;
        const double taper = std::clamp((kTopHarmonicHz - f) / kHarmonicTaperHz, 0.0, 1.0);
        amplitude.push_back(spectral_gain(vowel, f, k) * taper);
      }
    }
    phase = std::fmod(phase + kTwoPi * f0 / kRate, kTwoPi);
    double v = 0;
    for (size_t k = 0; k < amplitude.size(); ++k) v += amplitude[k] * std::sin(static_cast<double>(k + 1) * phase);
    out[s.start + i] += v * s.level * envelope(i, s.length);
  }
}

// A short burst of high-passed noise, like the consonant before a vowel.
void render_onset(const Syllable& s, Random& rnd, double voiced_scale, std::vector<double>& out) {
  double previous = 0;
  const size_t from = s.start - s.onset_length;
  for (size_t i = 0; i < s.onset_length; ++i) {
    const double white = rnd.uniform(-1.0, 1.0);
    const double high = white - 0.7 * previous;
    previous = white;
    const double shape = std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(s.onset_length));
    out[from + i] += 0.12 * voiced_scale * s.level * high * shape;
  }
}

}  // namespace

std::vector<int16_t> make_speech_like(double seconds, uint32_t seed) {
  if (!(seconds > 0)) return {};
  const auto total = static_cast<size_t>(seconds * kRate);
  Random rnd(seed);
  std::vector<double> signal(total, 0.0);
  const std::vector<Syllable> syllables = plan(total, rnd);
  for (const Syllable& s : syllables) render_voiced(s, signal);

  // Level the voiced parts to the target, then add the onsets at a level relative to them.
  double energy = 0;
  size_t active = 0;
  for (const Syllable& s : syllables) {
    for (size_t i = 0; i < s.length; ++i) energy += signal[s.start + i] * signal[s.start + i];
    active += s.length;
  }
  const double rms = active > 0 ? std::sqrt(energy / static_cast<double>(active)) : 0.0;
  double scale = rms > 0 ? kTargetRms / rms : 0.0;
  for (const Syllable& s : syllables) render_onset(s, rnd, rms, signal);
  double peak = 0;
  for (double v : signal) peak = std::max(peak, std::abs(v));
  if (peak * scale > kPeakLimit) scale = kPeakLimit / peak;

  std::vector<int16_t> out(total);
  for (size_t i = 0; i < total; ++i) out[i] = static_cast<int16_t>(std::lround(signal[i] * scale));
  return out;
}

}  // namespace voiced::sim
