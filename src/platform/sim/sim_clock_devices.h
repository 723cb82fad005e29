#pragma once
#include <cstdint>

#include <vector>

#include "platform/hook_device.h"
#include "platform/poll_pacer.h"
#include "platform/timer_region.h"

namespace voiced {

int64_t monotonic_ns();

// One tick every 11 ms of the monotonic clock, so the daemon's clock runs in real microseconds.
class SimHook final : public HookDevice {
 public:
  static constexpr int64_t kTickNs = 11'000'000;
  void open() override {}
  int read_tick(uint32_t& ticks) override;
};

// An ordinary memory block: the timer writes are kept and nothing reads them back.
class SimTimer final : public TimerRegion {
 public:
  volatile uint32_t* map_region(uint32_t physical_address, uint32_t length) override;
  const std::vector<uint32_t>& block() const { return block_; }

 private:
  std::vector<uint32_t> block_;
};

// Ends each pass at the next boundary of the monotonic clock, like the phone's scheduler tick.
using SimPacer = PollPacer;

}  // namespace voiced
