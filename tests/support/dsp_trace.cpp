/*
 * Turns a growing trace file into a list of entries that tests can search. refresh() reads from
 * the byte after the last whole line, parses each newly completed line and appends the result.
 * Entries are never removed or reordered, so an index from size() or wait_for() stays valid as a
 * starting point for later searches, while references into the list may not survive a refresh.
 * Apart from wait_for(), the searches see only what has already been read.
 */
#include "dsp_trace.h"

#include <charconv>
#include <fstream>
#include <thread>

namespace voiced::test {
namespace {

// A cursor over one line of the trace. The simulator writes objects of numbers, strings and
// one level of nested objects; anything else makes the line unreadable.
class LineParser {
 public:
  explicit LineParser(std::string_view text) : text_(text) {}

  // Reads one object into the two maps of out, putting prefix before each key. For
  // {"analog_gain":{"in":3}} the inner call gets the prefix "analog_gain." and stores 3 under
  // "analog_gain.in"; it passes false for nested_allowed, so a third level fails. A repeated key
  // keeps its last value, and a comma before the closing brace is an error.
  bool object(TraceEntry& out, const std::string& prefix, bool nested_allowed) {
    if (!take('{')) return false;
    skip_space();
    if (take('}')) return true;
    for (;;) {
      std::string key;
      if (!string(key) || !take(':')) return false;
      key = prefix + key;
      skip_space();
      if (peek() == '"') {
        std::string value;
        if (!string(value)) return false;
        out.strings[key] = std::move(value);
      } else if (peek() == '{') {
        if (!nested_allowed || !object(out, key + ".", false)) return false;
      } else {
        int64_t value = 0;
        if (!number(value)) return false;
        out.numbers[key] = value;
      }
      if (take(',')) continue;
      return take('}');
    }
  }

  bool at_end() {
    skip_space();
    return pos_ == text_.size();
  }

 private:
  // The null character stands for the end of the text, so callers can compare without a bounds
  // check.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r')) ++pos_;
  }
  bool take(char c) {
    skip_space();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  bool string(std::string& out) {
    if (!take('"')) return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/': out.push_back(e); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'u': {
          // Only control characters are escaped this way, so one byte holds the value.
          unsigned value = 0;
          if (pos_ + 4 > text_.size()) return false;
          const auto r = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, value, 16);
          // All four characters must be hex digits: "0007" gives byte 7, while "00g7" stops early
          // and is rejected.
          if (r.ptr != text_.data() + pos_ + 4 || value > 0xFF) return false;
          out.push_back(static_cast<char>(value));
          pos_ += 4;
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // Reads a whole number and fails on overflow. For 1.5 it takes the 1, and object() then rejects
  // the line because neither a comma nor a brace follows.
  bool number(int64_t& out) {
    skip_space();
    const auto r = std::from_chars(text_.data() + pos_, text_.data() + text_.size(), out);
    if (r.ec != std::errc()) return false;
    pos_ = static_cast<size_t>(r.ptr - text_.data());
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<int64_t> TraceEntry::num(std::string_view key) const {
  const auto it = numbers.find(key);
  if (it == numbers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> TraceEntry::str(std::string_view key) const {
  const auto it = strings.find(key);
  if (it == strings.end()) return std::nullopt;
  return it->second;
}

std::optional<TraceEntry> parse_trace_line(std::string_view line) {
  TraceEntry entry;
  LineParser parser(line);
  // Text left over after the closing brace also makes the line invalid.
  if (!parser.object(entry, "", true) || !parser.at_end()) return std::nullopt;
  entry.line = std::string(line);
  return entry;
}

void DspTrace::refresh() {
  std::ifstream in(path_, std::ios::binary);
  // A file that does not exist yet leaves everything unchanged, so polling can begin before it is
  // created.
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(consumed_));
  std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  for (size_t end = fresh.find('\n'); end != std::string::npos; end = fresh.find('\n', at)) {
    const std::string_view line(fresh.data() + at, end - at);
    at = end + 1;
    auto entry = parse_trace_line(line);
    if (!entry) {
      // Kept, so a malformed line shows up in dumps instead of vanishing.
      TraceEntry raw;
      raw.line = std::string(line);
      raw.strings["unparsed"] = raw.line;
      entries_.push_back(std::move(raw));
      continue;
    }
    // Only the very first entry can set the start time. An unparsed line ahead of it takes that
    // place, and the time stays 0.
    if (entries_.empty() && entry->str("event") == "start") start_ns_ = entry->num("monotonic_ns").value_or(0);
    entries_.push_back(std::move(*entry));
  }
  // Only bytes up to the last newline count. If 100 bytes arrive and the last newline is the 80th,
  // consumed_ grows by 80 and the other 20 are read again next time.
  consumed_ += at;
}

std::vector<TraceEntry> DspTrace::find(const Match& match, size_t from) const {
  std::vector<TraceEntry> out;
  for (size_t i = from; i < entries_.size(); ++i)
    if (match(entries_[i])) out.push_back(entries_[i]);
  return out;
}

std::vector<TraceEntry> DspTrace::calls(std::string_view name, int64_t ch, size_t from) const {
  return find([&](const TraceEntry& e) { return e.is_call(name, ch); }, from);
}

std::optional<size_t> DspTrace::wait_for(const Match& match, std::chrono::milliseconds timeout, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Kept across polls, so each entry is tested once. The file is read and searched before the
  // deadline is checked, so even a zero timeout finds an entry already there.
  size_t looked = from;
  for (;;) {
    refresh();
    for (; looked < entries_.size(); ++looked)
      if (match(entries_[looked])) return looked;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string DspTrace::dump(size_t from) const {
  std::string out;
  for (size_t i = from; i < entries_.size(); ++i) out += std::to_string(i) + ": " + entries_[i].line + "\n";
  return out;
}

int64_t trace_time_to_sample(const DspTrace& trace, int64_t t_ns) {
  // The receiver files start with the simulator: sample n plays at n / 8000 s after its start.
  return (t_ns - trace.start_ns()) * 8000 / 1'000'000'000;
}

}  // namespace voiced::test
