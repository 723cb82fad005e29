#pragma once
// voicectl watch: reads the daemon's status file (ROOT/tmp/voiced.status) once per interval and
// prints what it says as one line per channel, or one line when nothing is going on.
#include <csignal>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voiced::client {

// Whether a daemon reads the command FIFO, as far as opening it for writing can tell.
enum class DaemonPresence { running, not_running, unknown };

// One line of the status file as its key=value fields.
using StatusFields = std::map<std::string, std::string, std::less<>>;

struct StatusFile {
  StatusFields header;
  std::vector<StatusFields> channels;
};

// nullopt when the text has no status header line.
std::optional<StatusFile> parse_status(std::string_view text);

// A status file whose daemon is busy is rewritten every second; one older than this has been
// left by a daemon that stopped writing it.
inline constexpr std::time_t kStatusStaleSeconds = 3;

// The lines one look shows, each beginning with the time of `now`. `status` is the file's text,
// nullopt when there is no file.
std::vector<std::string> watch_lines(DaemonPresence daemon, const std::optional<std::string>& status,
                                     std::time_t now);

struct WatchOptions {
  std::string root;
  int count = 0;  // looks to take; 0: until stopped
  int interval_ms = 1000;
};

// Probes the daemon through ROOT/tmp/U2D.fifo: opened and closed at once, write-only and
// non-blocking, which the daemon does not notice (it keeps a writer of its own).
DaemonPresence probe_daemon(const std::string& root);

// Prints the looks until `count` or `stop`. Returns 0 when the daemon was running at the last
// look, 1 when it was not.
int run_watch(const WatchOptions& options, const volatile std::sig_atomic_t& stop);

}  // namespace voiced::client
