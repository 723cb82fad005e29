#pragma once
// The hook-switch driver's tick counter (ioctl 3 on /dev/hook/0). The daemon's clock advances
// 11000 units per tick, so the tick period must be 11 ms for the clock to run in microseconds.
#include <cstdint>

namespace voiced {

class HookDevice {
 public:
  virtual ~HookDevice() = default;
  // Opens the device; a failure is not fatal (every later read then fails).
  virtual void open() = 0;
  // 0 and the tick count on success, non-zero on failure.
  virtual int read_tick(uint32_t& ticks) = 0;
};

}  // namespace voiced
