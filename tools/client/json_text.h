#pragma once
// JSON text for the files voicectl writes (the demo's report and picture description): strings
// quoted and escaped so that any path a user picks (quotes, backslashes, control characters)
// stays one valid JSON string with the same bytes.
#include <string>
#include <string_view>

namespace voiced::client {

// `s` as a quoted JSON string: " and \ escaped with a backslash, other bytes below 0x20 as \u00XX,
// everything else (UTF-8 included) as it is.
std::string json_string(std::string_view s);

}  // namespace voiced::client
