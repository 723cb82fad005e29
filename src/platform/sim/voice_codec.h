#pragma once
// The speech codecs of the simulated DSP. Every codec works on 8 kHz audio in whole frames,
// as the DSP's packet interface does; G.722 resamples to its 16 kHz internally.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace voiced::sim {

class VoiceCodec {
 public:
  virtual ~VoiceCodec() = default;
  virtual int coder() const = 0;         // DSP coder number: 4 PCMU, 3 PCMA, 56 G.722, 27 G.729, 26 G.723.1
  virtual int payload_type() const = 0;  // 0, 8, 9, 18, 4
  virtual int frame_samples() const = 0; // samples of 8 kHz audio per frame: 80 (10 ms) or 240 (G.723.1, 30 ms)
  virtual int frame_bytes() const = 0;   // encoded bytes per frame: 80, 80, 80, 10, 24
  // Encodes exactly frame_samples() samples of 8 kHz audio, appending frame_bytes() bytes to out.
  // A shorter span is padded with silence, a longer one is cut to one frame.
  virtual void encode(std::span<const int16_t> pcm8k, std::vector<uint8_t>& out) = 0;
  // Decodes one frame, appending frame_samples() samples of 8 kHz audio. A frame shorter than
  // the codec expects is decoded as far as it goes or concealed; nothing past the span is read.
  virtual void decode(std::span<const uint8_t> frame, std::vector<int16_t>& pcm8k) = 0;
  // Appends frame_samples() samples that stand in for a lost frame.
  virtual void conceal(std::vector<int16_t>& pcm8k) = 0;
};

// A codec for a DSP coder number; unknown numbers give PCMU. The simulator refuses a record with
// an unknown coder before it gets here (is_known_coder).
std::unique_ptr<VoiceCodec> make_codec(int coder);

// DSP coder numbers.
inline constexpr int kCoderPcmu = 4;
inline constexpr int kCoderPcma = 3;
inline constexpr int kCoderG722 = 56;
inline constexpr int kCoderG729 = 27;
inline constexpr int kCoderG7231 = 26;
inline constexpr bool is_known_coder(int coder) {
  return coder == kCoderPcmu || coder == kCoderPcma || coder == kCoderG722 || coder == kCoderG729 ||
         coder == kCoderG7231;
}

// One constructor per codec family, each in its own file.
std::unique_ptr<VoiceCodec> make_g711_codec(bool alaw);
std::unique_ptr<VoiceCodec> make_g722_codec();
std::unique_ptr<VoiceCodec> make_g729_codec();
std::unique_ptr<VoiceCodec> make_g7231_codec();

}  // namespace voiced::sim
