// The simulated DSP's speech codecs: frame layout, fidelity on speech-like audio, loss
// concealment and robustness against short or corrupt frames.
#include <gtest/gtest.h>
#include <spandsp.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "platform/sim/g711.h"
#include "platform/sim/test_signals.h"
#include "platform/sim/voice_codec.h"
#include "signal_analysis.h"

namespace voiced::sim {
namespace {

constexpr int kAllCoders[] = {kCoderPcmu, kCoderPcma, kCoderG722, kCoderG729, kCoderG7231};

std::string coder_name(int coder) {
  switch (coder) {
    case kCoderPcmu: return "PCMU";
    case kCoderPcma: return "PCMA";
    case kCoderG722: return "G722";
    case kCoderG729: return "G729";
    case kCoderG7231: return "G7231";
    default: return "coder" + std::to_string(coder);
  }
}

// Encodes and decodes `pcm` frame by frame; frames listed in `lost` are concealed instead.
std::vector<int16_t> round_trip(VoiceCodec& codec, std::span<const int16_t> pcm,
                                const std::vector<size_t>& lost = {}) {
  const size_t fs = static_cast<size_t>(codec.frame_samples());
  std::vector<int16_t> out;
  std::vector<uint8_t> frame;
  for (size_t i = 0, n = 0; i + fs <= pcm.size(); i += fs, ++n) {
    frame.clear();
    codec.encode(pcm.subspan(i, fs), frame);
    EXPECT_EQ(frame.size(), static_cast<size_t>(codec.frame_bytes()));
    if (std::find(lost.begin(), lost.end(), n) != lost.end()) {
      codec.conceal(out);
    } else {
      codec.decode(frame, out);
    }
    EXPECT_EQ(out.size(), i + fs);
  }
  return out;
}

TEST(VoiceCodec, FrameLayoutFollowsTheCoderNumber) {
  struct Case {
    int coder;                 // asked for
    int expected_coder, payload_type, frame_samples, frame_bytes;
  } cases[] = {
      {kCoderPcmu, 4, 0, 80, 80},   {kCoderPcma, 3, 8, 80, 80},  {kCoderG722, 56, 9, 80, 80},
      {kCoderG729, 27, 18, 80, 10}, {kCoderG7231, 26, 4, 240, 24},
      {0, 4, 0, 80, 80},            // unknown coders are treated as mu-law, as the DSP does
      {99, 4, 0, 80, 80},          {-1, 4, 0, 80, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coder);
    const auto codec = make_codec(c.coder);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->coder(), c.expected_coder);
    EXPECT_EQ(codec->payload_type(), c.payload_type);
    EXPECT_EQ(codec->frame_samples(), c.frame_samples);
    EXPECT_EQ(codec->frame_bytes(), c.frame_bytes);
  }
}

TEST(G711, CompandingMatchesTheReferenceForEverySample) {
  // spandsp's inline G.711 routines serve as the reference. It folds negative mu-law samples
  // by two's complement where the ITU reference code (and ours) uses one's complement, so for
  // x <= -2 our mu-law code of x is spandsp's code of x + 1, and -1 is "negative zero".
  for (int x = -32768; x <= 32767; ++x) {
    const auto s = static_cast<int16_t>(x);
    ASSERT_EQ(linear_to_alaw(s), ::linear_to_alaw(x)) << x;
    if (x >= 0) {
      ASSERT_EQ(linear_to_ulaw(s), ::linear_to_ulaw(x)) << x;
    } else if (x <= -2) {
      ASSERT_EQ(linear_to_ulaw(s), ::linear_to_ulaw(x + 1)) << x;
    }
  }
  for (int code = 0; code < 256; ++code) {
    const auto c = static_cast<uint8_t>(code);
    ASSERT_EQ(ulaw_to_linear(c), ::ulaw_to_linear(c)) << code;
    ASSERT_EQ(alaw_to_linear(c), ::alaw_to_linear(c)) << code;
  }
  struct Case {
    int16_t sample;
    uint8_t ulaw, alaw;
  } cases[] = {
      {0, 0xFF, 0xD5},     {-1, 0x7F, 0x55},   {32767, 0x80, 0xAA},
      {-32768, 0x00, 0x2A}, {1000, 0xCE, 0xFA}, {-1000, 0x4E, 0x7A},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linear_to_ulaw(c.sample), c.ulaw) << c.sample;
    EXPECT_EQ(linear_to_alaw(c.sample), c.alaw) << c.sample;
  }
}

TEST(G711, SilenceEncodesToTheIdlePattern) {
  struct Case {
    int coder;
    uint8_t idle;
  } cases[] = {{kCoderPcmu, 0xFF}, {kCoderPcma, 0xD5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(coder_name(c.coder));
    const auto codec = make_codec(c.coder);
    const std::vector<int16_t> silence(80, 0);
    std::vector<uint8_t> frame;
    codec->encode(silence, frame);
    EXPECT_EQ(frame, std::vector<uint8_t>(80, c.idle));
    // A short input is padded with silence rather than read past.
    frame.clear();
    codec->encode(std::span(silence).first(10), frame);
    EXPECT_EQ(frame, std::vector<uint8_t>(80, c.idle));
  }
}

// Each codec against a speech-like signal. G.711 and G.722 keep the waveform, so SNR after
// alignment is the measure; G.729 and G.723.1 model the signal rather than copy it, and their
// waveform SNR is low, so the measure is the normalised cross-correlation. Measured values
// (6 s of make_speech_like, seed 1; seeds 2, 3, 7 and 42 in brackets):
//   PCMU   SNR 37.1 dB (37.3..37.6)           correlation 0.9999   delay 0
//   PCMA   SNR 37.2 dB (37.2..37.7)           correlation 0.9999   delay 0
//   G.722  SNR 44.7 dB (44.0..45.8)           correlation 1.0000   delay 58 (7.25 ms, with the 8k<->16k filters)
//   G.729  SNR 4.5 dB (3.6..4.6)              correlation 0.80 (0.73..0.81)   delay 39
//   G.723.1 SNR 16.9 dB (16.4..17.7)          correlation 0.990 (0.989..0.991) delay 60
struct Fidelity {
  int coder;
  double min_snr_db;
  double min_correlation;
  int max_delay_samples;  // algorithmic delay, 8 kHz samples
};
constexpr Fidelity kFidelity[] = {
    {kCoderPcmu, 30.0, 0.999, 0},
    {kCoderPcma, 30.0, 0.999, 0},
    {kCoderG722, 40.0, 0.999, 64},
    {kCoderG729, -100.0, 0.70, 48},
    {kCoderG7231, 12.0, 0.95, 72},
};

class CodecFidelity : public ::testing::TestWithParam<Fidelity> {};

TEST_P(CodecFidelity, RoundTripKeepsSpeech) {
  const Fidelity& f = GetParam();
  const auto codec = make_codec(f.coder);
  const std::vector<int16_t> speech = make_speech_like(6.0, 1);
  const std::vector<int16_t> out = round_trip(*codec, speech);
  const std::span<const int16_t> ref(speech.data(), out.size());

  const test::Alignment snr = test::aligned_snr_db(ref, out, 200);
  const test::Alignment corr = test::cross_correlation(ref, out, 200);
  EXPECT_GT(snr.value, f.min_snr_db);
  EXPECT_GT(corr.value, f.min_correlation);
  EXPECT_GE(corr.lag, 0);
  EXPECT_LE(corr.lag, f.max_delay_samples);
  // The level survives: within 2 dB of the input's.
  const double level_db = 20.0 * std::log10(test::rms(out) / test::rms(ref));
  EXPECT_LT(std::abs(level_db), 2.0) << level_db;
}

// A few lost frames: the first stand-in is not silence, a long loss fades away, and the
// decoder is back in step afterwards.
TEST_P(CodecFidelity, ConcealsLostFramesAndRecovers) {
  const Fidelity& f = GetParam();
  const auto codec = make_codec(f.coder);
  const std::vector<int16_t> speech = make_speech_like(5.0, 3);
  const size_t fs = static_cast<size_t>(codec->frame_samples());

  // The loudest frame of the first two seconds marks the middle of a vowel; the loss starts
  // right after it.
  size_t loud = 0;
  for (size_t i = 0; i + fs <= 16000; i += fs) {
    if (test::rms(std::span(speech).subspan(i, fs)) > test::rms(std::span(speech).subspan(loud, fs))) loud = i;
  }
  const size_t first_lost = loud / fs + 1;
  const size_t lost_frames = 240 / fs * 10;  // 300 ms
  std::vector<size_t> lost;
  for (size_t n = 0; n < lost_frames; ++n) lost.push_back(first_lost + n);
  const std::vector<int16_t> out = round_trip(*codec, speech, lost);

  const double before = test::rms(std::span(out).subspan((first_lost - 1) * fs, fs));
  const double first = test::rms(std::span(out).subspan(first_lost * fs, fs));
  const double last = test::rms(std::span(out).subspan((first_lost + lost_frames - 1) * fs, fs));
  EXPECT_GT(first, 0.2 * before) << "first stand-in frame";
  // G.711 and G.722 (our concealer) and G.723.1 are silent by then; G.729's own concealment
  // decays more slowly (measured 0.13 of the level before the loss).
  EXPECT_LT(last, 0.25 * before) << "after 300 ms of loss";

  // Half a second after the loss the output follows the input again.
  const size_t resume = (first_lost + lost_frames) * fs + 4000;
  ASSERT_LE(resume + 12000, out.size());
  const test::Alignment corr = test::cross_correlation(std::span(speech).subspan(resume, 12000),
                                                       std::span(out).subspan(resume, 12000), 100);
  EXPECT_GT(corr.value, f.min_correlation - 0.05);
}

INSTANTIATE_TEST_SUITE_P(Coders, CodecFidelity, ::testing::ValuesIn(kFidelity),
                         [](const auto& info) { return coder_name(info.param.coder); });

// Frames shorter than the codec expects, each in a buffer of exactly its size so that the
// address sanitizer sees any read past it.
TEST(VoiceCodec, ShortFramesGiveAWholeFrameWithoutReadingPast) {
  for (int coder : kAllCoders) {
    SCOPED_TRACE(coder_name(coder));
    const auto codec = make_codec(coder);
    const std::vector<int16_t> speech = make_speech_like(0.5, 5);
    round_trip(*codec, speech);  // some history to conceal from
    const size_t full = static_cast<size_t>(codec->frame_bytes());
    for (size_t size : {size_t{0}, size_t{1}, size_t{2}, full / 2, full - 1}) {
      std::vector<uint8_t> frame(size, 0x5A);
      std::vector<int16_t> out;
      codec->decode(frame, out);
      EXPECT_EQ(out.size(), static_cast<size_t>(codec->frame_samples())) << size << " bytes";
    }
  }
}

TEST(G7231, EveryFrameTypeDecodesFromItsOwnLength) {
  // The two low bits of the first byte give the frame's type and length.
  struct Case {
    uint8_t first_byte;
    size_t bytes;
  } cases[] = {
      {0x00, 24},  // 6.3 kbit/s
      {0x01, 20},  // 5.3 kbit/s
      {0x02, 4},   // comfort-noise descriptor
      {0x03, 1},   // untransmitted
      {0x00, 10},  // a 6.3 kbit/s frame cut short: concealed
      {0x01, 19},  // a 5.3 kbit/s frame cut short: concealed
  };
  const auto codec = make_codec(kCoderG7231);
  round_trip(*codec, make_speech_like(0.5, 5));
  for (const Case& c : cases) {
    std::vector<uint8_t> frame(c.bytes, 0);
    frame[0] = c.first_byte;
    std::vector<int16_t> out;
    codec->decode(frame, out);
    EXPECT_EQ(out.size(), 240u) << int{c.first_byte} << "/" << c.bytes;
  }
  // The decoder still follows speech afterwards.
  const std::vector<int16_t> speech = make_speech_like(2.0, 6);
  const std::vector<int16_t> out = round_trip(*codec, speech);
  EXPECT_GT(test::cross_correlation(std::span(speech).subspan(4000, 8000), std::span(out).subspan(4000, 8000), 100).value,
            0.9);
}

TEST(VoiceCodec, RandomBytesNeverBreakADecoder) {
  std::mt19937 rng(1234);
  for (int coder : kAllCoders) {
    SCOPED_TRACE(coder_name(coder));
    const auto codec = make_codec(coder);
    const size_t full = static_cast<size_t>(codec->frame_bytes());
    for (int i = 0; i < 300; ++i) {
      std::vector<uint8_t> frame(rng() % (full + 5));
      for (uint8_t& b : frame) b = static_cast<uint8_t>(rng());
      std::vector<int16_t> out;
      codec->decode(frame, out);
      ASSERT_EQ(out.size(), static_cast<size_t>(codec->frame_samples()));
    }
  }
}

}  // namespace
}  // namespace voiced::sim
