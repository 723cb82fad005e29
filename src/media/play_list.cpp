/*
 * Turns a play command's payload into a request and a list of paths, and tells playback how many
 * frames are due. The parsing functions keep no state. The pacing keeps its state in the caller's
 * last and remain, which must be handed back untouched from one call to the next.
 */
#include "media/play_list.h"

#include <algorithm>
#include <climits>

#include "core/clock.h"

namespace voiced {
namespace {

constexpr uint32_t kRingSlots = 200;

std::string bounded(std::string path) {
  if (path.size() > kPlayPathMax) path.clear();
  return path;
}

}  // namespace

std::optional<PlayRequest> parse_play_request(const Payload& payload) {
  // Checked first, so that the size subtraction below cannot wrap.
  if (!payload.has(0, kPlayRequestFixedBytes)) return std::nullopt;
  const auto text = payload.text(kPlayRequestFixedBytes, payload.size() - kPlayRequestFixedBytes);
  if (!text) return std::nullopt;
  return PlayRequest{payload.u32(0), payload.u32(4), payload.i32(8), payload.u32(12), *text};
}

int32_t play_times_of(int32_t requested) {
  if (requested < 2) return requested;
  // Multiplied in 64 bits: 2 gives 20, while 300000000 would overflow 32 bits and is held at
  // INT32_MAX.
  return static_cast<int32_t>(std::min<int64_t>(int64_t{requested} * 10, INT32_MAX));
}

std::vector<std::string> parse_play_items(std::string_view files) {
  std::vector<std::string> items;
  if (files.empty() || files.front() != '(') {
    items.push_back(bounded(std::string(files)));
    return items;
  }
  bool copying = false;
  for (char c : files) {
    if (c == '(') {
      if (!items.empty()) items.back() = bounded(std::move(items.back()));
      items.emplace_back();
      copying = true;
    } else if (c == ')') {
      copying = false;
    } else if (copying && items.back().size() <= kPlayPathMax) {
      items.back().push_back(c);  // one past the limit is enough to know it is too long
    }
  }
  // The list is not empty here, since the leading '(' has already added an item. The last item has
  // no following '(' to bound it.
  items.back() = bounded(std::move(items.back()));
  return items;
}

bool is_mp3_path(std::string_view path) {
  if (path.size() < 4) return false;
  const std::string_view tail = path.substr(path.size() - 4);
  constexpr std::string_view kMp3 = ".mp3";
  for (size_t i = 0; i < 4; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kMp3[i]) return false;
  }
  return true;
}

uint32_t voice_file_header_bytes(uint32_t payload) { return payload == 4 || payload == 18 ? 0 : 46; }

uint32_t CheckPackJump(uint32_t index) { return index + 1 >= kRingSlots ? 0 : index + 1; }

int16_t Ac_CalcTranPackNum(int16_t codec, uint32_t& last, uint32_t& remain, uint32_t now) {
  struct Row {
    int16_t start_frames;  // returned by the first step
    uint32_t divisor;
    uint32_t largest_q;
    uint32_t modulus;
    int16_t frames_per_q;
  };
  Row row;
  switch (codec) {
    case 0:
    case 8: row = {4, 20510, 2, 20510, 2}; break;
    case 4: row = {3, 28000, 2, 28000, 1}; break;
    case 9: row = {4, 20510, 6, 21000, 2}; break;
    case 18: row = {2, 9800, 4, 10800, 1}; break;
    default: return 2;
  }
  if (last == 0) {
    last = now;
    if (codec == 18) remain = 0;
    return row.start_frames;
  }
  const uint32_t x = remain + TimeDifferDSP(now, last);
  uint32_t q = x / row.divisor;
  // Leaves last and remain alone, so the elapsed time keeps adding up until a full interval has
  // passed.
  if (q == 0) return 0;
  remain = x % row.modulus;
  // For codec 0, x = 50000 gives q = 2 and a remainder of 8980, halved to 4490, and 4 frames are
  // returned.
  if ((codec == 0 || codec == 8) && q >= 2) remain /= 2;
  q = std::min(q, row.largest_q);
  last = now;
  return static_cast<int16_t>(row.frames_per_q * q);
}

}  // namespace voiced
