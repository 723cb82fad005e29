/*
 * Builds JSON objects directly in one shared string buffer and writes that buffer to a file
 * descriptor on flush. A Line's constructor and destructor supply the braces, while its value
 * methods go through key(), which places the comma and colon. Because the Line appends to the
 * shared buffer, one must end before the next begins.
 */
#include "platform/sim/sim_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace voiced::sim {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and wrongly pass the u < 0x20
    // test; as unsigned they are copied through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void TraceWriter::Line::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  append_json_string(out_, k);
  out_.push_back(':');
}

TraceWriter::Line& TraceWriter::Line::num(std::string_view k, int64_t value) {
  key(k);
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room.
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out_.append(text, end);
  return *this;
}

TraceWriter::Line& TraceWriter::Line::str(std::string_view k, std::string_view value) {
  key(k);
  append_json_string(out_, value);
  return *this;
}

TraceWriter::Line& TraceWriter::Line::in_out(std::string_view k, int64_t in, int64_t out) {
  key(k);
  char text[24];
  out_.append("{\"in\":");
  out_.append(text, std::to_chars(text, text + sizeof text, in).ptr);
  out_.append(",\"out\":");
  out_.append(text, std::to_chars(text, text + sizeof text, out).ptr);
  out_.push_back('}');
  return *this;
}

bool TraceWriter::open(const std::string& path, int64_t monotonic_ns, int64_t realtime_ns) {
  fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  buffer_.clear();
  buffer_.reserve(16 * 1024);
  // The temporary Line ends with this statement, which closes the object.
  line().str("event", "start").num("monotonic_ns", monotonic_ns).num("realtime_ns", realtime_ns);
  return fd_.valid();
}

void TraceWriter::flush() {
  if (buffer_.empty()) return;
  size_t done = 0;
  while (fd_.valid() && done < buffer_.size()) {
    const ssize_t n = ::write(fd_.get(), buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a full disk loses trace lines, never the simulation
    done += static_cast<size_t>(n);
  }
  // This also runs without an open file, so lines queued then do not pile up.
  buffer_.clear();
}

}  // namespace voiced::sim
