#include "media/pcm_convert.h"

#include <mad.h>

#include <algorithm>
#include <cstring>

namespace voiced {
namespace {

constexpr int32_t kFracMask = kQ28One - 1;
// G.711's bias of 33 on the 14-bit linear scale, in Q28 (14-bit value << 15).
constexpr uint32_t kMulawBias = 0x108000;

int32_t int_part(int32_t x) { return x >> 28; }
int32_t frac_part(int32_t x) { return x & kFracMask; }

// a + (b - a) * t, t in [0, 1.0): the difference and product are taken in 64 bits, since two
// decoded samples may lie up to 16.0 apart; the result lies between a and b.
int32_t interpolate(int32_t a, int32_t b, int32_t t) {
  const int64_t diff = int64_t{b} - a;
  return static_cast<int32_t>(a + ((diff * t) >> 28));
}

// Moves the output position on by one ratio and snaps it to a whole sample when it lies within
// 0x80 of one, so rounding in the ratio does not make an exact rate drift.
void advance(int32_t& step, int32_t ratio) {
  step += ratio;
  const int32_t t = step + 0x80;
  if ((t & 0x0FFFFF00) == 0) step = t & ~kFracMask;
}

int32_t limit(int64_t sample) {
  return static_cast<int32_t>(std::clamp<int64_t>(sample, kQ28Min, kQ28Max));
}

uint8_t encode(int32_t sample) {
  uint32_t magnitude;
  uint8_t mask;
  if (sample < 0) {
    magnitude = kMulawBias - static_cast<uint32_t>(sample);
    mask = 0x7F;
  } else {
    magnitude = static_cast<uint32_t>(sample) + kMulawBias;
    mask = 0xFF;
  }
  if (magnitude > static_cast<uint32_t>(kQ28Max)) return static_cast<uint8_t>(0x7F ^ mask);
  // The bias puts bit 20 or a higher one in every magnitude: segment 0 is bit 20.
  int segment = 7;
  while (segment > 0 && !(magnitude & (1u << (segment + 20)))) --segment;
  const uint32_t mantissa = (magnitude >> (segment + 16)) & 0x0F;
  return static_cast<uint8_t>(((static_cast<uint32_t>(segment) << 4) | mantissa) ^ mask);
}

}  // namespace

int mono_filter(mad_frame& frame) {
  mad_header& header = frame.header;
  if (header.mode == MAD_MODE_SINGLE_CHANNEL) return 0;
  int rows;
  if (header.layer == MAD_LAYER_I) {
    rows = 12;
  } else if (header.layer == MAD_LAYER_III && (header.flags & MAD_FLAG_LSF_EXT)) {
    rows = 18;
  } else {
    rows = 36;
  }
  for (int s = 0; s < rows; ++s) {
    for (int sb = 0; sb < 32; ++sb) {
      const int64_t sum = int64_t{frame.sbsample[0][s][sb]} + frame.sbsample[1][s][sb];
      frame.sbsample[0][s][sb] = static_cast<int32_t>(sum / 2);  // toward zero
    }
  }
  header.mode = MAD_MODE_SINGLE_CHANNEL;
  return 0;
}

int resample_init(ResampleState& state, uint32_t oldrate, uint32_t newrate) {
  // mad_f_div takes signed values and divides by its second argument.
  if (newrate == 0 || oldrate > INT32_MAX || newrate > INT32_MAX) return -1;
  const int32_t ratio = mad_f_div(static_cast<mad_fixed_t>(oldrate), static_cast<mad_fixed_t>(newrate));
  if (ratio < 1 || ratio > kResampleRatioMax) return -1;
  state.ratio = ratio;
  state.step = 0;
  state.last = 0;
  return 0;
}

uint32_t resample_block(ResampleState& state, uint32_t count, const int32_t* old, std::span<int32_t> out) {
  if (count == 0) return 0;  // a carried step would read old[0]
  if (state.ratio == kQ28One) {
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(out.size()));
    std::memcpy(out.data(), old, n * sizeof(int32_t));
    return n;
  }
  size_t written = 0;
  auto put = [&](int32_t sample) { out[written++] = sample; };
  // Room ran out (only a caller's mistake can cause it): stop at once, forget the carry.
  auto overflow = [&] {
    state.step = 0;
    state.last = 0;
    return static_cast<uint32_t>(written);
  };
  int32_t step = state.step;
  const int32_t ratio = state.ratio;

  if (step < 0) {
    // The first outputs fall between the previous block's last sample and old[0].
    step = frac_part(-step);
    while (step < kQ28One) {
      if (written == out.size()) return overflow();
      put(step ? interpolate(state.last, old[0], step) : state.last);
      advance(step, ratio);
    }
    step -= kQ28One;
  }

  const int32_t* in = old;
  const int32_t* const end = old + count;
  // An output needs the input samples on both sides of it, or only the one it falls on exactly.
  // Without the second case an output landing on a block's final sample would be carried as
  // step -0, which is not negative, and lost.
  auto due = [&] {
    const int64_t left = end - in;
    return left > int_part(step) + 1 || (left == int_part(step) + 1 && frac_part(step) == 0);
  };
  while (due()) {
    in += int_part(step);
    step = frac_part(step);
    if (written == out.size()) return overflow();
    put(step ? interpolate(in[0], in[1], step) : in[0]);
    advance(step, ratio);
  }

  const int64_t left = end - in;
  if (left == int_part(step) + 1) {
    state.last = end[-1];
    step = -step;
  } else {
    step -= static_cast<int32_t>(left * kQ28One);
  }
  state.step = step;
  return static_cast<uint32_t>(written);
}

int32_t mulaw_to_q28(uint8_t code) {
  const uint32_t c = static_cast<uint8_t>(~code);
  int32_t magnitude = static_cast<int32_t>((((c & 0x0F) << 1) | 0x21) << ((c >> 4) & 7)) - 33;
  if (c & 0x80) magnitude = -magnitude;
  return magnitude * (1 << 15);
}

uint8_t audio_mulaw_round(int32_t sample) { return encode(limit(sample)); }

uint8_t audio_mulaw_dither(int32_t sample, int32_t& error) {
  const int32_t s = limit(int64_t{sample} + error);
  const uint8_t code = encode(s);
  error = s - mulaw_to_q28(code);
  return code;
}

uint32_t audio_pcm_mulaw(uint8_t* data, uint32_t count, const int32_t* left, const int32_t* right, int mode,
                         MulawFeedback& feedback) {
  if (mode != 0 && mode != 1) return 0;
  const bool dither = mode == 1;
  auto convert = [&](int32_t sample, int32_t& error) {
    return dither ? audio_mulaw_dither(sample, error) : audio_mulaw_round(sample);
  };
  if (!right) {
    for (uint32_t i = 0; i < count; ++i) data[i] = convert(left[i], feedback.error[0]);
    return count;
  }
  for (uint32_t i = 0; i < count; ++i) {
    data[2 * i] = convert(left[i], feedback.error[0]);
    data[2 * i + 1] = convert(right[i], feedback.error[1]);
  }
  return 2 * count;
}

}  // namespace voiced
