// G.723.1 at 6.3 kbit/s through libavcodec. Frames are 30 ms; a frame's length follows from
// the two low bits of its first byte: 24 (6.3 kbit/s), 20 (5.3 kbit/s), 4 (comfort-noise
// descriptor) or 1 (untransmitted) bytes.
//
// Built as a module of its own (the only user of libavcodec and its large tree of libraries),
// loaded by the simulator the first time a channel uses G.723.1.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/sim/voice_codec.h"

namespace voiced::sim {
namespace {

constexpr int kFrameSamples = 240;  // 30 ms
constexpr int kFrameBytes = 24;     // 6.3 kbit/s
constexpr std::array<size_t, 4> kBytesByType = {24, 20, 4, 1};
constexpr int kMutedFromErasure = 3;  // the third lost frame in a row and those after it are silent

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// The library reports every skipped short frame as a warning; the simulator expects them.
void quiet_library_log() {
  static const bool done = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
  }();
  (void)done;
}

ContextPtr open_context(const AVCodec* codec, bool encoder) {
  if (!codec) return nullptr;
  ContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return nullptr;
  ctx->sample_rate = 8000;
  const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (av_channel_layout_copy(&ctx->ch_layout, &mono) < 0) return nullptr;
  if (encoder) {
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx->bit_rate = 6300;
    ctx->time_base = AVRational{1, 8000};
  }
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  return ctx;
}

int16_t float_to_sample(float v) {
  return static_cast<int16_t>(std::clamp(std::lround(v * 32768.0f), -32768L, 32767L));
}

// First channel of a decoded frame, whatever sample format the decoder chose.
void append_decoded(const AVFrame& frame, std::span<int16_t> dst, size_t& written) {
  const size_t n = std::min(static_cast<size_t>(std::max(frame.nb_samples, 0)), dst.size() - written);
  const int channels = std::max(frame.ch_layout.nb_channels, 1);
  for (size_t i = 0; i < n; ++i) {
    int16_t s = 0;
    switch (frame.format) {
      case AV_SAMPLE_FMT_S16: s = reinterpret_cast<const int16_t*>(frame.data[0])[i * channels]; break;
      case AV_SAMPLE_FMT_S16P: s = reinterpret_cast<const int16_t*>(frame.data[0])[i]; break;
      case AV_SAMPLE_FMT_FLT: s = float_to_sample(reinterpret_cast<const float*>(frame.data[0])[i * channels]); break;
      case AV_SAMPLE_FMT_FLTP: s = float_to_sample(reinterpret_cast<const float*>(frame.data[0])[i]); break;
      default: break;
    }
    dst[written++] = s;
  }
}

class G7231Codec final : public VoiceCodec {
 public:
  G7231Codec() {
    quiet_library_log();
    encoder_ = open_context(avcodec_find_encoder(AV_CODEC_ID_G723_1), true);
    decoder_ = open_context(avcodec_find_decoder(AV_CODEC_ID_G723_1), false);
    input_.reset(av_frame_alloc());
    output_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (encoder_ && input_) {
      input_->nb_samples = kFrameSamples;
      input_->format = AV_SAMPLE_FMT_S16;
      input_->sample_rate = 8000;
      const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
      if (av_channel_layout_copy(&input_->ch_layout, &mono) < 0 || av_frame_get_buffer(input_.get(), 0) < 0) {
        encoder_.reset();
      }
    }
  }

  int coder() const override { return kCoderG7231; }
  int payload_type() const override { return 4; }
  int frame_samples() const override { return kFrameSamples; }
  int frame_bytes() const override { return kFrameBytes; }

  void encode(std::span<const int16_t> pcm8k, std::vector<uint8_t>& out) override {
    const size_t start = out.size();
    out.resize(start + kFrameBytes, 0);
    if (!encoder_ || !packet_ || av_frame_make_writable(input_.get()) < 0) return;
    auto* samples = reinterpret_cast<int16_t*>(input_->data[0]);
    const size_t n = std::min(pcm8k.size(), static_cast<size_t>(kFrameSamples));
    std::copy_n(pcm8k.begin(), n, samples);
    std::fill(samples + n, samples + kFrameSamples, int16_t{0});
    input_->pts = pts_;
    pts_ += kFrameSamples;
    if (avcodec_send_frame(encoder_.get(), input_.get()) < 0) return;
    // The encoder has no look-ahead: one frame in, one packet out.
    while (avcodec_receive_packet(encoder_.get(), packet_.get()) == 0) {
      const size_t bytes = std::min(static_cast<size_t>(packet_->size), static_cast<size_t>(kFrameBytes));
      std::copy_n(packet_->data, bytes, out.begin() + static_cast<std::ptrdiff_t>(start));
      av_packet_unref(packet_.get());
    }
  }

  void decode(std::span<const uint8_t> frame, std::vector<int16_t>& pcm8k) override {
    if (frame.empty() || frame.size() < kBytesByType[frame[0] & 0x03]) {
      // A frame cut short cannot be parsed: the decoder treats it as lost.
      conceal(pcm8k);
      return;
    }
    erased_in_row_ = 0;
    run_decoder(frame.first(kBytesByType[frame[0] & 0x03]), pcm8k);
  }

  void conceal(std::vector<int16_t>& pcm8k) override {
    // The codec rebuilds the first two lost frames from the last excitation and mutes from
    // the third on. The library has no call for a lost frame, but it conceals a full-rate frame
    // whose first pitch lag holds a forbidden code (124..127: bits 26..32, all set here). Its
    // muting of the third frame leaves the synthesis filter ringing, so the mute is done here.
    if (++erased_in_row_ >= kMutedFromErasure) {
      pcm8k.resize(pcm8k.size() + kFrameSamples, 0);
      return;
    }
    std::array<uint8_t, kFrameBytes> erased{};
    erased[3] = 0xFC;
    erased[4] = 0x01;
    run_decoder(erased, pcm8k);
  }

 private:
  void run_decoder(std::span<const uint8_t> frame, std::vector<int16_t>& pcm8k) {
    const size_t start = pcm8k.size();
    pcm8k.resize(start + kFrameSamples, 0);
    std::span<int16_t> dst(pcm8k.data() + start, kFrameSamples);
    if (!decoder_ || !packet_ || !output_) return;
    // A packet of the library's own allocation carries the zero padding its bit reader needs.
    if (av_new_packet(packet_.get(), static_cast<int>(frame.size())) < 0) return;
    std::copy(frame.begin(), frame.end(), packet_->data);
    const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (sent < 0) return;
    size_t written = 0;
    while (avcodec_receive_frame(decoder_.get(), output_.get()) == 0) {
      append_decoded(*output_, dst, written);
      av_frame_unref(output_.get());
    }
  }

  ContextPtr encoder_;
  ContextPtr decoder_;
  FramePtr input_;
  FramePtr output_;
  PacketPtr packet_;
  int64_t pts_ = 0;
  int erased_in_row_ = 0;  // lost frames since the last good one
};

}  // namespace

}  // namespace voiced::sim

// The module's one entry point. The caller owns the codec and keeps the module loaded while any
// codec lives.
extern "C" __attribute__((visibility("default"))) voiced::sim::VoiceCodec* voiced_make_g7231_codec() {
  return std::make_unique<voiced::sim::G7231Codec>().release();
}
