#pragma once
// The hardware timer block reached through /dev/mem.
#include <cstdint>

namespace voiced {

class TimerRegion {
 public:
  virtual ~TimerRegion() = default;
  // A read-write mapping of `length` bytes at `physical_address`, or nullptr.
  virtual volatile uint32_t* map_region(uint32_t physical_address, uint32_t length) = 0;
};

}  // namespace voiced
