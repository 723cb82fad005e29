/*
 * Runs the SIP agent and the log server as companion processes through the Daemon's platform
 * object. CheckVoipAlive consumes Sip_alive_Fg, so the flag must be set again before the next
 * call; otherwise that call restarts the agent or tells the daemon to end.
 */
#include "core/supervision.h"

#include <sys/stat.h>

#include <cstdio>

#include "control/fifo_transport.h"
#include "core/daemon.h"

namespace voiced {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// "/phone/bin/linphonec" is spawned with the name "linphonec"; the path itself is passed on whole.
pid_t Mysystem(Daemon& d, const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return 0;
  // The program name, at most 31 characters, is the child's only argument.
  std::string name = path.substr(slash + 1, 31);
  return d.platform.processes->spawn(path, name);
}

void start_linphonec(Daemon& d) { d.platform.processes->start_background(d.platform.paths(kLinphonecPath)); }

void restart_linphonec(Daemon& d) {
  // Closed before the kill: events the old agent never read must not reach the new one.
  close_event_fifo(d.main_struct, 2);
  d.platform.processes->kill_all_9("linphonec");
  d.platform.sleep_us(2'000'000);
  start_linphonec(d);
  d.platform.sleep_us(1'000'000);
}

int CheckVoipAlive(Daemon& d) {
  struct stat st;
  // Holds the lstat result, so 0 means the marker is present and -1 that it is not.
  d.debug_sip_stop_flage = ::lstat(d.platform.paths(kSipDebugMarker).c_str(), &st);
  int end = 0;
  if (d.Sip_alive_Fg == 0) {
    std::printf("debug_sip_stop_flage >>>>>>>>>>>>> %d\n", d.debug_sip_stop_flage);
    if (d.debug_sip_stop_flage == 0) {
      d.platform.sleep_us(1'000'000);
      end = 1;
    } else {
      restart_linphonec(d);
    }
  }
  d.Sip_alive_Fg = 0;
  return end;
}

int check_log_server_file(Daemon& d) { return exists(d.platform.paths(kLogServerPath)) ? 1 : 0; }
int check_log_debug_file(Daemon& d) { return exists(d.platform.paths(kLogDebugMarker)) ? 1 : 0; }

void logserver_stop(Daemon& d) { d.platform.processes->kill_all("logserver"); }

void logserver_start(Daemon& d) {
  // Stopped even when a missing file then prevents the start, so a call never leaves two servers
  // started from here.
  logserver_stop(d);
  if (!check_log_server_file(d)) return;
  if (!check_log_debug_file(d)) return;
  d.platform.processes->start_background(d.platform.paths(kLogServerPath));
}

}  // namespace voiced
