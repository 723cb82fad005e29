#pragma once
// Reads the simulator's trace (SIM/dsp-trace.jsonl) for the integration tests: one entry per
// line, the driver calls and events with their decoded fields, re-read as the file grows.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voiced::test {

// One trace line. The lines are flat objects of numbers and strings; the per-direction gains
// ({"in":…,"out":…}) are kept under dotted keys: "analog_gain.in", "digital_gain.out".
struct TraceEntry {
  std::map<std::string, int64_t, std::less<>> numbers;
  std::map<std::string, std::string, std::less<>> strings;
  std::string line;  // as written, for failure messages

  std::optional<int64_t> num(std::string_view key) const;
  std::optional<std::string> str(std::string_view key) const;
  std::string name() const { return str("name").value_or(""); }
  int64_t ch() const { return num("ch").value_or(-1); }
  bool is_call(std::string_view call_name, int64_t dsp_channel) const {
    return name() == call_name && ch() == dsp_channel;
  }
};

// Parses one line; nullopt when it is not such an object.
std::optional<TraceEntry> parse_trace_line(std::string_view line);

class DspTrace {
 public:
  using Match = std::function<bool(const TraceEntry&)>;

  explicit DspTrace(std::string path) : path_(std::move(path)) {}

  // Reads the lines completed since the last look; a partly written last line waits for the next.
  void refresh();
  const std::vector<TraceEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  // The simulator's monotonic start time (the first line), 0 until it has been read.
  int64_t start_ns() const { return start_ns_; }

  // Entries from index `from` on that satisfy `match`.
  std::vector<TraceEntry> find(const Match& match, size_t from = 0) const;
  // The driver calls named `name` on DSP channel `ch`, from index `from` on.
  std::vector<TraceEntry> calls(std::string_view name, int64_t ch, size_t from = 0) const;
  // Polls the file until an entry from `from` on satisfies `match`; its index, or nullopt.
  std::optional<size_t> wait_for(const Match& match, std::chrono::milliseconds timeout, size_t from = 0);

  // The lines from `from` on, for failure messages.
  std::string dump(size_t from = 0) const;

 private:
  std::string path_;
  size_t consumed_ = 0;  // bytes of whole lines parsed so far
  int64_t start_ns_ = 0;
  std::vector<TraceEntry> entries_;
};

// Sample index on the receiver files' timeline of a monotonic time in the trace.
int64_t trace_time_to_sample(const DspTrace& trace, int64_t t_ns);

}  // namespace voiced::test
