#pragma once
// Rate conversion by two between 8 kHz and 16 kHz with a linear-phase low-pass
// (pass band to about 3.5 kHz, stop band from about 4.5 kHz). Both keep their history
// across calls, so a stream can be converted frame by frame.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace voiced::sim {

class HalfBandFilter {
 public:
  static constexpr int kTaps = 95;
  static constexpr int kDelaySamples = (kTaps - 1) / 2;  // group delay at the 16 kHz rate

  void push(float sample);
  float output() const;  // filtered value at the last pushed sample

 private:
  std::array<float, kTaps> history_{};
  int next_ = 0;
};

// 8 kHz -> 16 kHz: appends 2 * in.size() samples.
class Upsampler2x {
 public:
  void process(std::span<const int16_t> in8k, std::vector<int16_t>& out16k);

 private:
  HalfBandFilter filter_;
};

// 16 kHz -> 8 kHz: appends one sample per pair of inputs; an odd last input is kept for the next call.
class Decimator2x {
 public:
  void process(std::span<const int16_t> in16k, std::vector<int16_t>& out8k);

 private:
  HalfBandFilter filter_;
  bool odd_pending_ = false;
};

// A whole 16 kHz signal at 8 kHz, with the filter delay taken out: output sample k is the
// low-passed input at sample 2k.
std::vector<int16_t> decimate_whole(std::span<const int16_t> in16k);

}  // namespace voiced::sim
