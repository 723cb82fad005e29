#pragma once
// The daemon's own 32-bit clock in nominal microseconds: 11000 units per hook-driver tick, at
// most 6 ticks counted per reading, wrapping modulo 2^32.
#include <cstdint>
#include <functional>

namespace voiced {

class HookDevice;
class TimerRegion;

struct Clock {
  uint32_t clock_value = 0;
  uint32_t last_tick = 0;
  volatile uint32_t* timer_ctrl = nullptr;
  volatile uint32_t* timer_load = nullptr;
  volatile uint32_t* timer_count = nullptr;
};

inline constexpr uint32_t kTickStep = 11000;
inline constexpr uint32_t kTickClamp = 6;
inline constexpr uint32_t kTickFallback = 33000;
inline constexpr uint32_t kTimerRegionPhys = 0x08610000;
inline constexpr uint32_t kTimerRegionLength = 0x10000;
inline constexpr uint32_t kTimerBlockOffset = 0xC00;

// The new clock value after one tick reading.
uint32_t CheckTimer(Clock& clock, HookDevice& hook);
// 1, or 0 when the timer region cannot be mapped (the caller ends the process with status 1).
int CPUTimer_Init(Clock& clock, TimerRegion& region, const std::function<void(uint64_t)>& sleep_us);
// Clock distance from `then` to `now`, across the wrap.
uint32_t TimeDifferDSP(uint32_t now, uint32_t then);

}  // namespace voiced
