#include "client/event_listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "control/command_codes.h"
#include "platform/unique_fd.h"

namespace voiced::client {
namespace {

constexpr int kPollSliceMs = 200;
constexpr int kPresenceCheckMs = 1000;
// The daemon deletes and re-creates its FIFOs at start; one missing look is not its end.
constexpr int kAbsentChecksBeforeExit = 2;

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Wall-clock time of day with milliseconds, for a person watching events arrive.
std::string time_of_day() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  localtime_r(&ts.tv_sec, &parts);
  char out[32];
  std::snprintf(out, sizeof out, "%02d:%02d:%02d.%03ld ", parts.tm_hour, parts.tm_min, parts.tm_sec,
                ts.tv_nsec / 1000000);
  return out;
}

const char* side_name(Side side) { return side == Side::ui ? "ui" : "sip"; }

// Lines to standard output, or appended to a log file that is never a symbolic link.
class LineSink {
 public:
  bool open(const std::string& path) {
    if (path.empty()) return true;
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    return fd_.valid();
  }
  void line(const std::string& text) {
    if (!fd_.valid()) {
      std::fputs(text.c_str(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      return;
    }
    std::string out = text + "\n";
    if (::write(fd_.get(), out.data(), out.size()) < 0) {
      // A full disk loses log lines, not the companion.
    }
  }

 private:
  UniqueFd fd_;
};

}  // namespace

int run_listener(const ListenOptions& options, const volatile std::sig_atomic_t& stop) {
  LineSink sink;
  if (!sink.open(options.log_path)) {
    std::fprintf(stderr, "voicectl: cannot open log %s\n", options.log_path.c_str());
    return 1;
  }
  VoiceClient client(options.root, options.side);
  if (!client.hello(options.hello_wait_ms)) {
    std::fprintf(stderr, "voicectl: hello failed: %s\n", client.error().c_str());
    return 1;
  }
  const std::string hello_line = std::string("hello side=") + side_name(options.side);
  if (!options.log_path.empty()) sink.line(hello_line);

  int64_t next_heartbeat = now_ms();
  int64_t next_check = now_ms() + kPresenceCheckMs;
  int absent_checks = 0;
  while (!stop) {
    if (options.heartbeat && now_ms() >= next_heartbeat) {
      client.send(CMD_HEARTBEAT);  // a failure shows in the presence check
      next_heartbeat += options.heartbeat_ms;
      if (next_heartbeat < now_ms()) next_heartbeat = now_ms() + options.heartbeat_ms;
    }
    if (auto event = client.next_event(kPollSliceMs)) {
      // Companion logs are read by programs and keep the bare line; `listen` shows the time too.
      sink.line(options.log_path.empty() ? time_of_day() + format_event(*event) : format_event(*event));
    }
    if (now_ms() < next_check) continue;
    next_check = now_ms() + kPresenceCheckMs;
    if (!client.daemon_present()) {
      if (++absent_checks >= kAbsentChecksBeforeExit) break;
      continue;
    }
    absent_checks = 0;
    if (client.fifos_replaced() && client.hello(options.hello_wait_ms) && !options.log_path.empty()) {
      sink.line(hello_line);
    }
  }
  return 0;
}

}  // namespace voiced::client
