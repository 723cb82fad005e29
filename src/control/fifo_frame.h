#pragma once
// The message frame of all four FIFOs: a 12-byte header (CMD, reserved, len; 32-bit words in
// host byte order) followed by `len` payload bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace voiced {

struct fifo_header {
  uint32_t CMD = 0;
  uint32_t reserved = 0;
  int32_t len = 0;
};
static_assert(sizeof(fifo_header) == 12, "the frame header is three 32-bit words");

inline constexpr size_t kFifoHeaderSize = sizeof(fifo_header);
// Largest payload a reader accepts; a header asking for more is refused.
inline constexpr int32_t kMaxFifoPayload = 65536;
// Code of every event message.
inline constexpr uint32_t kEventCmd = 3;

// A delivered message: the header and its own copy of the payload (empty when len is 0).
struct fifo_data {
  fifo_header head;
  std::vector<uint8_t> data;
};

// Bounds-checked reads of a command payload. The dispatcher refuses payloads shorter than the
// record a handler reads, so handlers read fixed offsets; a text field must end within its field.
class Payload {
 public:
  Payload() = default;
  explicit Payload(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t size() const { return bytes_.size(); }
  bool has(size_t offset, size_t length) const { return offset <= bytes_.size() && length <= bytes_.size() - offset; }

  uint32_t u32(size_t offset) const { return word<uint32_t>(offset); }
  int32_t i32(size_t offset) const { return word<int32_t>(offset); }
  uint8_t u8(size_t offset) const { return has(offset, 1) ? bytes_[offset] : 0; }
  // NUL-terminated text inside [offset, offset + field_size) (clipped to the payload); nullopt when
  // no NUL ends it there.
  std::optional<std::string_view> text(size_t offset, size_t field_size) const {
    if (offset >= bytes_.size()) return std::nullopt;
    size_t end = std::min(bytes_.size(), offset + field_size);
    const auto* begin = reinterpret_cast<const char*>(bytes_.data() + offset);
    const void* nul = std::memchr(begin, 0, end - offset);
    if (!nul) return std::nullopt;
    return std::string_view(begin, static_cast<const char*>(nul) - begin);
  }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  template <typename T>
  T word(size_t offset) const {
    T v{};
    if (has(offset, sizeof(T))) std::memcpy(&v, bytes_.data() + offset, sizeof(T));
    return v;
  }
  std::span<const uint8_t> bytes_;
};

}  // namespace voiced
