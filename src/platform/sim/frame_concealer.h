#pragma once
// Packet-loss concealment for codecs without their own: the last pitch period of the good
// audio is repeated, held for 10 ms and faded out by 60 ms, and blended into the next good
// frame. (Our own code: spandsp's concealer of this Debian release writes past short blocks.)
#include <array>
#include <cstdint>
#include <span>

namespace voiced::sim {

class FrameConcealer {
 public:
  // A good block as it is played; after a concealed stretch its start is blended with the
  // stand-in so the join does not click.
  void received(std::span<int16_t> pcm8k);
  // Fills `pcm8k` with a stand-in for lost audio.
  void fill(std::span<int16_t> pcm8k);

 private:
  static constexpr int kMinPeriod = 32;    // 250 Hz
  static constexpr int kMaxPeriod = 160;   // 50 Hz
  static constexpr int kMatchSpan = 160;   // samples compared when looking for the period
  static constexpr int kHistory = kMatchSpan + kMaxPeriod;

  void remember(std::span<const int16_t> pcm8k);
  void prepare_repeat();
  float next_synthetic();  // next repeated sample at full level
  float gain() const;      // level of the stand-in `missing_` samples into the loss

  std::array<int16_t, kHistory> history_{};  // the most recent audio, oldest first
  std::array<float, kMaxPeriod> period_{};   // one period of the stand-in, ends blended
  int period_length_ = kMinPeriod;
  int period_pos_ = 0;
  int missing_ = 0;  // samples concealed since the last good one
};

}  // namespace voiced::sim
