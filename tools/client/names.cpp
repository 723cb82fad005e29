/*
 * Turns the words and numbers a user types into the integers that commands carry, and back into
 * words for display. Three constant tables pair names with values, and the by-name functions hand
 * their own table to lookup_value, which tries the names first and then falls back to parse_i32.
 * The 32-bit parsers both go through parse_integer and narrow its 64-bit result after a range
 * check. Nothing here changes state, so calls may come in any order.
 */
#include "client/names.h"

#include <array>
#include <charconv>
#include <limits>
#include <string>

namespace voiced::client {
namespace {

constexpr std::array kDirections{
    NamedValue{"none", 0},    NamedValue{"handset", 1},    NamedValue{"speaker", 2},
    NamedValue{"headset", 3}, NamedValue{"mic", 4},        NamedValue{"line", 5},
    NamedValue{"l-speak", 6}, NamedValue{"handset-in", 7}, NamedValue{"null", 8},
};

constexpr std::array kCodecs{
    NamedValue{"pcmu", 0}, NamedValue{"g723", 4}, NamedValue{"pcma", 8}, NamedValue{"g722", 9}, NamedValue{"g729", 18},
};

constexpr std::array kToneTypes{
    NamedValue{"dial", 1},   NamedValue{"ringback", 2}, NamedValue{"busy", 3},   NamedValue{"beep", 4},
    NamedValue{"ring1", 5},  NamedValue{"ring2", 6},    NamedValue{"dtmf", 10},  NamedValue{"stop", 20},
    NamedValue{"user0", 40}, NamedValue{"user1", 41},   NamedValue{"user2", 42}, NamedValue{"user3", 43},
    NamedValue{"user4", 44}, NamedValue{"user5", 45},   NamedValue{"user6", 46},
};

// Folds only A to Z, so the result does not depend on the locale. The length check comes first
// because the loop indexes both texts with one counter.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::span<const NamedValue> direction_names() { return kDirections; }
std::span<const NamedValue> codec_names() { return kCodecs; }
std::span<const NamedValue> tone_type_names() { return kToneTypes; }

std::optional<int64_t> parse_integer(std::string_view text) {
  // std::from_chars takes a minus sign but not a plus, so the plus is dropped here; a lone "+" is
  // then empty and refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow shows up in ec, trailing characters in end: "12ab" stops after two characters and is
  // refused as a whole.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int32_t> parse_i32(std::string_view text) {
  auto v = parse_integer(text);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  auto v = parse_integer(text);
  // The comparison runs in 64 bits, so 4294967295 passes, while 4294967296 and -1 give nullopt
  // instead of wrapping.
  if (!v || *v < 0 || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// With the codec table "PCMA" gives 8 by name, and "99" gives 99 although no entry has that value.
std::optional<int32_t> lookup_value(std::span<const NamedValue> table, std::string_view text) {
  for (const NamedValue& entry : table) {
    if (equal_ignoring_case(entry.name, text)) return entry.value;
  }
  return parse_i32(text);
}

std::optional<int32_t> direction_by_name(std::string_view text) { return lookup_value(kDirections, text); }
std::optional<int32_t> codec_by_name(std::string_view text) { return lookup_value(kCodecs, text); }
std::optional<int32_t> tone_type_by_name(std::string_view text) { return lookup_value(kToneTypes, text); }

// Takes 64 bits so that a number too large for a table value is still printed in full.
std::string name_of(std::span<const NamedValue> table, int64_t value) {
  for (const NamedValue& entry : table) {
    if (entry.value == value) return std::string(entry.name);
  }
  return std::to_string(value);
}

std::string table_choices(std::span<const NamedValue> table) {
  std::string out;
  for (const NamedValue& entry : table) {
    if (!out.empty()) out += '|';
    out += entry.name;
  }
  return out;
}

}  // namespace voiced::client
