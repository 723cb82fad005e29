// G.729 (Annex A bit stream, 8 kbit/s) through bcg729. Lost frames use the decoder's own
// erasure concealment; a 2-byte frame is a comfort-noise descriptor (Annex B).
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <algorithm>
#include <array>

#include "platform/sim/voice_codec.h"

namespace voiced::sim {
namespace {

struct EncoderClose {
  void operator()(bcg729EncoderChannelContextStruct* s) const { closeBcg729EncoderChannel(s); }
};
struct DecoderClose {
  void operator()(bcg729DecoderChannelContextStruct* s) const { closeBcg729DecoderChannel(s); }
};

class G729Codec final : public VoiceCodec {
 public:
  G729Codec() : encoder_(initBcg729EncoderChannel(0)), decoder_(initBcg729DecoderChannel()) {}

  int coder() const override { return kCoderG729; }
  int payload_type() const override { return 18; }
  int frame_samples() const override { return kFrameSamples; }
  int frame_bytes() const override { return kFrameBytes; }

  void encode(std::span<const int16_t> pcm8k, std::vector<uint8_t>& out) override {
    std::array<int16_t, kFrameSamples> frame{};
    std::copy_n(pcm8k.begin(), std::min(pcm8k.size(), frame.size()), frame.begin());
    std::array<uint8_t, kFrameBytes> bits{};
    uint8_t length = 0;
    if (encoder_) bcg729Encoder(encoder_.get(), frame.data(), bits.data(), &length);
    // Without VAD every frame is a full one; anything else is padded to keep the frame size.
    out.insert(out.end(), bits.begin(), bits.end());
  }

  void decode(std::span<const uint8_t> frame, std::vector<int16_t>& pcm8k) override {
    // The decoder is always given a full local copy, so it cannot read past a short frame.
    std::array<uint8_t, kFrameBytes> bits{};
    const size_t n = std::min(frame.size(), bits.size());
    std::copy_n(frame.begin(), n, bits.begin());
    const bool sid = n == kSidBytes;
    const bool erased = n != kFrameBytes && !sid;
    run_decoder(bits, static_cast<uint8_t>(n), erased, sid, pcm8k);
  }

  void conceal(std::vector<int16_t>& pcm8k) override {
    std::array<uint8_t, kFrameBytes> bits{};
    run_decoder(bits, 0, true, false, pcm8k);
  }

 private:
  static constexpr int kFrameSamples = 80;  // 10 ms
  static constexpr int kFrameBytes = 10;    // 80 bits
  static constexpr size_t kSidBytes = 2;

  void run_decoder(std::array<uint8_t, kFrameBytes>& bits, uint8_t length, bool erased, bool sid,
                   std::vector<int16_t>& pcm8k) {
    const size_t start = pcm8k.size();
    pcm8k.resize(start + kFrameSamples, 0);
    if (!decoder_) return;
    bcg729Decoder(decoder_.get(), bits.data(), length, erased ? 1 : 0, sid ? 1 : 0, 0, pcm8k.data() + start);
  }

  std::unique_ptr<bcg729EncoderChannelContextStruct, EncoderClose> encoder_;
  std::unique_ptr<bcg729DecoderChannelContextStruct, DecoderClose> decoder_;
};

}  // namespace

std::unique_ptr<VoiceCodec> make_g729_codec() { return std::make_unique<G729Codec>(); }

}  // namespace voiced::sim
