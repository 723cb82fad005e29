#pragma once
// Readable names for the numbers the commands carry: audio directions, codecs (RTP payload
// types) and tone types. Every lookup also takes a plain decimal number, so any value can be
// sent, including ones the daemon refuses.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace voiced::client {

struct NamedValue {
  std::string_view name;
  int32_t value;
};

std::span<const NamedValue> direction_names();  // none 0 … null 8
std::span<const NamedValue> codec_names();      // pcmu 0, g723 4, pcma 8, g722 9, g729 18
std::span<const NamedValue> tone_type_names();  // dial 1 … user6 46

// The value of a name in the table (letter case ignored), or of a decimal number; nullopt otherwise.
std::optional<int32_t> lookup_value(std::span<const NamedValue> table, std::string_view text);

std::optional<int32_t> direction_by_name(std::string_view text);
std::optional<int32_t> codec_by_name(std::string_view text);
std::optional<int32_t> tone_type_by_name(std::string_view text);

// The name of a value in the table, or the value in decimal when it has none.
std::string name_of(std::span<const NamedValue> table, int64_t value);

// The names of a table joined with '|', for messages and help.
std::string table_choices(std::span<const NamedValue> table);

// Decimal integers with an optional sign, the whole text or nothing.
std::optional<int64_t> parse_integer(std::string_view text);
std::optional<int32_t> parse_i32(std::string_view text);
std::optional<uint32_t> parse_u32(std::string_view text);

}  // namespace voiced::client
