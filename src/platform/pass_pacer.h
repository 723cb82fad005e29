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
  //
  // When the daemon has nothing to do for a while it passes `max_passes` > 1: the wait then goes
  // on over up to that many passes and ends at the first pass boundary after input arrives on a
  // watched descriptor, so a command is still taken up within one pass. Returns how many passes
  // elapsed (1..max_passes) so the caller's pass counts keep their meaning.
  uint32_t end_pass(std::span<const int> watch, std::span<uint8_t> ready, uint32_t max_passes = 1) {
    return wait(watch, ready, max_passes == 0 ? 1 : max_passes);
  }

 protected:
  virtual uint32_t wait(std::span<const int> watch, std::span<uint8_t> ready, uint32_t max_passes) = 0;
};

}  // namespace voiced
