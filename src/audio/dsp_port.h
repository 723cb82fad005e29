#pragma once
// The four DSP port records: which call uses each DSP channel and how it is routed.
#include <array>
#include <cstdint>

namespace voiced {

struct handle_channel;

struct DspPort {
  handle_channel* owner = nullptr;
  int32_t in_user = -1;
  int32_t out_user = -1;
  int32_t payload = 0;
  uint16_t net2dsp_seq = 0;
  uint16_t net2dsp_gap = 0;
  uint32_t net2dsp_ts = 0;
  int32_t state = 0;
};

int Init_Port_Dital(DspPort& port);

}  // namespace voiced
