#include "media/mp3_decoder.h"
#include "media/media_file_open.h"

#include <fcntl.h>
#include <mad.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "media/url_fetch.h"
#include "platform/unique_fd.h"

namespace voiced {
namespace {

constexpr uint32_t kTargetRate = 8000;
constexpr uint32_t kReadChunk = 2048;
constexpr uint32_t kFileLowWater = 8192;     // a file is read only below this much unconsumed input
constexpr uint32_t kCompactAfter = 65536;    // move unconsumed input to the front past this point
constexpr uint32_t kUrlLowWater = 2048;      // a stream below this refills its whole cache
constexpr uint32_t kResampleSamples = 13824;
// A file's frame search (a long tag or junk before the audio) reads at most this many chunks in
// one call, so one call never reads a whole large file; the next call goes on.
constexpr int kRefillsPerCall = 16;
// A stream is taken for one that never decodes (another format, or no audio at all) once the
// decoder has searched this much of it, and the stall limit has passed, without a clean frame.
// A stream that is merely slow has searched little when its cache runs dry, so it is not cut.
constexpr uint64_t kUndecodableBytes = 65536;
// Decoder messages of one kind are printed at most once in this time: a stream of junk would
// otherwise print one for every frame sync it tries.
constexpr std::chrono::seconds kMessageInterval{1};

// Prints one kind of message at most once per interval; the next one printed says how many were
// held back in between.
class MessageLimit {
 public:
  bool allow(std::chrono::steady_clock::time_point t) {
    if (printed_any_ && t - last_ < kMessageInterval) {
      ++held_back_;
      return false;
    }
    if (held_back_ != 0) std::printf("Mp3_Decode : %u like messages held back\n", held_back_);
    held_back_ = 0;
    last_ = t;
    printed_any_ = true;
    return true;
  }

 private:
  bool printed_any_ = false;
  unsigned held_back_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

enum class Flow { Continue, Stop, Break, NotReady };
enum class FrameResult { Frame, NeedInput, End, Fail };

struct MadState {
  mad_stream stream;
  mad_frame frame;
  mad_synth synth;
};

}  // namespace

class Mp3Handle {
 public:
  explicit Mp3Handle(MulawFeedback& feedback) : feedback_(feedback) {}
  ~Mp3Handle() {
    if (mad_) {
      mad_synth_finish(&mad_->synth);
      mad_frame_finish(&mad_->frame);
      mad_stream_finish(&mad_->stream);
    }
  }
  Mp3Handle(const Mp3Handle&) = delete;
  Mp3Handle& operator=(const Mp3Handle&) = delete;

  UniqueFd file;
  std::optional<UrlFetch> url;
  Mp3UrlOptions url_options;

  // Allocates the buffers and sets up the libmad records on an empty input.
  bool initial() {
    try {
      input_.assign(kMp3InputBytes + MAD_BUFFER_GUARD, 0);
      mad_ = std::make_unique<MadState>();
    } catch (const std::bad_alloc&) {
      return false;
    }
    mad_stream_init(&mad_->stream);
    mad_frame_init(&mad_->frame);
    mad_synth_init(&mad_->synth);
    mad_stream_options(&mad_->stream, 0);
    mad_stream_buffer(&mad_->stream, input_.data(), 0);
    last_data_ = url_options.now();
    last_frame_ = last_data_;
    return true;
  }

  int decode(uint8_t* out, uint32_t len);

 private:
  Flow input_step();
  Flow read_file(uint32_t room, uint32_t& got);
  void read_url(uint32_t room, uint32_t& got);
  FrameResult decode_frame();
  Flow output_step(const mad_pcm& pcm);
  void append_guard(uint32_t& got) {
    std::memset(input_.data() + filled() + got, 0, MAD_BUFFER_GUARD);
    got += MAD_BUFFER_GUARD;
  }
  uint32_t unconsumed() const { return static_cast<uint32_t>(mad_->stream.bufend - mad_->stream.next_frame); }
  uint32_t filled() const { return static_cast<uint32_t>(mad_->stream.bufend - input_.data()); }
  uint32_t available() const { return out_fill_ - out_pos_; }
  void request_refill() {
    if (cache_full_ && cache_messages_.allow(url_options.now())) std::printf("Cache again ...\n");
    cache_full_ = false;
  }
  uint64_t consumed() const { return total_read_ - unconsumed(); }
  bool undecodable() const {
    return consumed() - consumed_at_frame_ >= kUndecodableBytes &&
           url_options.now() - last_frame_ >= url_options.stall_limit;
  }

  MulawFeedback& feedback_;
  bool ended_ = false;       // the source has no more data: end of file, of stream, or a stall
  bool cache_full_ = false;  // stream: the input buffer was filled since the last refill request
  std::vector<uint8_t> input_;  // kMp3InputBytes plus room for the guard bytes
  std::unique_ptr<MadState> mad_;
  std::array<uint8_t, kMp3OutputBytes> out_{};
  uint32_t out_fill_ = 0;
  uint32_t out_pos_ = 0;
  std::vector<int32_t> resampled_;  // allocated while the source rate needs resampling
  std::array<ResampleState, 2> resample_{};
  std::chrono::steady_clock::time_point last_data_{};
  std::chrono::steady_clock::time_point last_frame_{};  // of the last frame decoded without error
  uint64_t total_read_ = 0;         // input bytes read from the source, guard bytes included
  uint64_t consumed_at_frame_ = 0;  // consumed() after the last frame decoded without error
  MessageLimit header_messages_, frame_messages_, cache_messages_;
};

void Mp3HandleDeleter::operator()(Mp3Handle* handle) const { std::default_delete<Mp3Handle>()(handle); }

Flow Mp3Handle::input_step() {
  mad_stream& stream = mad_->stream;
  if (ended_) {
    // What is buffered at the end is still decoded; only an empty buffer stops.
    return unconsumed() ? Flow::Continue : Flow::Stop;
  }
  if (!url && unconsumed() >= kFileLowWater) return Flow::Continue;

  if (stream.next_frame - input_.data() > static_cast<ptrdiff_t>(kCompactAfter)) {
    // Also with nothing left over: a buffer consumed exactly to its end must not stay full.
    const uint32_t left = unconsumed();
    std::memmove(input_.data(), stream.next_frame, left);
    mad_stream_buffer(&stream, input_.data(), left);
  }
  if (filled() >= kMp3InputBytes) {
    if (url) last_data_ = url_options.now();  // not waiting on the network while full
    return Flow::Continue;
  }
  if (url && unconsumed() < kUrlLowWater) request_refill();

  const uint32_t room = kMp3InputBytes - filled();
  uint32_t got = 0;
  if (url) {
    read_url(room, got);
  } else if (read_file(room, got) == Flow::Break) {
    return Flow::Break;
  }
  stream.bufend += got;
  total_read_ += got;

  if (url && !cache_full_) {
    if (filled() < kMp3InputBytes && !ended_) return Flow::NotReady;
    cache_full_ = true;
  }
  return Flow::Continue;
}

Flow Mp3Handle::read_file(uint32_t room, uint32_t& got) {
  ssize_t n;
  do {
    n = ::read(file.get(), input_.data() + filled(), std::min(room, kReadChunk));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Flow::Break;
  if (n == 0) {
    ended_ = true;
    append_guard(got);
  } else {
    got = static_cast<uint32_t>(n);
  }
  return Flow::Continue;
}

void Mp3Handle::read_url(uint32_t room, uint32_t& got) {
  // Takes whatever has arrived, never waits.
  while (got < room) {
    const ssize_t n = url->read(input_.data() + filled() + got, room - got);
    if (n > 0) {
      got += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) break;
    ended_ = true;  // end of the document, or a broken pipe
    break;
  }
  const auto now = url_options.now();
  if (got > 0) {
    last_data_ = now;
  } else if (!ended_ && now - last_data_ >= url_options.stall_limit) {
    std::printf("Mp3_Decode : stream stalled, ending it\n");
    ended_ = true;
  }
  if (ended_) {
    url->stop();
    append_guard(got);
  }
}

FrameResult Mp3Handle::decode_frame() {
  mad_stream& stream = mad_->stream;
  mad_frame& frame = mad_->frame;
  while (mad_header_decode(&frame.header, &stream) == -1) {
    // Short of input with more to come is no error: read on and try again.
    if (stream.error == MAD_ERROR_BUFLEN && !ended_) return FrameResult::NeedInput;
    if (header_messages_.allow(url_options.now())) std::printf("header decode : %s\n", mad_stream_errorstr(&stream));
    if (!MAD_RECOVERABLE(stream.error)) return FrameResult::End;
  }
  if (mad_frame_decode(&frame, &stream) == -1) {
    if (frame_messages_.allow(url_options.now())) std::printf("frame decode : %s\n", mad_stream_errorstr(&stream));
    if (!MAD_RECOVERABLE(stream.error)) return FrameResult::End;
  } else {
    // Only a frame that decodes cleanly shows the stream is audio this decoder knows; junk
    // yields a damaged frame now and then.
    last_frame_ = url_options.now();
    consumed_at_frame_ = consumed();
  }
  mono_filter(frame);
  mad_synth_frame(&mad_->synth, &frame);
  if (output_step(mad_->synth.pcm) != Flow::Continue) {
    std::printf("Mp3_Decode : output fail !!!\n");
    return FrameResult::Fail;
  }
  return FrameResult::Frame;
}

Flow Mp3Handle::output_step(const mad_pcm& pcm) {
  if (out_pos_ >= out_fill_) {
    out_fill_ = 0;
  } else {
    std::memmove(out_.data(), out_.data() + out_pos_, out_fill_ - out_pos_);
    out_fill_ -= out_pos_;
  }
  out_pos_ = 0;

  const uint32_t rate = pcm.samplerate;
  const uint32_t off = rate > kTargetRate ? rate - kTargetRate : kTargetRate - rate;
  if (off >= (rate * 2) / 100) {
    if (resampled_.empty()) {
      try {
        resampled_.resize(kResampleSamples);
      } catch (const std::bad_alloc&) {
        return Flow::Break;
      }
    }
    if (resample_init(resample_[0], rate, kTargetRate) != 0 || resample_init(resample_[1], rate, kTargetRate) != 0) {
      resampled_ = {};
      std::printf("output : resample [ %d -> %d ]\n", static_cast<int>(rate), static_cast<int>(kTargetRate));
      std::printf("output : resample_init fail !!!\n");
      return Flow::Break;
    }
  } else if (!resampled_.empty()) {
    resampled_ = {};
  }

  const int32_t* samples = pcm.samples[0];
  uint32_t count = pcm.length;
  if (!resampled_.empty()) {
    count = resample_block(resample_[0], pcm.length, pcm.samples[0], resampled_);
    samples = resampled_.data();
  }
  if (count > kMp3OutputBytes - out_fill_) return Flow::Break;
  out_fill_ += audio_pcm_mulaw(out_.data() + out_fill_, count, samples, nullptr, 1, feedback_);
  return Flow::Continue;
}

int Mp3Handle::decode(uint8_t* out, uint32_t len) {
  const bool want = out && len;
  int refills = 0;
  for (;;) {
    const Flow flow = input_step();
    if (flow == Flow::Stop || flow == Flow::Break) {
      std::printf("Mp3_Decode : input fail !!!\n");
      return kMp3Fail;
    }
    if (want && available() >= len) {
      std::memcpy(out, out_.data() + out_pos_, len);
      out_pos_ += len;
      return static_cast<int>(len);
    }
    if (flow == Flow::NotReady) return kMp3NotReady;
    switch (decode_frame()) {
      case FrameResult::Frame:
        if (!want) return static_cast<int>(len);
        break;  // decode on until a whole piece is buffered
      case FrameResult::NeedInput:
        if (url && undecodable()) {
          std::printf("Mp3_Decode : no decodable frame in the stream, ending it\n");
          ended_ = true;
          url->stop();
          return kMp3End;
        }
        if (url) {
          request_refill();
          return kMp3NotReady;
        }
        if (++refills > kRefillsPerCall) return kMp3NotReady;
        break;
      case FrameResult::End:
        return kMp3End;
      case FrameResult::Fail:
        return kMp3Fail;
    }
  }
}

namespace {

Mp3Ptr new_handle(MulawFeedback& feedback) {
  try {
    return Mp3Ptr(std::make_unique<Mp3Handle>(feedback).release());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

Mp3Ptr Mp3_OpenFile(const char* path, MulawFeedback& feedback) {
  std::printf("Mp3_OpenFile\n");
  if (!path) return nullptr;
  UniqueFd fd = open_media_for_read(path);
  struct stat st;
  if (fd.get() <= 0 || ::fstat(fd.get(), &st) != 0) return nullptr;
  Mp3Ptr handle = new_handle(feedback);
  if (!handle) return nullptr;
  handle->file = std::move(fd);
  if (!handle->initial()) return nullptr;
  return handle;
}

Mp3Ptr Mp3_OpenUrl(const char* url, MulawFeedback& feedback, Mp3UrlOptions options) {
  std::printf("Mp3_OpenUrl\n");
  if (!url) return nullptr;
  UrlFetch fetch;
  if (!fetch.start(url, options.program)) return nullptr;
  Mp3Ptr handle = new_handle(feedback);
  if (!handle) return nullptr;
  handle->url.emplace(std::move(fetch));
  if (!options.now) options.now = Mp3UrlOptions{}.now;
  handle->url_options = std::move(options);
  if (!handle->initial()) return nullptr;
  return handle;
}

int Mp3_Decode(Mp3Handle* handle, uint8_t* out, uint32_t len) {
  if (!handle) return kMp3End;
  if (len > kMp3MaxPiece) {
    std::printf("Mp3_Decode : piece of %u bytes too large\n", static_cast<unsigned>(len));
    return kMp3Fail;
  }
  return handle->decode(out, len);
}

void Mp3_Close(Mp3Ptr& handle) {
  std::printf("Mp3_Close\n");
  handle.reset();
}

void Mp3_CloseStream(Mp3Ptr& handle) {
  if (handle && handle->url) Mp3_Close(handle);
}

}  // namespace voiced
