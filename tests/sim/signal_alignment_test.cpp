// The alignment searches the audio tests stand on: a wrong lag or a flattering score makes every
// "heard on the far side" check pass or fail for the wrong reason.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "signal_analysis.h"

namespace voiced::test {
namespace {

std::vector<int16_t> noise(size_t n, unsigned seed) {
  std::mt19937 rnd(seed);
  std::uniform_int_distribution<int> level(-3000, 3000);
  std::vector<int16_t> out(n);
  for (auto& s : out) s = static_cast<int16_t>(level(rnd));
  return out;
}

TEST(SignalAlignment, FindsTheDelayOfACopyInsideALongerSignal) {
  const auto reference = noise(20000, 1);
  const std::vector<int16_t> piece(reference.begin() + 7000, reference.begin() + 9000);
  // reference[7000 + n] is piece[n]: the piece is 7000 samples early.
  const Alignment c = cross_correlation(piece, reference, 20000);
  EXPECT_EQ(c.lag, 7000);
  EXPECT_GT(c.value, 0.999);
  const Alignment s = aligned_snr_db(piece, reference, 20000);
  EXPECT_EQ(s.lag, 7000);
  EXPECT_GT(s.value, 60);
}

// Two unrelated signals: at the far ends of a wide search only a handful of samples face each
// other, which a normalised score fits perfectly. Those lags must not count.
TEST(SignalAlignment, UnrelatedSignalsScoreLowEvenWithTheWidestSearch) {
  const auto a = noise(8000, 2), b = noise(80000, 3);
  EXPECT_LT(cross_correlation(a, b, 80000).value, 0.2);
  EXPECT_LT(aligned_snr_db(a, b, 80000).value, 3);
}

}  // namespace
}  // namespace voiced::test
