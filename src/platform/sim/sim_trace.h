#pragma once
// The simulator's trace: SIM/dsp-trace.jsonl, one JSON object per line. The first line is the
// start event with both clocks, so a reader can put the monotonic t_ns of later lines on the
// wall clock. Lines are built in memory and written by flush().
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace voiced::sim {

class TraceWriter {
 public:
  // One JSON object, built key by key; the line is finished when the Line goes out of scope.
  class Line {
   public:
    explicit Line(std::string& out) : out_(out) { out_.push_back('{'); }
    ~Line() { out_.append("}\n"); }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    Line& num(std::string_view key, int64_t value);
    Line& str(std::string_view key, std::string_view value);
    // {"in":…,"out":…}, for the gains that exist once per direction.
    Line& in_out(std::string_view key, int64_t in, int64_t out);

   private:
    void key(std::string_view k);
    std::string& out_;
    bool first_ = true;
  };

  TraceWriter() = default;
  ~TraceWriter() { flush(); }
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Creates or truncates the file and queues the start event.
  bool open(const std::string& path, int64_t monotonic_ns, int64_t realtime_ns);
  bool is_open() const { return fd_.valid(); }

  Line line() { return Line(buffer_); }
  bool pending() const { return !buffer_.empty(); }
  // Writes what was queued. Called once a second while audio flows, after configuration calls
  // and at the end; the buffer never holds more than a few seconds of summaries.
  void flush();

 private:
  UniqueFd fd_;
  std::string buffer_;
};

// JSON string escaping for the few texts the trace carries.
void append_json_string(std::string& out, std::string_view text);

}  // namespace voiced::sim
