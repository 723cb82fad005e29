// G.722 at 64 kbit/s through spandsp. The DSP's audio interface is 8 kHz, so audio is
// interpolated to 16 kHz before encoding and decimated after decoding; the wide band
// the codec could carry is therefore empty, as on a narrow-band microphone path.
#include <spandsp.h>

#include <algorithm>
#include <array>

#include "platform/sim/frame_concealer.h"
#include "platform/sim/resample_2x.h"
#include "platform/sim/voice_codec.h"

namespace voiced::sim {
namespace {

struct EncoderFree {
  void operator()(g722_encode_state_t* s) const { g722_encode_free(s); }
};
struct DecoderFree {
  void operator()(g722_decode_state_t* s) const { g722_decode_free(s); }
};

class G722Codec final : public VoiceCodec {
 public:
  G722Codec()
      : encoder_(g722_encode_init(nullptr, kBitRate, 0)), decoder_(g722_decode_init(nullptr, kBitRate, 0)) {
    // The codec's filter bank delays by an even number of 16 kHz samples and the two
    // resampling filters by 94, so without this the output would fall halfway between
    // 8 kHz samples. One sample more puts it on the grid (a whole number of 8 kHz samples late).
    const std::array<int16_t, 1> shift{};
    std::vector<int16_t> none;
    decimator_.process(shift, none);
  }

  int coder() const override { return kCoderG722; }
  int payload_type() const override { return 9; }
  int frame_samples() const override { return kFrameSamples; }
  int frame_bytes() const override { return kFrameBytes; }

  void encode(std::span<const int16_t> pcm8k, std::vector<uint8_t>& out) override {
    std::array<int16_t, kFrameSamples> frame{};
    const size_t n = std::min(pcm8k.size(), frame.size());
    std::copy_n(pcm8k.begin(), n, frame.begin());
    wide_.clear();
    upsampler_.process(frame, wide_);
    const size_t start = out.size();
    out.resize(start + kFrameBytes, 0);
    if (encoder_) g722_encode(encoder_.get(), out.data() + start, wide_.data(), static_cast<int>(wide_.size()));
  }

  void decode(std::span<const uint8_t> frame, std::vector<int16_t>& pcm8k) override {
    // Each byte carries one 16 kHz sample pair; a short frame is decoded as far as it goes.
    const size_t bytes = std::min(frame.size(), static_cast<size_t>(kFrameBytes));
    wide_.assign(2 * bytes, 0);
    int decoded = 0;
    if (decoder_ && bytes > 0) decoded = g722_decode(decoder_.get(), wide_.data(), frame.data(), static_cast<int>(bytes));
    wide_.resize(static_cast<size_t>(std::max(decoded, 0)));
    const size_t start = pcm8k.size();
    decimator_.process(wide_, pcm8k);
    const size_t got = std::min(pcm8k.size() - start, static_cast<size_t>(kFrameSamples));
    pcm8k.resize(start + kFrameSamples, 0);
    std::span<int16_t> dst(pcm8k.data() + start, kFrameSamples);
    concealer_.received(dst.first(got));
    if (got < dst.size()) concealer_.fill(dst.subspan(got));
  }

  void conceal(std::vector<int16_t>& pcm8k) override {
    const size_t start = pcm8k.size();
    pcm8k.resize(start + kFrameSamples);
    concealer_.fill(std::span<int16_t>(pcm8k.data() + start, kFrameSamples));
  }

 private:
  static constexpr int kBitRate = 64000;
  static constexpr int kFrameSamples = 80;  // 10 ms at 8 kHz
  static constexpr int kFrameBytes = 80;    // 160 samples at 16 kHz, one byte per pair

  std::unique_ptr<g722_encode_state_t, EncoderFree> encoder_;
  std::unique_ptr<g722_decode_state_t, DecoderFree> decoder_;
  Upsampler2x upsampler_;
  Decimator2x decimator_;
  FrameConcealer concealer_;
  std::vector<int16_t> wide_;  // 16 kHz scratch, kept to avoid an allocation per frame
};

}  // namespace

std::unique_ptr<VoiceCodec> make_g722_codec() { return std::make_unique<G722Codec>(); }

}  // namespace voiced::sim
