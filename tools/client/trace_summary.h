#pragma once
// What the simulator's trace (SIM/dsp-trace.jsonl) says about a call: its start time (the origin
// of the microphone and receiver files) and the once-a-second packet summaries, added up per DSP
// channel.
#include <cstdint>
#include <climits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace voiced::client {

struct PacketTotals {
  int64_t to_net = 0;  // packets the DSP gave to the network side
  int64_t from_net = 0;  // packets the DSP took from the network side
  int64_t gaps = 0;       // missing sequence numbers
  int64_t late = 0;
  int64_t duplicates = 0;
  int64_t discarded = 0;
  int64_t concealed = 0;  // frames
  int64_t unread = 0;
  int summaries = 0;      // lines that counted, wholly or in part
};

struct TraceSummary {
  int64_t start_ns = 0;  // monotonic; 0 when the start line is missing
  std::map<int64_t, PacketTotals> channels;  // by DSP channel
  int bad_lines = 0;     // lines that are not a flat JSON object with an "event" or "op"
};

// The number after "key": in a one-line JSON object, or nullopt when the key is missing or its
// value is not an integer.
std::optional<int64_t> json_integer(std::string_view line, std::string_view key);
// The text of a string value "key":"…" (no escapes are expected in the trace's names).
std::optional<std::string> json_text(std::string_view line, std::string_view key);

// The stretch of time to count. A summary describes the second before its t_ns; one that lies
// partly outside the window counts in proportion (rounded in the totals), so the figures of two
// phones whose summaries tick at different moments cover the same call.
struct TraceWindow {
  int64_t from_ns = INT64_MIN;
  int64_t to_ns = INT64_MAX;
};

// Adds up the trace's text. A last line without its newline is still being written and is left
// out.
TraceSummary summarize_trace(std::string_view text, TraceWindow window = {});
// The same for a file; nullopt when it cannot be read.
std::optional<TraceSummary> summarize_trace_file(const std::string& path, TraceWindow window = {});

}  // namespace voiced::client
