// The synthetic talker used for the simulated microphones and the codec checks: it must be
// repeatable and look like speech to a codec (pitch, syllables, pauses, level).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/sim/test_signals.h"
#include "signal_analysis.h"

namespace voiced::sim {
namespace {

constexpr size_t kBlock = 80;  // 10 ms

std::vector<double> block_levels(const std::vector<int16_t>& pcm) {
  std::vector<double> levels;
  for (size_t i = 0; i + kBlock <= pcm.size(); i += kBlock) levels.push_back(test::rms(std::span(pcm).subspan(i, kBlock)));
  return levels;
}

// Pitch of a stretch by normalised autocorrelation over 62..400 Hz.
double pitch_hz(std::span<const int16_t> pcm) {
  double best = -1;
  int best_lag = 0;
  for (int lag = 20; lag <= 130; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i + lag < pcm.size(); ++i) {
      xy += static_cast<double>(pcm[i]) * pcm[i + lag];
      xx += static_cast<double>(pcm[i]) * pcm[i];
      yy += static_cast<double>(pcm[i + lag]) * pcm[i + lag];
    }
    const double r = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    if (r > best) {
      best = r;
      best_lag = lag;
    }
  }
  return best_lag > 0 ? 8000.0 / best_lag : 0;
}

TEST(SpeechLike, SameSeedSameSignalOtherSeedOtherSignal) {
  const std::vector<int16_t> a = make_speech_like(3.0, 11);
  EXPECT_EQ(a.size(), 24000u);
  EXPECT_EQ(make_speech_like(3.0, 11), a);
  EXPECT_NE(make_speech_like(3.0, 12), a);
  EXPECT_TRUE(make_speech_like(0.0, 1).empty());
  EXPECT_TRUE(make_speech_like(-1.0, 1).empty());
}

TEST(SpeechLike, HasSyllablesPausesPitchAndASpeechLevel) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const std::vector<int16_t> pcm = make_speech_like(20.0, seed);
    const std::vector<double> levels = block_levels(pcm);

    size_t quiet = 0, syllables = 0;
    bool was_loud = false;
    for (double level : levels) {
      const bool loud = level > 500;
      if (level < 50) ++quiet;
      if (loud && !was_loud) ++syllables;
      was_loud = loud;
    }
    const double quiet_share = static_cast<double>(quiet) / levels.size();
    EXPECT_GT(quiet_share, 0.15);  // gaps between syllables and pauses between phrases
    EXPECT_LT(quiet_share, 0.5);
    const double rate = syllables / 20.0 / (1.0 - quiet_share);  // per second of talking
    EXPECT_GE(rate, 3.0);
    EXPECT_LE(rate, 6.0);

    // Speaking level around -20 dBFS, never clipped.
    double energy = 0;
    size_t active = 0;
    for (size_t b = 0; b < levels.size(); ++b) {
      if (levels[b] > 500) {
        energy += levels[b] * levels[b];
        ++active;
      }
    }
    const double active_dbfs = 20 * std::log10(std::sqrt(energy / active) / 32768.0);
    EXPECT_NEAR(active_dbfs, -20.0, 3.0);
    for (int16_t s : pcm) ASSERT_LT(std::abs(static_cast<int>(s)), 32000);

    // Loud 40 ms stretches are voiced with a pitch between 100 and 250 Hz.
    size_t voiced = 0, in_range = 0;
    for (size_t i = 0; i + 320 <= pcm.size(); i += 320) {
      const std::span<const int16_t> stretch(pcm.data() + i, 320);
      if (test::rms(stretch) < 2000) continue;
      ++voiced;
      const double f0 = pitch_hz(stretch);
      if (f0 >= 95 && f0 <= 260) ++in_range;
    }
    ASSERT_GT(voiced, 50u);
    EXPECT_GT(static_cast<double>(in_range) / voiced, 0.9);
  }
}

}  // namespace
}  // namespace voiced::sim
