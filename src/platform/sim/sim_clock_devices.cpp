// The hook tick, and the timer region of a PC.
#include "platform/sim/sim_clock_devices.h"

#include <time.h>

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

}  // namespace voiced
