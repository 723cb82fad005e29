#pragma once
// The end of a main-loop pass. On the phone the pass ends with a 1 us sleep, which yields for
// one scheduler tick (about 10 ms); every pass-count rule of the daemon assumes that pace.
#include <cstdint>

namespace voiced {

class PassPacer {
 public:
  virtual ~PassPacer() = default;
  virtual void end_pass() = 0;
};

}  // namespace voiced
