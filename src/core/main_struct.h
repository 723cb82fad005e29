#pragma once
#include <array>
#include <cstdint>

#include "audio/dsp_port.h"
#include "dsp/records.h"

namespace voiced {

// FIFO descriptors, the clock values of the pass and the DSP port records.
struct MainStruct {
  int u2d_fd = -1;
  int d2u_fd = -1;
  int s2d_fd = -1;
  int d2s_fd = -1;
  uint32_t cur_time = 0;
  uint32_t last_time = 0;
  std::array<DspPort, dsp::kDspChannels> dsp_port{};
};

}  // namespace voiced
