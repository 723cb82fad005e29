/*
 * Reads a daemon's status text and renders it as timed lines for a terminal. On each look
 * run_watch probes the command FIFO, reads the status file afresh and passes both to watch_lines,
 * which does no file access and decides what to show. parse_status splits the text into key=value
 * maps, and the small text helpers pick fields from them, showing "?" where a field is missing.
 * The probe outranks the file, because a file can outlive the daemon that wrote it.
 */
#include "client/status_view.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "client/names.h"
#include "control/fifo_transport.h"
#include "core/status_report.h"
#include "platform/paths.h"

namespace voiced::client {
namespace {

// Splits at single spaces and skips words without "=", which covers the leading "voiced-status"
// tag and the empty words between doubled spaces. When a key occurs twice, the first value stays,
// since emplace does not overwrite.
StatusFields fields_of(std::string_view line) {
  StatusFields out;
  size_t at = 0;
  while (at < line.size()) {
    // The last word has no space after it; find then gives npos, and min cuts that to the line's
    // end.
    const size_t end = std::min(line.find(' ', at), line.size());
    const std::string_view word = line.substr(at, end - at);
    // Only the first "=" separates, so a value may contain more of them.
    if (const size_t eq = word.find('='); eq != std::string_view::npos) {
      out.emplace(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
    }
    at = end + 1;
  }
  return out;
}

std::string field(const StatusFields& f, std::string_view key, std::string_view fallback = "?") {
  const auto it = f.find(key);
  return it == f.end() ? std::string(fallback) : it->second;
}

// Text that is not a number passes through unchanged, including the "?" of a missing field; with
// the codec table "8" is shown as pcma and "77" as 77.
std::string named(const StatusFields& f, std::string_view key, std::span<const NamedValue> table) {
  const std::string text = field(f, key);
  const std::optional<int64_t> value = parse_integer(text);
  return value ? name_of(table, *value) : text;
}

std::string clock_text(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  // "HH:MM:SS" takes eight characters and a NUL.
  char out[16];
  std::strftime(out, sizeof out, "%H:%M:%S", &local);
  return out;
}

std::string paging_text(const StatusFields& h) {
  if (field(h, "paging") != "on") return "paging off";
  return "paging on from " + field(h, "paging_from") + " on " + field(h, "paging_group") + " to channel " +
         field(h, "paging_channel") + ", " + field(h, "paging_packets") + " packets";
}

// The main loop's stalls since the daemon started; nothing from a daemon that does not say.
std::string passes_text(const StatusFields& h) {
  const auto longest = h.find("longest_pass_ms");
  if (longest == h.end()) return "";
  return ", longest pass " + longest->second + " ms, " + field(h, "passes_over_30ms") + " over 30 ms";
}

std::string channel_text(const StatusFields& c) {
  std::string rtp = field(c, "rtp");
  // Ports and the remote address are added only when there is a stream to describe.
  if (rtp != "none") rtp += " " + field(c, "local_port") + "->" + field(c, "remote");
  std::string line = "ch " + field(c, "channel") + " dsp " + field(c, "dsp") + " " + named(c, "codec", codec_names()) +
                     " " + named(c, "in", direction_names()) + ">" + named(c, "out", direction_names()) + " rtp " +
                     rtp + " in " + field(c, "packets_in") + " out " + field(c, "packets_out") + " srtp " +
                     field(c, "srtp");
  // The fallbacks here are "0" and "off" in place of "?", so a status line without these fields
  // adds nothing to the output.
  if (field(c, "conference", "0") != "0") line += " conference " + field(c, "conference");
  if (field(c, "playing", "off") == "on") line += " playing";
  if (field(c, "recording", "off") == "on") line += " recording";
  return line;
}

}  // namespace

std::optional<StatusFile> parse_status(std::string_view text) {
  StatusFile out;
  bool have_header = false;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 tests for a prefix without searching the rest of the line. Lines of
    // neither kind are ignored, and a second header would replace the first.
    if (line.rfind("voiced-status ", 0) == 0) {
      out.header = fields_of(line);
      have_header = true;
    } else if (line.rfind("channel=", 0) == 0) {
      out.channels.push_back(fields_of(line));
    }
  }
  if (!have_header) return std::nullopt;
  return out;
}

// Goes from the strongest evidence to the weakest: no daemon, no usable status, idle, then busy.
// Only the busy case yields several lines, one per channel, each repeating the paging text and the
// stale mark.
std::vector<std::string> watch_lines(DaemonPresence daemon, const std::optional<std::string>& status,
                                     std::time_t now) {
  const std::string at = clock_text(now) + " ";
  if (daemon == DaemonPresence::not_running) return {at + "daemon not running"};
  const std::optional<StatusFile> file = status ? parse_status(*status) : std::nullopt;
  // Reached for a missing file and equally for one without a header line, such as an empty file.
  if (!file) {
    // The daemon writes the file as soon as it has a channel or a paging: without one it is idle.
    if (daemon == DaemonPresence::running) return {at + "idle (no channel), paging off"};
    return {at + "no status yet (is the daemon running?)"};
  }
  const std::optional<int64_t> written = parse_integer(field(file->header, "epoch"));
  const std::string passes = passes_text(file->header);
  const std::string paging = paging_text(file->header) + passes;
  // Leaves before the age check: with neither channel nor paging, an old file is expected, and its
  // time is shown as the start of the idle period.
  if (file->channels.empty() && field(file->header, "paging") != "on") {
    std::string line = at + "idle (no channel), " + paging_text(file->header);
    if (written) line += ", since " + clock_text(static_cast<std::time_t>(*written));
    return {line + passes};
  }
  // A busy daemon rewrites its file every second.
  std::string stale;
  // Written at second 100, the file is still current at 102 and stale at 103. An epoch that is
  // absent or not a number is stale as well, as its age cannot be known.
  if (!written || now - *written >= kStatusStaleSeconds) {
    stale = written ? " [stale: written " + clock_text(static_cast<std::time_t>(*written)) + "]" : " [stale]";
  }
  std::vector<std::string> out;
  for (const StatusFields& c : file->channels) out.push_back(at + channel_text(c) + ", " + paging + stale);
  // Paging can be on without any channel, and the look must still print a line.
  if (out.empty()) out.push_back(at + "no channel, " + paging + stale);
  return out;
}

// Opening a FIFO for writing without blocking succeeds only while some process has it open for
// reading.
DaemonPresence probe_daemon(const std::string& root) {
  const std::string path = Paths(root)(kU2DPath);
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return DaemonPresence::running;
  }
  // ENXIO means the FIFO has no reader, ENOENT that it does not exist; other errors say nothing
  // about the daemon.
  if (errno == ENXIO || errno == ENOENT) return DaemonPresence::not_running;
  return DaemonPresence::unknown;  // not ours to open (another user's daemon): the file must tell
}

int run_watch(const WatchOptions& options, const volatile std::sig_atomic_t& stop) {
  const std::string path = Paths(options.root)(kStatusPath);
  DaemonPresence last = DaemonPresence::unknown;
  for (int looks = 0; !stop && (options.count == 0 || looks < options.count); ++looks) {
    // The wait comes before each look but the first, so a count of 1 prints and returns without
    // delay.
    if (looks > 0) {
      // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
      timespec ts{options.interval_ms / 1000, (options.interval_ms % 1000) * 1000000L};
      // An interrupted sleep leaves the remaining time in ts, so a signal that does not set stop
      // merely resumes the same wait.
      while (nanosleep(&ts, &ts) != 0 && !stop) {
      }
      if (stop) break;
    }
    last = probe_daemon(options.root);
    std::optional<std::string> text;
    if (std::ifstream in{path}) {
      std::stringstream content;
      content << in.rdbuf();
      text = content.str();
    }
    for (const std::string& line : watch_lines(last, text, std::time(nullptr))) std::printf("%s\n", line.c_str());
    // Output to a pipe or file is block-buffered; without the flush, looks would appear late and
    // in bunches.
    std::fflush(stdout);
  }
  // An unknown presence also returns 0, as does a stop that arrives before the first look.
  return last == DaemonPresence::not_running ? 1 : 0;
}

}  // namespace voiced::client
