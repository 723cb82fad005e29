#include "platform/sim/g711.h"

#include <algorithm>
#include <array>

#include "platform/sim/frame_concealer.h"
#include "platform/sim/voice_codec.h"

namespace voiced::sim {
namespace {

constexpr int kUlawBias = 0x84;    // shifts every segment's start to a power of two
constexpr int kUlawClip = 32635;   // largest magnitude that stays in the top segment after the bias

// The segment of a magnitude in 0..0x7FFF: how far its top bit lies above bit 7.
constexpr int segment_of(int magnitude) {
  int seg = 0;
  while (seg < 7 && magnitude > 0xFF) {
    magnitude >>= 1;
    ++seg;
  }
  return seg;
}

constexpr int16_t decode_ulaw(uint8_t code) {
  const int u = ~code & 0xFF;
  const int exponent = (u >> 4) & 0x07;
  const int mantissa = u & 0x0F;
  const int magnitude = (((mantissa << 3) + kUlawBias) << exponent) - kUlawBias;
  return static_cast<int16_t>((u & 0x80) ? -magnitude : magnitude);
}

constexpr int16_t decode_alaw(uint8_t code) {
  const int a = code ^ 0x55;
  const int exponent = (a >> 4) & 0x07;
  const int mantissa = a & 0x0F;
  int magnitude = (mantissa << 4) + 8;
  if (exponent != 0) magnitude = (magnitude + 0x100) << (exponent - 1);
  return static_cast<int16_t>((a & 0x80) ? magnitude : -magnitude);
}

template <int16_t (*Decode)(uint8_t)>
constexpr std::array<int16_t, 256> make_table() {
  std::array<int16_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = Decode(static_cast<uint8_t>(i));
  return table;
}

constexpr auto kUlawTable = make_table<decode_ulaw>();
constexpr auto kAlawTable = make_table<decode_alaw>();

constexpr uint8_t encode_ulaw(int sample) {
  // Negative samples fold by one's complement, so -1 codes like 0 with the sign bit set.
  int value = sample;
  int sign = 0;
  if (value < 0) {
    value = -value - 1;
    sign = 0x80;
  }
  value = std::min(value, kUlawClip) + kUlawBias;
  const int seg = segment_of(value);
  const int code = sign | (seg << 4) | ((value >> (seg + 3)) & 0x0F);
  return static_cast<uint8_t>(~code & 0xFF);
}

// The code depends only on the top 14 bits of a sample (the bias is a multiple of four, and the
// clip ends a group of four), so one entry per group of four samples: 16 KiB.
constexpr std::array<uint8_t, 16384> make_ulaw_encode_table() {
  std::array<uint8_t, 16384> table{};
  for (int i = 0; i < 16384; ++i) table[i] = encode_ulaw((i - 8192) * 4);
  return table;
}

constexpr auto kUlawEncodeTable = make_ulaw_encode_table();

static_assert(kUlawTable[0xFF] == 0 && kUlawTable[0x7F] == 0);
static_assert(kAlawTable[0xD5] == 8 && kAlawTable[0x55] == -8);

class G711Codec final : public VoiceCodec {
 public:
  explicit G711Codec(bool alaw) : alaw_(alaw) {}

  int coder() const override { return alaw_ ? kCoderPcma : kCoderPcmu; }
  int payload_type() const override { return alaw_ ? 8 : 0; }
  int frame_samples() const override { return kFrameSamples; }
  int frame_bytes() const override { return kFrameSamples; }

  void encode(std::span<const int16_t> pcm8k, std::vector<uint8_t>& out) override {
    const uint8_t idle = alaw_ ? linear_to_alaw(0) : linear_to_ulaw(0);
    for (int i = 0; i < kFrameSamples; ++i) {
      if (static_cast<size_t>(i) >= pcm8k.size()) {
        out.push_back(idle);
      } else {
        out.push_back(alaw_ ? linear_to_alaw(pcm8k[i]) : linear_to_ulaw(pcm8k[i]));
      }
    }
  }

  void decode(std::span<const uint8_t> frame, std::vector<int16_t>& pcm8k) override {
    const size_t start = pcm8k.size();
    pcm8k.resize(start + kFrameSamples);
    std::span<int16_t> dst(pcm8k.data() + start, kFrameSamples);
    const size_t have = std::min(frame.size(), dst.size());
    for (size_t i = 0; i < have; ++i) dst[i] = alaw_ ? alaw_to_linear(frame[i]) : ulaw_to_linear(frame[i]);
    if (have < dst.size()) {
      // A short frame: what is missing is concealed from what came before.
      concealer_.received(dst.first(have));
      concealer_.fill(dst.subspan(have));
      return;
    }
    concealer_.received(dst);
  }

  void conceal(std::vector<int16_t>& pcm8k) override {
    const size_t start = pcm8k.size();
    pcm8k.resize(start + kFrameSamples);
    concealer_.fill(std::span<int16_t>(pcm8k.data() + start, kFrameSamples));
  }

 private:
  static constexpr int kFrameSamples = 80;  // 10 ms, one byte per sample
  bool alaw_;
  FrameConcealer concealer_;
};

}  // namespace

uint8_t linear_to_ulaw(int16_t sample) { return kUlawEncodeTable[(sample >> 2) + 8192]; }

int16_t ulaw_to_linear(uint8_t code) { return kUlawTable[code]; }

uint8_t linear_to_alaw(int16_t sample) {
  int value = sample;
  int sign = 0x80;
  if (value < 0) {
    // A-law is symmetric around -1/2: -1 codes like 0 with the sign bit clear.
    value = -value - 1;
    sign = 0;
  }
  const int seg = segment_of(value);
  int code;
  if (seg == 0) {
    code = (value >> 4) & 0x0F;
  } else {
    code = (seg << 4) | ((value >> (seg + 3)) & 0x0F);
  }
  return static_cast<uint8_t>((sign | code) ^ 0x55);
}

int16_t alaw_to_linear(uint8_t code) { return kAlawTable[code]; }

std::unique_ptr<VoiceCodec> make_g711_codec(bool alaw) { return std::make_unique<G711Codec>(alaw); }

}  // namespace voiced::sim
