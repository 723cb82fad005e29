// Call-progress tones and DTMF digits of the simulated DSP: frequencies, level, cadence,
// duration, mixing, and detection of every key by an independent DTMF receiver.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/sim/tone_generator.h"
#include "signal_analysis.h"

namespace voiced::sim {
namespace {

constexpr int kBlock = 80;  // 10 ms

std::vector<int16_t> render(ToneGenerator& gen, size_t samples) {
  std::vector<int16_t> out(samples, 0);
  gen.mix_into(out);
  return out;
}

// Whether each 10 ms block carries sound.
std::string on_off_pattern(const std::vector<int16_t>& pcm) {
  std::string pattern;
  for (size_t i = 0; i + kBlock <= pcm.size(); i += kBlock) {
    pattern += test::rms(std::span(pcm).subspan(i, kBlock)) > 100 ? '#' : '.';
  }
  return pattern;
}

std::string repeat(const std::string& unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

TEST(ToneGenerator, PlaysItsFrequenciesAtTheRequestedLevel) {
  struct Case {
    int freq1, freq2;
    int16_t amplitude;
  } cases[] = {
      {350, 440, 8000},   // dial
      {480, 620, 8000},   // busy
      {1000, 0, 8000},    // one frequency gets the whole amplitude
      {0, 1400, 6000},
      {697, 1209, 12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.freq1) + "+" + std::to_string(c.freq2));
    ToneGenerator gen;
    gen.start(ToneShape{kToneContinuous, c.freq1, c.freq2, {}}, 0, c.amplitude);
    const std::vector<int16_t> pcm = render(gen, 8000);
    const int components = (c.freq1 != 0) + (c.freq2 != 0);
    const double each = static_cast<double>(c.amplitude) / components;
    const double expected_power = each * each / 2;
    for (int f : {c.freq1, c.freq2}) {
      if (f == 0) continue;
      EXPECT_NEAR(test::goertzel_power(pcm, f), expected_power, expected_power * 0.01) << f << " Hz";
    }
    // Nothing else: the two components hold all the power.
    const double total = test::rms(pcm) * test::rms(pcm);
    EXPECT_NEAR(total, components * expected_power, components * expected_power * 0.01);
    EXPECT_LT(test::goertzel_power(pcm, 2500), expected_power * 1e-4);
  }
}

TEST(ToneGenerator, FollowsTheCadence) {
  struct Case {
    const char* name;
    ToneShape tone;
    std::string one_cycle;  // 10 ms per character
  } cases[] = {
      // busy: 240 ms on, 240 ms off
      {"busy", {kToneCadenced, 480, 620, {24, 24}}, repeat("#", 24) + repeat(".", 24)},
      // two pairs: 400 on, 200 off, 400 on, 2000 off
      {"double ring", {kToneCadenced, 400, 450, {40, 20, 40, 200}},
       repeat("#", 40) + repeat(".", 20) + repeat("#", 40) + repeat(".", 200)},
      // the list ends at the first empty pair
      {"ends at empty pair", {kToneCadenced, 425, 0, {10, 5, 0, 0, 30, 30}}, repeat("#", 10) + repeat(".", 5)},
      // a cadenced tone without a cadence plays continuously
      {"no cadence", {kToneCadenced, 425, 0, {}}, "#"},
      {"continuous ignores cadence", {kToneContinuous, 425, 0, {24, 24}}, "#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToneGenerator gen;
    gen.start(c.tone, 0);
    const size_t cycles = 3;
    const size_t blocks = c.one_cycle.size() * cycles;
    // Rendered in uneven pieces, as the engine's frames need not line up with the cadence.
    std::vector<int16_t> pcm(blocks * kBlock, 0);
    for (size_t at = 0; at < pcm.size(); at += 37) {
      gen.mix_into(std::span(pcm).subspan(at, std::min<size_t>(37, pcm.size() - at)));
    }
    EXPECT_EQ(on_off_pattern(pcm), repeat(c.one_cycle, cycles));
    EXPECT_TRUE(gen.active());
  }
}

TEST(ToneGenerator, EndsAfterItsDurationOrBurst) {
  struct Case {
    const char* name;
    ToneShape tone;
    int duration_ms;
    size_t sounding_samples;  // then nothing
  } cases[] = {
      {"timed continuous", {kToneContinuous, 440, 0, {}}, 500, 4000},
      {"timed cadence cuts an on-period", {kToneCadenced, 480, 620, {24, 24}}, 600, 4800},
      {"burst plays its on-time once", {kToneBurst, 1400, 0, {10, 50}}, 0, 800},
      {"burst cut by a shorter duration", {kToneBurst, 1400, 0, {10, 50}}, 50, 400},
      {"burst without on-time lasts its duration", {kToneBurst, 1400, 0, {}}, 300, 2400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToneGenerator gen;
    gen.start(c.tone, c.duration_ms);
    const std::vector<int16_t> pcm = render(gen, 16000);
    size_t last_sound = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
      if (pcm[i] != 0) last_sound = i;
    }
    // The last non-zero sample sits within the final millisecond of the tone (a sine has zeros).
    EXPECT_LT(last_sound, c.sounding_samples);
    EXPECT_GE(last_sound + 8, c.sounding_samples);
    EXPECT_FALSE(gen.active());
  }
}

TEST(ToneGenerator, UntimedToneRunsUntilStoppedAndRestartsFromTheTop) {
  ToneGenerator gen;
  EXPECT_FALSE(gen.active());
  const ToneShape busy{kToneCadenced, 480, 620, {24, 24}};
  gen.start(busy, 0);
  render(gen, 10 * 8000);
  EXPECT_TRUE(gen.active());

  // Restart in the middle of an off-period: the cadence begins again with a full on-period.
  render(gen, 300 * 8);  // 300 ms: now 60 ms into an off-period
  gen.start(busy, 0);
  EXPECT_EQ(on_off_pattern(render(gen, 480 * 8)), repeat("#", 24) + repeat(".", 24));

  gen.stop();
  EXPECT_FALSE(gen.active());
  EXPECT_EQ(test::rms(render(gen, 800)), 0.0);
}

TEST(ToneGenerator, MixesIntoExistingAudioWithoutWrapping) {
  ToneGenerator gen;
  gen.start(ToneShape{kToneContinuous, 1000, 0, {}}, 0, 8000);
  std::vector<int16_t> pcm(800, 30000);
  gen.mix_into(pcm);
  int16_t lowest = 32767;
  int16_t highest = -32768;
  for (int16_t s : pcm) {
    lowest = std::min(lowest, s);
    highest = std::max(highest, s);
  }
  EXPECT_EQ(highest, 32767);          // clipped at the top, not wrapped to negative
  EXPECT_NEAR(lowest, 22000, 10);     // the trough adds to what was there
}

TEST(Dtmf, EveryKeyIsRecognisedByAnIndependentReceiver) {
  const std::string keys = "0123456789*#ABCD";  // digit codes 0..15
  for (int code = 0; code < static_cast<int>(keys.size()); ++code) {
    SCOPED_TRACE(code);
    int low = 0, high = 0;
    ASSERT_TRUE(dtmf_frequencies(code, low, high));
    EXPECT_LT(low, 1000);
    EXPECT_GT(high, 1200);
    ToneGenerator gen;
    gen.start(ToneShape{kToneContinuous, low, high, {}}, 100);
    std::vector<int16_t> pcm(2400, 0);  // 100 ms digit, 200 ms quiet
    gen.mix_into(pcm);
    EXPECT_EQ(test::detect_dtmf(pcm), keys.substr(static_cast<size_t>(code), 1));
  }
  for (int code : {-1, 16, 100}) {
    int low = 0, high = 0;
    EXPECT_FALSE(dtmf_frequencies(code, low, high)) << code;
  }
}

TEST(Dtmf, ASequenceOfDigitsIsReadBackInOrder) {
  const std::vector<int> codes = {1, 2, 3, 11, 0, 10};
  std::vector<int16_t> pcm;
  for (int code : codes) {
    int low = 0, high = 0;
    ASSERT_TRUE(dtmf_frequencies(code, low, high));
    ToneGenerator gen;
    gen.start(ToneShape{kToneContinuous, low, high, {}}, 120);
    std::vector<int16_t> digit(1600, 0);  // 120 ms on, 80 ms gap
    gen.mix_into(digit);
    pcm.insert(pcm.end(), digit.begin(), digit.end());
  }
  EXPECT_EQ(test::detect_dtmf(pcm), "123#0*");
}

}  // namespace
}  // namespace voiced::sim
