#pragma once
// Start-up, the main loop and shutdown of the daemon.
#include <cstdint>

namespace voiced {

struct Daemon;

// Loop-local state of normalloop, kept apart so tests can run single passes.
struct LoopState {
  uint32_t idle_passes = 0;
  uint32_t prev_active = 0;
};

inline constexpr uint32_t kHeartbeatPasses = 701;
inline constexpr const char* kRtpStartMarker = "/tmp/rtp_start.cfg";

// The whole life of the daemon: start-up, then passes until it ends. Returns the exit status.
int run_daemon(Daemon& d);
// Start-up steps up to the main loop. -1 when the daemon goes on, else the exit status.
int start_daemon(Daemon& d);
// Before the first pass.
void begin_loop(Daemon& d, LoopState& loop);
// One pass of the main loop. -1 when the loop goes on, else the exit status.
int run_pass(Daemon& d, LoopState& loop);
// SIGINT: kill the companions. The caller exits with status 1.
void Stop_daemon(Daemon& d);

}  // namespace voiced
