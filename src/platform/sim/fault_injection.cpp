/*
 * Parses the fault list once, in the constructor, into tables indexed by command code; fail_now
 * then looks a call up there and uses up its count. The download answer is held apart and has no
 * effect on fail_now.
 */
#include "platform/sim/fault_injection.h"

#include <charconv>

namespace voiced::sim {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be a number; "0x" selects hexadecimal.
bool parse_u32(std::string_view s, uint32_t& out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  // from_chars stops at the first character that is no digit, so "12x" is refused only by the end
  // check, with 12 already in out. A value too large for 32 bits comes back as an error.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

FaultInjector::FaultInjector(std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item.empty()) continue;
    if (!parse_item(item)) rejected_.emplace_back(item);
  }
}

bool FaultInjector::parse_item(std::string_view item) {
  uint32_t code = 0;
  if (const size_t eq = item.find('='); eq != std::string_view::npos) {
    uint32_t answer = 0;
    if (!parse_u32(trim(item.substr(0, eq)), code) || code != 0) return false;
    if (!parse_u32(trim(item.substr(eq + 1)), answer)) return false;
    download_answer_ = answer;
    return true;
  }
  if (const size_t colon = item.find(':'); colon != std::string_view::npos) {
    uint32_t count = 0;
    if (!parse_u32(trim(item.substr(0, colon)), code) || code > kMaxCode) return false;
    if (!parse_u32(trim(item.substr(colon + 1)), count)) return false;
    // Repeated items add up: "17:3,17:2" fails five calls.
    remaining_[code] += count;
    return true;
  }
  if (!parse_u32(item, code) || code > kMaxCode) return false;
  always_[code] = true;
  return true;
}

bool FaultInjector::fail_now(uint32_t code) {
  if (code > kMaxCode) return false;
  // A code that always fails is answered before its count is touched, so in "5,5:2" the 2 is never
  // used up.
  if (always_[code]) return true;
  if (remaining_[code] == 0) return false;
  --remaining_[code];
  return true;
}

}  // namespace voiced::sim
