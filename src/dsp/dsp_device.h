#pragma once
// Process-wide state of the DSP device layer: the driver, one descriptor per DSP channel and
// the flags the channel operations keep between calls.
#include <array>
#include <cstdint>
#include <functional>

#include "dsp/records.h"
#include "platform/dsp_driver.h"

namespace voiced {

struct DspDevice {
  DspDriver* driver = nullptr;
  std::function<void(uint64_t)> sleep_us;  // blocking waits of the boot
  std::array<int, dsp::kDspChannels> dsp_fd{};  // 0 = not open
  int32_t internal_amp_gain = 2;
  std::array<uint32_t, dsp::kDspChannels> aec_on{};
  uint32_t conf_state = 0;
};

}  // namespace voiced
