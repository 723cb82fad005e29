#include "platform/poll_pacer.h"

#include <time.h>

#include <algorithm>

#include "platform/stop_request.h"

namespace voiced {
namespace {

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

uint32_t PollPacer::wait(std::span<const int> watch, std::span<uint8_t> ready, uint32_t max_passes) {
  for (auto& r : ready) r = 0;
  int64_t now = now_ns();
  const int64_t first = now / pass_ns_;  // the pass that is ending
  int64_t end = (first + static_cast<int64_t>(max_passes)) * pass_ns_;
  bool input = false;
  for (;;) {
    fds_.clear();
    index_.clear();
    for (size_t i = 0; i < watch.size(); ++i) {
      if (watch[i] < 0 || ready[i]) continue;
      fds_.push_back({watch[i], POLLIN, 0});
      index_.push_back(i);
    }
    // Last in the set: a SIGINT that came after the loop last looked, but before this ppoll,
    // ends the wait too instead of leaving it to sleep until its end.
    const int stop_fd = stop_wakeup_fd();
    if (stop_fd >= 0) fds_.push_back({stop_fd, POLLIN, 0});
    int64_t left = end - now;
    if (left <= 0) break;
    timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    int n = ::ppoll(fds_.data(), fds_.size(), &ts, nullptr);
    if (n < 0 && stop_requested()) break;  // SIGINT: the loop acts on it right after the pass
    if (n > 0 && stop_fd >= 0 && fds_.back().revents != 0) {
      now = now_ns();
      break;
    }
    if (n > 0) {
      for (size_t k = 0; k < index_.size(); ++k) {
        if (fds_[k].revents != 0) ready[index_[k]] = 1;
      }
    }
    now = now_ns();
    if (n == 0) break;
    // Input ends a long wait at the next boundary; what else arrives until then is noted too.
    if (n > 0 && !input) {
      input = true;
      end = std::min(end, (now / pass_ns_ + 1) * pass_ns_);
    }
  }
  // The passes up to the boundary the wait was meant to end at: a wake-up the scheduler delays
  // past it does not add passes, as a slow pass never did. A stop ends it early.
  const int64_t passed = std::min(end, now) / pass_ns_ - first;
  return passed < 1 ? 1 : static_cast<uint32_t>(passed);
}

}  // namespace voiced
