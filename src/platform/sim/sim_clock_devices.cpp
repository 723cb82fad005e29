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

void SimPacer::end_pass(std::span<const int> watch, std::span<uint8_t> ready) {
  for (auto& r : ready) r = 0;
  int64_t now = monotonic_ns();
  const int64_t next = (now / pass_ns_ + 1) * pass_ns_;
  for (;;) {
    fds_.clear();
    index_.clear();
    for (size_t i = 0; i < watch.size(); ++i) {
      if (watch[i] < 0 || ready[i]) continue;
      fds_.push_back({watch[i], POLLIN, 0});
      index_.push_back(i);
    }
    int64_t left = next - now;
    if (left <= 0) return;
    timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    int n = ::ppoll(fds_.data(), fds_.size(), &ts, nullptr);
    if (n < 0 && stop_requested()) return;  // SIGINT: the loop acts on it right after the pass
    if (n > 0) {
      for (size_t k = 0; k < fds_.size(); ++k) {
        if (fds_[k].revents != 0) ready[index_[k]] = 1;
      }
    }
    now = monotonic_ns();
    if (n == 0) return;
  }
}

}  // namespace voiced
