#include "core/idle_wait.h"

#include "core/daemon.h"
#include "core/daemon_run.h"

namespace voiced {

uint32_t passes_until_due(const Daemon& d, const LoopState& loop) {
  if (!d.channels.empty() || d.brocast.brocast_on || d.system_reboot || d.quit_fg) return 1;
  if (loop.idle_passes >= kHeartbeatPasses) return 1;
  // The next pass counts itself: waiting this long makes it the one that reaches the check.
  return kHeartbeatPasses - loop.idle_passes;
}

uint32_t end_pass(Daemon& d, LoopState& loop) {
  const uint32_t passed = d.platform.pacer->end_pass(d.io.watch, d.io.ready, passes_until_due(d, loop));
  // Only a wait longer than one pass adds any: nothing ran in those passes, so none was active.
  loop.idle_passes += passed - 1;
  return passed;
}

}  // namespace voiced
