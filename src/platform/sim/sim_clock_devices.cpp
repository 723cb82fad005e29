// The hook tick, the timer region and the pass pacing of a PC.
#include "platform/sim/sim_clock_devices.h"

#include <time.h>

#include <cerrno>

#include "platform/stop_request.h"

namespace voiced {

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int SimHook::read_tick(uint32_t& ticks) {
  ticks = static_cast<uint32_t>(monotonic_ns() / kTickNs);
  return 0;
}

volatile uint32_t* SimTimer::map_region(uint32_t, uint32_t length) {
  if (block_.size() < length / 4) block_.assign(length / 4, 0);
  return block_.data();
}

void SimPacer::end_pass() {
  int64_t now = monotonic_ns();
  int64_t next = (now / pass_ns_ + 1) * pass_ns_;
  timespec ts{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    if (stop_requested()) return;  // the loop acts on it right after the pass
  }
}

}  // namespace voiced
