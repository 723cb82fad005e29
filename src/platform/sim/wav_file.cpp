/*
 * Reads and writes 16-bit mono PCM WAV files. Reading loads the file whole, walks its RIFF chunks
 * while checking sizes against the bytes left, and brings 16 kHz audio down to 8 kHz. Writing goes
 * either in one call or through a WavWriter, which queues samples, places them behind a fixed
 * 44-byte header on flush() and then updates the two size fields there. Its methods share the
 * queue and two counters, for samples written and samples the header accounts for, and it takes
 * audio only while a file is open.
 */
#include "platform/sim/wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/sim/resample_2x.h"

namespace voiced::sim {
namespace {

constexpr size_t kHeaderBytes = 44;
constexpr uint32_t kRiffSizeOffset = 4;
constexpr uint32_t kDataSizeOffset = 40;
// Largest data chunk whose RIFF size (data + 36) still fits in 32 bits, in whole samples.
constexpr uint64_t kMaxDataBytes = (std::numeric_limits<uint32_t>::max() - 36u) & ~uint64_t{1};
// Microphone files are read whole; an hour at 16 kHz is far more than a test needs.
constexpr uint64_t kMaxFileBytes = 128u << 20;
constexpr uint32_t kStreamingSize = 0xFFFFFFFF;  // "size unknown", left by writers that could not seek
constexpr size_t kAutoFlushSamples = 8000;       // one second

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// Does no bounds check: the caller must know that at + 1 lies inside the span. Assembling the
// value by shifts makes the result independent of the host's byte order.
uint16_t get_le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t get_le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The array type admits only four-character tags plus the terminator, but the caller must have
// checked that four bytes are there.
bool tag_is(std::span<const uint8_t> b, size_t at, const char (&tag)[5]) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

std::array<uint8_t, kHeaderBytes> make_header(uint32_t data_bytes) {
  std::array<uint8_t, kHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out its own 8-byte prefix, so it is the other 36 header bytes plus the
  // data: 100 samples give 200 and 236.
  put_le32(h.data() + kRiffSizeOffset, data_bytes + 36);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_le32(h.data() + 16, 16);            // fmt chunk size
  put_le16(h.data() + 20, kFormatPcm);
  put_le16(h.data() + 22, 1);             // channels
  put_le32(h.data() + 24, 8000);          // sample rate
  put_le32(h.data() + 28, 8000 * 2);      // byte rate
  put_le16(h.data() + 32, 2);             // block align
  put_le16(h.data() + 34, 16);            // bits per sample
  std::memcpy(h.data() + 36, "data", 4);
  put_le32(h.data() + kDataSizeOffset, data_bytes);
  return h;
}

// Writes all of `bytes` at `offset`; returns how many were written before an error.
size_t pwrite_all(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    // pwrite takes its own offset, so appending data and patching the header can share one
    // descriptor without seeking.
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::vector<uint8_t> samples_to_bytes(std::span<const int16_t> samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) put_le16(bytes.data() + 2 * i, static_cast<uint16_t>(samples[i]));
  return bytes;
}

// Returns false so that a caller can report and leave in one statement; a null error drops the
// message.
bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>& bytes, std::string* error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(error, path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(error, path + ": " + std::strerror(errno));
  // The buffer below is sized from st_size, which gives no usable length for a pipe or a device.
  if (!S_ISREG(st.st_mode)) return fail(error, path + ": not a regular file");
  // Checked before the resize, so an oversized file is refused without allocating memory for it.
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return fail(error, path + ": file too large");
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error, path + ": " + std::strerror(errno));
    if (n == 0) break;  // shrank while we read: take what is there
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return true;
}

struct PcmFormat {
  uint32_t rate = 0;
};

// Checks the fmt chunk body; on success `format` holds the sample rate.
bool parse_fmt(std::span<const uint8_t> body, PcmFormat& format, std::string* error) {
  // Sixteen bytes cover the fields read below, the last being the bit depth at offset 14; the
  // extensible form needs its own, longer check.
  if (body.size() < 16) return fail(error, "fmt chunk too short");
  uint16_t tag = get_le16(body, 0);
  if (tag == kFormatExtensible) {
    // The sub-format GUID begins with the plain format tag.
    if (body.size() < 40) return fail(error, "extensible fmt chunk too short");
    tag = get_le16(body, 24);
  }
  if (tag != kFormatPcm) return fail(error, "not PCM (format " + std::to_string(tag) + ")");
  const uint16_t channels = get_le16(body, 2);
  const uint32_t rate = get_le32(body, 4);
  const uint16_t bits = get_le16(body, 14);
  if (channels != 1) return fail(error, "not mono (" + std::to_string(channels) + " channels)");
  if (bits != 16) return fail(error, "not 16-bit (" + std::to_string(bits) + " bits)");
  if (rate != 8000 && rate != 16000) return fail(error, "unsupported sample rate " + std::to_string(rate));
  format.rate = rate;
  return true;
}

}  // namespace

std::optional<std::vector<int16_t>> read_wav_8k(const std::string& path, std::string* error) {
  std::vector<uint8_t> file;
  if (!read_whole_file(path, file, error)) return std::nullopt;
  const std::span<const uint8_t> bytes(file);
  // The length test must come first, since tag_is() reads without checking.
  if (bytes.size() < 12 || !tag_is(bytes, 0, "RIFF") || !tag_is(bytes, 8, "WAVE")) {
    fail(error, path + ": not a RIFF/WAVE file");
    return std::nullopt;
  }

  std::optional<PcmFormat> format;
  std::span<const uint8_t> data;
  bool have_data = false;
  uint64_t pos = 12;
  // Goes on only while a full 8-byte chunk header remains. Chunks other than fmt and data are
  // skipped by their size, and the first data chunk ends the walk.
  while (!have_data && pos + 8 <= bytes.size()) {
    const uint32_t size = get_le32(bytes, pos + 4);
    const uint64_t body = pos + 8;
    // The loop condition guarantees body <= bytes.size(), so this unsigned subtraction cannot
    // wrap.
    const uint64_t left = bytes.size() - body;
    if (tag_is(bytes, pos, "data")) {
      if (!format) {
        fail(error, path + ": data chunk before fmt chunk");
        return std::nullopt;
      }
      // The streaming marker is exempt because it is no real length; such data runs to the end of
      // the file.
      if (size != kStreamingSize && size > left) {
        fail(error, path + ": data chunk runs past the end of the file");
        return std::nullopt;
      }
      data = bytes.subspan(body, size == kStreamingSize ? left : size);
      have_data = true;
      break;
    }
    if (size > left) {
      fail(error, path + ": chunk runs past the end of the file");
      return std::nullopt;
    }
    if (tag_is(bytes, pos, "fmt ")) {
      PcmFormat parsed;
      std::string why;
      if (!parse_fmt(bytes.subspan(body, size), parsed, &why)) {
        fail(error, path + ": " + why);
        return std::nullopt;
      }
      format = parsed;
    }
    // A 5-byte chunk at position 12 has its body at 20 and its successor at 26, not 25.
    pos = body + size + (size & 1);  // chunks are padded to even length
  }
  if (!format || !have_data) {
    fail(error, path + (format ? ": no data chunk" : ": no fmt chunk"));
    return std::nullopt;
  }

  // An odd trailing byte is ignored: 5 data bytes give 2 samples.
  std::vector<int16_t> samples(data.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(get_le16(data, 2 * i));
  // parse_fmt() lets through only 8000 and 16000, so whatever is not decimated here is already at
  // 8 kHz.
  if (format->rate == 16000) return decimate_whole(samples);
  return samples;
}

bool write_wav_8k(const std::string& path, std::span<const int16_t> samples) {
  // Refused before the open, which would truncate an existing file.
  if (samples.size() * 2 > kMaxDataBytes) return false;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return false;
  const auto header = make_header(static_cast<uint32_t>(samples.size() * 2));
  const std::vector<uint8_t> data = samples_to_bytes(samples);
  // True only if every byte was written. A short header skips the data, and a failed write leaves
  // the partial file in place.
  return pwrite_all(fd.get(), header, 0) == header.size() && pwrite_all(fd.get(), data, kHeaderBytes) == data.size();
}

WavWriter::~WavWriter() { flush(); }

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    // Samples queued here belong to the current file, so they must go out before its descriptor is
    // replaced.
    flush();
    fd_ = std::move(other.fd_);
    pending_ = std::move(other.pending_);
    written_ = other.written_;
    patched_ = other.patched_;
  }
  return *this;
}

bool WavWriter::open(const std::string& path) {
  // Finishes the previous file while the counters still describe it; they are reset next.
  flush();
  pending_.clear();
  written_ = 0;
  patched_ = 0;
  fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd_.valid()) return false;
  // Zero sizes agree with written_ and patched_ both being 0, so a file that gets no audio is
  // already a complete, empty WAV.
  const auto header = make_header(0);
  if (pwrite_all(fd_.get(), header, 0) != header.size()) {
    fd_.reset();
    return false;
  }
  return true;
}

void WavWriter::append(std::span<const int16_t> audio) {
  if (!is_open()) return;
  // Counted in samples, two bytes each. Audio beyond what the 32-bit size fields can describe is
  // cut off.
  const uint64_t room = kMaxDataBytes / 2 - samples();
  const auto take = static_cast<std::ptrdiff_t>(std::min<uint64_t>(room, audio.size()));
  pending_.insert(pending_.end(), audio.begin(), audio.begin() + take);
  // A shorter remainder waits for more audio, an explicit flush(), a reopening or the destructor.
  if (pending_.size() >= kAutoFlushSamples) flush();
}

void WavWriter::append_silence(size_t count) {
  if (!is_open()) return;
  const uint64_t room = kMaxDataBytes / 2 - samples();
  auto left = static_cast<size_t>(std::min<uint64_t>(room, count));
  // A second at a time: a receiver left unused for minutes would otherwise buffer all of its
  // silence at once, and the buffer keeps that size after it is written out.
  while (left > 0 && is_open()) {
    // With an empty queue, 20000 samples go in as 8000, 8000 and 4000; the first two parts are
    // flushed and the last stays queued.
    const size_t n = std::min(left, kAutoFlushSamples);
    pending_.resize(pending_.size() + n, 0);
    left -= n;
    if (pending_.size() >= kAutoFlushSamples) flush();
  }
}

void WavWriter::flush() {
  // Returns early when nothing is queued and the header is current, so repeated calls cost no
  // writes.
  if (!is_open() || (pending_.empty() && patched_ == written_)) return;
  if (!pending_.empty()) {
    const std::vector<uint8_t> bytes = samples_to_bytes(pending_);
    // The position follows from written_, not from the file's end: after 8000 samples the next go
    // to byte 16044. Half a sample left by a short write is therefore overwritten by the next
    // data.
    const size_t done = pwrite_all(fd_.get(), bytes, kHeaderBytes + written_ * 2);
    // Whatever did not make it (a full disk) is dropped; the sizes below cover only whole samples written.
    written_ += done / 2;
    pending_.clear();
  }
  // The sizes follow the data, so a process that dies in between leaves a header describing less
  // audio than was written, not more.
  std::array<uint8_t, 4> size{};
  const auto data_bytes = static_cast<uint32_t>(written_ * 2);
  put_le32(size.data(), data_bytes + 36);
  pwrite_all(fd_.get(), size, kRiffSizeOffset);
  put_le32(size.data(), data_bytes);
  pwrite_all(fd_.get(), size, kDataSizeOffset);
  patched_ = written_;
}

}  // namespace voiced::sim
