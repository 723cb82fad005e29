/*
 * Decodes the text form of an SRTP key into 30 bytes and wipes key material from memory. The
 * text's length alone picks the encoding, 60 characters for hex and 40 for base64, and neither is
 * tried as a fallback for the other. The decoders write into the caller's array as they go and
 * stop at the first bad character; parse_srtp_key then clears what they left.
 */
#include "rtp/srtp_key.h"

#include <string.h>  // explicit_bzero

namespace voiced {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Standard alphabet only: '-', '_' and the padding '=' give -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool parse_hex(std::string_view text, SrtpKeyBytes& out) {
  for (size_t i = 0; i < kSrtpKeyBytes; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    // Checked before the shift, so -1 never gets into a byte; '3' and 'f' give 3 * 16 + 15 = 63.
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>((high << 4) | low);
  }
  return true;
}

// Four characters carry three bytes; 40 characters are exactly 30 bytes, so no padding occurs.
bool parse_base64(std::string_view text, SrtpKeyBytes& out) {
  for (size_t group = 0; group < kSrtpKeyBase64Chars / 4; ++group) {
    uint32_t bits = 0;
    for (size_t j = 0; j < 4; ++j) {
      const int v = base64_value(text[4 * group + j]);
      if (v < 0) {
        // By now bits may hold key bits from earlier characters of the group, so both ways out
        // clear it.
        secure_wipe(&bits, sizeof bits);
        return false;
      }
      bits = (bits << 6) | static_cast<uint32_t>(v);
    }
    // For example, "AQID" has the values 0, 16, 8, 3, which pack to 0x010203 and come out as bytes
    // 1, 2, 3.
    out[3 * group] = static_cast<uint8_t>(bits >> 16);
    out[3 * group + 1] = static_cast<uint8_t>(bits >> 8);
    out[3 * group + 2] = static_cast<uint8_t>(bits);
    secure_wipe(&bits, sizeof bits);
  }
  return true;
}

}  // namespace

void secure_wipe(void* p, size_t size) {
  // Unlike a plain memset, explicit_bzero is not optimised away when the memory is about to go out
  // of use.
  if (p && size) explicit_bzero(p, size);
}

SrtpKeyParse parse_srtp_key(std::string_view text, SrtpKeyBytes& out) {
  SrtpKeyParse result = SrtpKeyParse::bad_length;
  if (text.size() == kSrtpKeyHexChars) {
    result = parse_hex(text, out) ? SrtpKeyParse::ok : SrtpKeyParse::bad_hex;
  } else if (text.size() == kSrtpKeyBase64Chars) {
    result = parse_base64(text, out) ? SrtpKeyParse::ok : SrtpKeyParse::bad_base64;
  }
  // Covers a wrong length too, so whatever the array held before the call is lost on any failure.
  if (result != SrtpKeyParse::ok) secure_wipe(out.data(), out.size());  // no half key left behind
  return result;
}

const char* srtp_key_parse_message(SrtpKeyParse result) {
  switch (result) {
    case SrtpKeyParse::ok: return "key accepted";
    case SrtpKeyParse::bad_length:
      return "SRTP key refused: give 60 hex digits or 40 base64 characters (30 "
             "bytes)";
    case SrtpKeyParse::bad_hex: return "SRTP key refused: 60 characters but not all hex digits";
    case SrtpKeyParse::bad_base64: return "SRTP key refused: 40 characters but not all base64";
  }
  // Reached only by a value that is none of the enumerators.
  return "SRTP key refused";
}

}  // namespace voiced
