#pragma once
// SRTP master keys as they travel: 30 raw bytes (16 of key, 14 of salt) in the start command, and
// the two text forms a person types (60 hex digits or base64). Nothing here ever prints a key or
// any part of one; every copy made while parsing is wiped before it is released.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace voiced {

inline constexpr size_t kSrtpKeyBytes = 30;  // master key 16 + master salt 14
inline constexpr size_t kSrtpKeyHexChars = 60;
inline constexpr size_t kSrtpKeyBase64Chars = 40;  // 30 bytes, no padding needed

using SrtpKeyBytes = std::array<uint8_t, kSrtpKeyBytes>;

// Clears `size` bytes at `p` in a way the compiler may not drop as a dead store.
void secure_wipe(void* p, size_t size);

enum class SrtpKeyParse {
  ok,
  bad_length,  // neither 60 nor 40 characters
  bad_hex,     // 60 characters that are not all hex digits
  bad_base64,  // 40 characters that are not all of the base64 alphabet
};

// Reads a key typed as 60 hex digits (either case) or as base64 (standard alphabet) of exactly 30
// bytes. On success `out` holds the key; on any failure `out` is all zero.
SrtpKeyParse parse_srtp_key(std::string_view text, SrtpKeyBytes& out);

// One line saying what was wrong, without the key.
const char* srtp_key_parse_message(SrtpKeyParse result);

}  // namespace voiced
