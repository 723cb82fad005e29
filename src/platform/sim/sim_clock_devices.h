#pragma once
#include <cstdint>
#include <poll.h>

#include <vector>

#include "platform/hook_device.h"
#include "platform/pass_pacer.h"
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
// The wait and the check of the FIFOs and sockets are one system call (ppoll until the boundary);
// input that arrives early is noted and the wait goes on for the rest of the pass.
class SimPacer final : public PassPacer {
 public:
  explicit SimPacer(uint32_t pass_us) : pass_ns_(static_cast<int64_t>(pass_us ? pass_us : 1) * 1000) {}
  void end_pass(std::span<const int> watch, std::span<uint8_t> ready) override;

 private:
  int64_t pass_ns_;
  std::vector<struct pollfd> fds_;
  std::vector<size_t> index_;
};

}  // namespace voiced
