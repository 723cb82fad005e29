#pragma once
// Starting the companions and keeping the SIP user agent alive.
#include <string>
#include <sys/types.h>

namespace voiced {

struct Daemon;

inline constexpr const char* kLinphonecPath = "/phone/bin/linphonec";
inline constexpr const char* kSipDebugMarker = "/tmp/lin.dub";
inline constexpr const char* kLogServerPath = "phone/bin/logserver";
inline constexpr const char* kLogDebugMarker = "phone/etc/phone.dub";

// fork + execv of `path` (already under the root); the pid, or 0 when `path` has no '/' or
// nothing could be started.
pid_t Mysystem(Daemon& d, const std::string& path);
// The heartbeat check. Returns 1 when the daemon must end (no heartbeat and /tmp/lin.dub
// present, after the 1 s pause), else 0.
int CheckVoipAlive(Daemon& d);
// Closes the SIP event FIFO, then "killall -9 linphonec", sleep 2 s, "/phone/bin/linphonec &",
// sleep 1 s.
void restart_linphonec(Daemon& d);
void start_linphonec(Daemon& d);
void logserver_start(Daemon& d);
void logserver_stop(Daemon& d);
int check_log_server_file(Daemon& d);
int check_log_debug_file(Daemon& d);

}  // namespace voiced
