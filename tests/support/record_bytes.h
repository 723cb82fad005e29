#pragma once
// Expected driver-record bytes for comparisons: a base fill (zeros, or the pattern a test put in
// the driver's memory to show which bytes are kept) with the fields a table names set on top.
// SameBytes compares whole records and lists every differing 32-bit word by offset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <sstream>
#include <vector>

namespace voiced::test {

inline int32_t pattern_word(uint8_t fill) {
  uint32_t v = fill * 0x01010101u;
  return static_cast<int32_t>(v);
}

class ExpectedBytes {
 public:
  ExpectedBytes(size_t size, uint8_t fill) : bytes_(size, fill) {}
  explicit ExpectedBytes(std::span<const uint8_t> base) : bytes_(base.begin(), base.end()) {}

  ExpectedBytes& i32(size_t off, int32_t v) {
    put(off, &v, 4);
    return *this;
  }
  ExpectedBytes& u16(size_t off, uint16_t v) {
    put(off, &v, 2);
    return *this;
  }
  ExpectedBytes& u8(size_t off, uint8_t v) {
    put(off, &v, 1);
    return *this;
  }
  // Every 32-bit word from `first` to `last` (both included).
  ExpectedBytes& words(size_t first, size_t last, int32_t v) {
    for (size_t off = first; off <= last; off += 4) i32(off, v);
    return *this;
  }
  ExpectedBytes& fill(size_t off, size_t len, uint8_t v) {
    if (off + len > bytes_.size()) {
      ADD_FAILURE() << "expected range " << off << "+" << len << " outside " << bytes_.size();
      return *this;
    }
    std::memset(bytes_.data() + off, v, len);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  operator std::span<const uint8_t>() const { return bytes_; }

 private:
  void put(size_t off, const void* v, size_t n) {
    if (off + n > bytes_.size()) {
      ADD_FAILURE() << "expected field at " << off << " outside " << bytes_.size() << " bytes";
      return;
    }
    std::memcpy(bytes_.data() + off, v, n);
  }
  std::vector<uint8_t> bytes_;
};

inline testing::AssertionResult SameBytes(std::span<const uint8_t> expected, std::span<const uint8_t> actual) {
  if (expected.size() != actual.size()) {
    return testing::AssertionFailure() << "size " << actual.size() << ", expected " << expected.size();
  }
  std::ostringstream diff;
  int shown = 0;
  for (size_t off = 0; off < expected.size(); off += 4) {
    const size_t n = std::min<size_t>(4, expected.size() - off);
    if (std::memcmp(expected.data() + off, actual.data() + off, n) == 0) continue;
    int32_t e = 0, a = 0;
    std::memcpy(&e, expected.data() + off, n);
    std::memcpy(&a, actual.data() + off, n);
    if (shown++ < 20) diff << "\n  word at " << off << ": " << a << ", expected " << e;
  }
  if (shown == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << shown << " differing words:" << diff.str();
}

// The block of a write record: its bytes after the 12-byte header.
inline std::span<const uint8_t> block_of(const std::vector<uint8_t>& record) {
  return std::span<const uint8_t>(record).subspan(std::min<size_t>(12, record.size()));
}

}  // namespace voiced::test
