/*
 * Turns hook-driver ticks into the daemon's running clock, and maps and starts a hardware timer.
 * Both use the Clock record but different fields of it: a clock reading never touches the timer
 * registers, only the last tick and the running value.
 */
#include "core/clock.h"

#include "platform/hook_device.h"
#include "platform/timer_region.h"

namespace voiced {

uint32_t CheckTimer(Clock& clock, HookDevice& hook) {
  uint32_t tick = 0;
  if (hook.read_tick(tick) != 0) {
    clock.clock_value += kTickFallback;
    return clock.clock_value;
  }
  if (tick < clock.last_tick) {
    clock.clock_value += kTickFallback;
  } else {
    // Ticks 100 then 109 differ by 9, are cut to 6 and add 66000; last_tick still becomes 109, so
    // the other 3 are dropped.
    uint32_t d = tick - clock.last_tick;
    if (d > kTickClamp) d = kTickClamp;
    clock.clock_value += d * kTickStep;
  }
  clock.last_tick = tick;
  return clock.clock_value;
}

int CPUTimer_Init(Clock& clock, TimerRegion& region, const std::function<void(uint64_t)>& sleep_us) {
  volatile uint32_t* base = region.map_region(kTimerRegionPhys, kTimerRegionLength);
  if (base == nullptr) return 0;
  // The offset is in bytes, the pointer steps in 32-bit words.
  volatile uint32_t* block = base + kTimerBlockOffset / 4;
  clock.timer_ctrl = block + 0;
  clock.timer_load = block + 1;
  clock.timer_count = block + 3;
  *clock.timer_count = 0;
  *clock.timer_ctrl = 0x8016;
  *clock.timer_load = 0xFF00;
  if (sleep_us) sleep_us(1);
  *clock.timer_ctrl = 0x8017;
  return 1;
}

uint32_t TimeDifferDSP(uint32_t now, uint32_t then) {
  if (now >= then) return now - then;
  return now - then - 1;
}

}  // namespace voiced
