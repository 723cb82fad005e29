#pragma once
// The end of a main-loop pass. On the phone the pass ends with a 1 us sleep, which yields for
// one scheduler tick (about 10 ms); every pass-count rule of the daemon assumes that pace.
#include <cstdint>
#include <span>

namespace voiced {

class PassPacer {
 public:
  virtual ~PassPacer() = default;
  // Waits for the next pass. `watch` lists the descriptors the next pass reads; on return
  // ready[i] is 1 when watch[i] has input waiting, so the pass can skip reads that would find
  // nothing. A pacer that cannot tell reports every descriptor ready.
  virtual void end_pass(std::span<const int> watch, std::span<uint8_t> ready) = 0;
};

}  // namespace voiced
