#pragma once
// The pass end both platforms use: one ppoll on the FIFOs and sockets until the next boundary of
// the monotonic clock, which is also the pass's check of what has input waiting.
#include <poll.h>

#include <cstdint>
#include <vector>

#include "platform/pass_pacer.h"

namespace voiced {

class PollPacer final : public PassPacer {
 public:
  explicit PollPacer(uint32_t pass_us) : pass_ns_(static_cast<int64_t>(pass_us ? pass_us : 1) * 1000) {}

 protected:
  uint32_t wait(std::span<const int> watch, std::span<uint8_t> ready, uint32_t max_passes) override;

 private:
  int64_t pass_ns_;
  std::vector<struct pollfd> fds_;
  std::vector<size_t> index_;
};

}  // namespace voiced
