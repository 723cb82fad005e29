// The MP3 output conversions: mu-law codes against an independent G.711 codec, the error
// feedback's bookkeeping, the resampler's limits and its continuity across blocks, the mono mix.
#include <gtest/gtest.h>
#include <mad.h>
#include <spandsp.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "media/pcm_convert.h"

namespace voiced {
namespace {

// A 16-bit linear sample on libmad's Q28 scale: G.711's 14-bit input scaled by 2^15.
int32_t q28_of_linear16(int linear) { return linear * (1 << 13); }

// Zero has two codes: 0 and 1 give 0xFF, while -1 already gives the negative one, 0x7F. Samples
// beyond the range must take the end codes 0x80 and 0x00, since wrapping would turn a loud peak
// into one of the opposite sign.
TEST(MulawEncode, EdgeSamples) {
  const struct {
    int32_t sample;
    uint8_t code;
  } cases[] = {
      {0, 0xFF},           {1, 0xFF},          {-1, 0x7F},         {kQ28Max, 0x80},
      {kQ28Min, 0x00},     {INT32_MAX, 0x80},  {INT32_MIN, 0x00},  // limited, never wrapped
      {0x0FEF7FFF, 0x80},  {0x0FEF7FFE, 0x80},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_mulaw_round(c.sample), c.code) << std::hex << c.sample;
  }
}

TEST(MulawEncode, AgreesWithSpandspOnEveryLinearSample) {
  // Every segment and mantissa boundary of the code lies on this grid.
  for (int linear = -32768; linear <= 32767; ++linear) {
    // The scaling is exact and cannot overflow (-32768 becomes -2^28), so both encoders see the
    // same value and any difference is in the coding.
    ASSERT_EQ(audio_mulaw_round(q28_of_linear16(linear)), linear_to_ulaw(linear)) << "linear " << linear;
  }
}

TEST(MulawDecode, BothZeroCodesAndEveryCodeAgreeWithSpandsp) {
  EXPECT_EQ(mulaw_to_q28(0xFF), 0);
  EXPECT_EQ(mulaw_to_q28(0x7F), 0);
  for (int code = 0; code < 256; ++code) {
    const auto u = static_cast<uint8_t>(code);
    const int32_t expected = q28_of_linear16(ulaw_to_linear(u));
    ASSERT_EQ(mulaw_to_q28(u), expected) << "code " << code;
    // Every code but the negative zero comes back from its own level.
    if (code != 0x7F) {
      // 0x7F is left out because it decodes to 0, and 0 encodes as 0xFF.
      EXPECT_EQ(audio_mulaw_round(mulaw_to_q28(u)), code);
    }
  }
}

// Makes n samples of a sine around offset. Amplitude and offset are in units of 1.0, and the
// frequency is in cycles per sample, so 1000.0 / 44100 is 1 kHz at 44.1 kHz. The peak must stay
// below 8.0, where Q28 runs out of int32_t.
std::vector<int32_t> tone_q28(size_t n, double amplitude, double cycles_per_sample, double offset = 0) {
  std::vector<int32_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<int32_t>(std::lround(
        (offset + amplitude * std::sin(2 * std::numbers::pi * cycles_per_sample * static_cast<double>(i))) * kQ28One));
  }
  return out;
}

TEST(MulawDither, DecodedSumEqualsInputSumPlusErrorBeforeMinusErrorAfter) {
  int32_t error = 0;
  // A first block leaves some error behind, so the identity is checked with a non-zero start.
  for (int32_t s : tone_q28(97, 0.3, 0.0137)) audio_mulaw_dither(s, error);
  const std::vector<std::vector<int32_t>> blocks = {
      tone_q28(1000, 0.9, 0.125),     // loud, high frequency
      tone_q28(1000, 0.001, 0.01),    // the finest segment
      tone_q28(500, 0.2, 0.03, 0.4),  // with an offset
  };
  for (const auto& block : blocks) {
    const int32_t before = error;
    // The sums need 64 bits: 500 samples around 0.4 add up to about 200.0, far beyond the 8.0 that
    // int32_t holds in Q28.
    int64_t decoded = 0, input = 0;
    for (int32_t s : block) {
      decoded += mulaw_to_q28(audio_mulaw_dither(s, error));
      input += s;
    }
    // If each step gives its input plus the error before minus the error after, the errors inside
    // the block cancel and only the first and last remain. A step that lost part of its error
    // would break the equality.
    EXPECT_EQ(decoded, input + before - error);
    // The carried error stays within one quantisation step of the top segment.
    EXPECT_LE(std::abs(error), 256 << 15);
  }
}

// Repeats one extreme sample 100 times, because the part cut off by limiting must not be carried:
// it would build up from call to call and pass the bound of 2^23, a thirty-second of 1.0.
TEST(MulawDither, OutOfRangeInputSaturatesWithBoundedError) {
  const struct {
    int32_t sample;
    uint8_t code;
  } cases[] = {{INT32_MAX, 0x80}, {kQ28Max, 0x80}, {INT32_MIN, 0x00}, {kQ28Min, 0x00}};
  for (const auto& c : cases) {
    int32_t error = 0;
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(audio_mulaw_dither(c.sample, error), c.code) << std::hex << c.sample << " at " << i;
      ASSERT_LE(std::abs(error), 256 << 15);
    }
  }
}

TEST(PcmMulaw, ModesAndChannels) {
  const auto left = tone_q28(64, 0.5, 0.05);
  const auto right = tone_q28(64, 0.1, 0.2);

  MulawFeedback fb;
  std::vector<uint8_t> mono(64);
  // A null right channel selects mono output. The fifth argument picks the mode: 1 uses the error
  // feedback, 0 plain rounding, and 2 is refused. The result is the number of bytes written, so
  // stereo gives twice the sample count.
  ASSERT_EQ(audio_pcm_mulaw(mono.data(), 64, left.data(), nullptr, 1, fb), 64u);
  int32_t expect_error = 0;
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(mono[i], audio_mulaw_dither(left[i], expect_error));
  EXPECT_EQ(fb.error[0], expect_error);
  EXPECT_EQ(fb.error[1], 0) << "mono output uses only the first error";

  MulawFeedback fb2;
  std::vector<uint8_t> stereo(128);
  ASSERT_EQ(audio_pcm_mulaw(stereo.data(), 64, left.data(), right.data(), 1, fb2), 128u);
  int32_t el = 0, er = 0;
  // Stereo bytes alternate left, right. Each channel needs its own running error, or the rounding
  // of one would leak into the other.
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(stereo[2 * i], audio_mulaw_dither(left[i], el));
    EXPECT_EQ(stereo[2 * i + 1], audio_mulaw_dither(right[i], er));
  }
  EXPECT_EQ(fb2.error[0], el);
  EXPECT_EQ(fb2.error[1], er);

  MulawFeedback untouched;
  ASSERT_EQ(audio_pcm_mulaw(mono.data(), 64, left.data(), nullptr, 0, untouched), 64u);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(mono[i], audio_mulaw_round(left[i]));
  EXPECT_EQ(untouched.error[0], 0);

  // The filler bytes show that a refused mode writes nothing, besides returning 0.
  std::vector<uint8_t> canary(64, 0x5A);
  EXPECT_EQ(audio_pcm_mulaw(canary.data(), 64, left.data(), nullptr, 2, untouched), 0u);
  EXPECT_EQ(canary, std::vector<uint8_t>(64, 0x5A));
}

// The ratio is oldrate / newrate in Q28, with the fraction cut off: 44100 / 8000 is 5.5125, stored
// as 0x58333333. Equal rates of 0xFFFFFFFF are refused although their ratio would be 1.0.
TEST(ResampleInit, RatioLimits) {
  const struct {
    uint32_t oldrate, newrate;
    int result;
    int32_t ratio;
  } cases[] = {
      {48000, 8000, 0, 0x60000000},  // 6.0, the largest accepted
      {48001, 8000, -1, 0},
      {96000, 8000, -1, 0},          // 12.0: beyond the fixed-point range as well
      {8000, 8000, 0, kQ28One},
      {44100, 8000, 0, 0x58333333},
      {4000, 8000, 0, kQ28One / 2},
      {8000, 0, -1, 0},
      {0, 8000, -1, 0},
      {0xFFFFFFFF, 0xFFFFFFFF, -1, 0},
  };
  for (const auto& c : cases) {
    // Non-zero starting values make a reset by a successful call distinguishable from a state left
    // alone.
    ResampleState st{0x1234, 0x5678, 0x9ABC};
    EXPECT_EQ(resample_init(st, c.oldrate, c.newrate), c.result) << c.oldrate << " -> " << c.newrate;
    if (c.result == 0) {
      EXPECT_EQ(st.ratio, c.ratio) << c.oldrate << " -> " << c.newrate;
      EXPECT_EQ(st.step, 0);
      EXPECT_EQ(st.last, 0);
    } else {
      EXPECT_EQ(st.ratio, 0x1234) << "a failed set-up leaves the state alone";
    }
  }
}

TEST(ResampleBlock, RatioOneCopiesTheBlock) {
  ResampleState st;
  ASSERT_EQ(resample_init(st, 8000, 8000), 0);
  const auto in = tone_q28(576, 1.5, 0.01);  // beyond 1.0 too: nothing is limited here
  std::vector<int32_t> out(13824, 7);
  ASSERT_EQ(resample_block(st, 576, in.data(), out), 576u);
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
  // The buffer was filled with 7, so this catches a write just past the 576 samples reported.
  EXPECT_EQ(out[576], 7);
}

TEST(ResampleBlock, WholeRatioPicksEverySample) {
  ResampleState st;
  ASSERT_EQ(resample_init(st, 16000, 8000), 0);
  std::vector<int32_t> in(10);
  for (int i = 0; i < 10; ++i) in[i] = (i + 1) * 1000;
  std::vector<int32_t> out(16);
  // The ratio is 2.0, so outputs lie at inputs 0, 2, 4, 6 and 8; the first output is the first
  // input itself.
  ASSERT_EQ(resample_block(st, 10, in.data(), out), 5u);
  EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + 5), (std::vector<int32_t>{1000, 3000, 5000, 7000, 9000}));
}

// Splitting the input into blocks must give the same samples as one block: the position and the
// last sample carry over, including the case where the next output falls between two blocks.
TEST(ResampleBlock, BlocksJoinSeamlessly) {
  const auto in = tone_q28(2304, 0.7, 1000.0 / 44100);
  for (uint32_t rate : {44100u, 48000u, 32000u, 22050u, 11025u, 12000u}) {
    ResampleState whole;
    ASSERT_EQ(resample_init(whole, rate, 8000), 0);
    std::vector<int32_t> expected(2304);
    // No ratio here is below 1.0, so 2304 places are enough. Cutting the vector to the returned
    // count makes the comparison below cover the length too.
    expected.resize(resample_block(whole, 2304, in.data(), expected));

    // The small sizes surround the second output. At 44100 it lies at input 5.5125, so after a
    // first block of 6 it needs sample 5 from that block and sample 6 from the next.
    for (uint32_t first : {1u, 5u, 6u, 7u, 576u, 1151u, 1152u, 1153u}) {
      ResampleState st;
      ASSERT_EQ(resample_init(st, rate, 8000), 0);
      std::vector<int32_t> got(2304 + 8);
      uint32_t n = resample_block(st, first, in.data(), got);
      // Uses the same state again and writes right behind the first n samples; a fresh state would
      // restart the position.
      n += resample_block(st, 2304 - first, in.data() + first, std::span(got).subspan(n));
      got.resize(n);
      EXPECT_EQ(got, expected) << "rate " << rate << " split at " << first;
    }
  }
}

TEST(ResampleBlock, InterpolatesATone) {
  // 1 kHz at 44.1 kHz becomes 1 kHz at 8 kHz: output n lies at input n * 5.5125.
  const auto in = tone_q28(1152, 0.5, 1000.0 / 44100);
  ResampleState st;
  ASSERT_EQ(resample_init(st, 44100, 8000), 0);
  std::vector<int32_t> out(13824);
  const uint32_t n = resample_block(st, 1152, in.data(), out);
  EXPECT_NEAR(n, 1152 / 5.5125, 1.0);
  for (uint32_t i = 0; i < n; ++i) {
    const double ideal = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 8000);
    // Straight lines between the samples of this tone are off by at most about 0.0013, so the
    // tolerance admits linear interpolation. Taking the nearest sample could miss by about 0.036
    // and would fail.
    ASSERT_NEAR(out[i] / double(kQ28One), ideal, 0.005) << "sample " << i;
  }
}

TEST(ResampleBlock, NeverWritesPastTheOutput) {
  ResampleState st;
  ASSERT_EQ(resample_init(st, 4000, 8000), 0);  // doubles the count
  const auto in = tone_q28(100, 0.5, 0.01);
  std::vector<int32_t> out(50);
  // 100 inputs at ratio 0.5 would make about 200 outputs; the size of the span stops the call at
  // 50.
  EXPECT_EQ(resample_block(st, 100, in.data(), out), 50u);
  EXPECT_EQ(resample_block(st, 0, in.data(), out), 0u) << "an empty block reads nothing";
}

// Ties mad_frame_finish to scope, so the frame is released even when a failed ASSERT leaves the
// test early.
struct MadFrame {
  mad_frame frame;
  MadFrame() { mad_frame_init(&frame); }
  ~MadFrame() { mad_frame_finish(&frame); }
};

// Gives every position its own value while the two channels always add up to first + second.
// Opposite arguments therefore cancel everywhere, and a sample mixed with the wrong partner does
// not.
void fill_channels(mad_frame& f, int32_t first, int32_t second) {
  for (int s = 0; s < 36; ++s) {
    for (int sb = 0; sb < 32; ++sb) {
      f.sbsample[0][s][sb] = first + s * 32 + sb;
      f.sbsample[1][s][sb] = second - (s * 32 + sb);
    }
  }
}

TEST(MonoFilter, OppositeChannelsCancelOverTheLayersRows) {
  const struct {
    mad_layer layer;
    int flags;
    int rows;
  } cases[] = {
      {MAD_LAYER_I, 0, 12},
      {MAD_LAYER_II, 0, 36},
      {MAD_LAYER_III, 0, 36},
      {MAD_LAYER_III, MAD_FLAG_LSF_EXT, 18},
  };
  for (const auto& c : cases) {
    MadFrame m;
    m.frame.header.layer = c.layer;
    m.frame.header.flags = c.flags;
    m.frame.header.mode = MAD_MODE_JOINT_STEREO;
    fill_channels(m.frame, 0x01000000, -0x01000000);
    EXPECT_EQ(mono_filter(m.frame), 0);
    EXPECT_EQ(m.frame.header.mode, MAD_MODE_SINGLE_CHANNEL);
    for (int s = 0; s < 36; ++s) {
      for (int sb = 0; sb < 32; ++sb) {
        // Rows the layer does not use must keep their filled values: with MAD_FLAG_LSF_EXT, Layer
        // III mixes rows 0 to 17 and leaves 18 to 35.
        const int32_t expected = s < c.rows ? 0 : 0x01000000 + s * 32 + sb;
        ASSERT_EQ(m.frame.sbsample[0][s][sb], expected) << "layer " << c.layer << " row " << s << " subband " << sb;
      }
    }
  }
}

TEST(MonoFilter, MonoFrameUnchangedAndMixRoundsTowardZeroWithoutOverflow) {
  MadFrame mono;
  mono.frame.header.layer = MAD_LAYER_III;
  mono.frame.header.mode = MAD_MODE_SINGLE_CHANNEL;
  fill_channels(mono.frame, 5, 0x0100);
  // A plain mad_frame, not a MadFrame: the copy shares the original's pointers, so finishing both
  // would free them twice.
  mad_frame copy = mono.frame;
  EXPECT_EQ(mono_filter(mono.frame), 0);
  EXPECT_EQ(std::memcmp(copy.sbsample, mono.frame.sbsample, sizeof copy.sbsample), 0);

  MadFrame stereo;
  stereo.frame.header.layer = MAD_LAYER_II;
  stereo.frame.header.mode = MAD_MODE_STEREO;
  // Each entry is first channel, second channel, expected mix. -3 and 0 average to -1.5 and must
  // give -1, where an arithmetic shift would give -2. Two INT32_MAX must give INT32_MAX: a 32-bit
  // sum would overflow, and halving each one first would lose 1.
  const int32_t pairs[][3] = {{3, 0, 1}, {-3, 0, -1}, {INT32_MAX, INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN, INT32_MIN},
                              {7, -2, 2}};
  for (size_t i = 0; i < std::size(pairs); ++i) {
    stereo.frame.sbsample[0][0][i] = pairs[i][0];
    stereo.frame.sbsample[1][0][i] = pairs[i][1];
  }
  mono_filter(stereo.frame);
  for (size_t i = 0; i < std::size(pairs); ++i) EXPECT_EQ(stereo.frame.sbsample[0][0][i], pairs[i][2]) << i;
}

}  // namespace
}  // namespace voiced
