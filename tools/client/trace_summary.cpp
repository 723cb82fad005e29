/*
 * Adds up per-channel packet counts from a trace with one JSON object per line, limited to a time
 * window. The key lookups scan the line's text directly and build no JSON tree. summarize_trace
 * sorts lines into bad, ignored and counted, weights each packet record by its overlap with the
 * window, and rounds the sums once at the end. The file version only loads the content and passes
 * it on.
 */
#include "client/trace_summary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <fstream>
#include <sstream>

namespace voiced::client {
namespace {

// Where the value of "key" starts: the key must open the object or follow a comma, so a key's
// name inside another value's text is not taken for it.
std::optional<size_t> value_at(std::string_view line, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\":";
  // A rejected match, such as the key's name inside a text, does not end the search; it goes on
  // one character further.
  for (size_t at = line.find(quoted); at != std::string_view::npos; at = line.find(quoted, at + 1)) {
    size_t before = at;
    while (before > 0 && line[before - 1] == ' ') --before;
    if (before > 0 && (line[before - 1] == '{' || line[before - 1] == ',')) {
      size_t v = at + quoted.size();
      while (v < line.size() && line[v] == ' ') ++v;
      // May equal the line's length when nothing follows the colon, so callers must check before
      // reading there.
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> json_integer(std::string_view line, std::string_view key) {
  const auto at = value_at(line, key);
  if (!at) return std::nullopt;
  int64_t value = 0;
  const char* first = line.data() + *at;
  const char* last = line.data() + line.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // Also catches an empty rest of the line and a number beyond 64 bits.
  if (ec != std::errc() || end == first) return std::nullopt;
  if (end != last && *end != ',' && *end != '}' && *end != ' ') return std::nullopt;  // 1.5, 12abc
  return value;
}

std::optional<std::string> json_text(std::string_view line, std::string_view key) {
  const auto at = value_at(line, key);
  if (!at || *at >= line.size() || line[*at] != '"') return std::nullopt;
  const size_t end = line.find('"', *at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  // The text is taken verbatim up to the next quote, without decoding escapes.
  return std::string(line.substr(*at + 1, end - *at - 1));
}

TraceSummary summarize_trace(std::string_view text, TraceWindow window) {
  constexpr int64_t kSecond = 1'000'000'000;
  // The order must match the pointer array near the end of the function, since the two are paired
  // by index.
  static constexpr const char* kFields[] = {"to_net", "gaps", "late", "duplicates", "discarded", "concealed",
                                            "unread", "from_net"};
  struct Sums {
    // Kept as fractions because a record at the edge of the window counts only in part.
    double v[std::size(kFields)] = {};
    int summaries = 0;
  };
  std::map<int64_t, Sums> sums;
  TraceSummary summary;
  size_t from = 0;
  // Text after the last newline is left out, so a line still being written is not counted as bad.
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; from = nl + 1, nl = text.find('\n', from)) {
    const std::string_view line = text.substr(from, nl - from);
    if (line.empty()) continue;
    if (line.front() != '{' || line.back() != '}' || (!value_at(line, "event") && !value_at(line, "op"))) {
      ++summary.bad_lines;
      continue;
    }
    const auto event = json_text(line, "event");
    if (!event) continue;  // a driver call
    if (*event == "start") {
      summary.start_ns = json_integer(line, "monotonic_ns").value_or(0);
      continue;
    }
    if (*event != "packets") continue;
    const auto ch = json_integer(line, "ch");
    const auto t = json_integer(line, "t_ns");
    if (!ch || !t) {
      ++summary.bad_lines;
      continue;
    }
    // A record stands for the second that ends at its t_ns. With t_ns at 5 s and a window from
    // 4.25 s to 10 s the overlap is 0.75 s, so 40 packets count as 30.
    const int64_t lo = std::max(*t - kSecond, window.from_ns), hi = std::min(*t, window.to_ns);
    if (hi <= lo) continue;
    const double weight = static_cast<double>(hi - lo) / kSecond;
    // Creates the channel's entry only once a record overlaps the window; other channels do not
    // appear in the result.
    Sums& s = sums[*ch];
    for (size_t i = 0; i < std::size(kFields); ++i)
      s.v[i] += weight * static_cast<double>(json_integer(line, kFields[i]).value_or(0));
    // Counts records and not time, so one that overlaps only partly still adds a full 1.
    ++s.summaries;
  }
  for (const auto& [ch, s] : sums) {
    PacketTotals& t = summary.channels[ch];
    int64_t* fields[] = {&t.to_net, &t.gaps, &t.late, &t.duplicates, &t.discarded, &t.concealed, &t.unread,
                         &t.from_net};
    // Rounding waits until here to avoid piling up errors: 12.5 and 12.5 give 25, where rounding
    // each first would give 26.
    for (size_t i = 0; i < std::size(kFields); ++i) *fields[i] = std::llround(s.v[i]);
    t.summaries = s.summaries;
  }
  return summary;
}

std::optional<TraceSummary> summarize_trace_file(const std::string& path, TraceWindow window) {
  std::ifstream in(path, std::ios::binary);
  // Only a file that cannot be opened gives nullopt; an empty one gives a summary without
  // channels.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return summarize_trace(text.str(), window);
}

}  // namespace voiced::client
