#pragma once
// The conversions from the MP3 decoder's PCM to the voice path's 8 kHz mu-law: the mono mix of a
// decoded frame, the linear-interpolation resampler and mu-law encoding with error feedback.
// Samples are libmad's fixed point with 28 fraction bits (Q28): 1.0 is 0x10000000. Everything is
// integer arithmetic with 64-bit products; nothing allocates.
#include <cstdint>
#include <span>

struct mad_frame;  // <mad.h>, kept out of this header

namespace voiced {

constexpr int32_t kQ28One = 0x10000000;        // 1.0
constexpr int32_t kQ28Max = 0x0FFFFFFF;        // largest sample kept by the limiter
constexpr int32_t kQ28Min = -0x10000000;       // smallest
constexpr int32_t kResampleRatioMax = 0x60000000;  // 6.0: 48 kHz down to 8 kHz

// One channel's resampler.
struct ResampleState {
  int32_t ratio = 0;  // Q28, input rate / output rate
  int32_t step = 0;   // Q28, next output position from the current input sample; negative
                      // while the next output falls between two blocks
  int32_t last = 0;   // Q28, previous block's final sample, used while step is negative
};

// The carried quantisation error of the mu-law conversion, one per channel (Q28). The daemon
// keeps one for the whole process; it is never reset.
struct MulawFeedback {
  int32_t error[2] = {0, 0};
};

// Mixes a two-channel frame's subband samples into its first channel and marks it single
// channel, so that synthesis yields one channel. A single-channel frame is left alone. Returns 0.
int mono_filter(mad_frame& frame);

// ratio = oldrate / newrate. Returns 0, or -1 (state untouched) for a zero output rate or a
// ratio outside (0, 6.0].
int resample_init(ResampleState& state, uint32_t oldrate, uint32_t newrate);

// Resamples the `count` samples at `old` into `out`; returns the number written. Should `out`
// fill up, resampling stops there (never written past) and the carry between blocks is dropped.
uint32_t resample_block(ResampleState& state, uint32_t count, const int32_t* old, std::span<int32_t> out);

// One sample to mu-law without feedback: limit, then encode.
uint8_t audio_mulaw_round(int32_t sample);
// One sample to mu-law with the quantisation error carried into the next one.
uint8_t audio_mulaw_dither(int32_t sample, int32_t& error);
// Expands a mu-law code back to Q28 (what the feedback compares against).
int32_t mulaw_to_q28(uint8_t code);

// Converts `count` samples to mu-law at `data`: one byte per sample from `left` when `right` is
// null (returns count), else left and right interleaved (returns 2 * count). Mode 1 carries the
// error in `feedback`, mode 0 rounds each sample on its own, any other mode writes nothing and
// returns 0.
uint32_t audio_pcm_mulaw(uint8_t* data, uint32_t count, const int32_t* left, const int32_t* right, int mode,
                         MulawFeedback& feedback);

}  // namespace voiced
