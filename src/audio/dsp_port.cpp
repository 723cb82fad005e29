/*
 * Puts a DSP port record back to unowned and closed; payload keeps its value.
 */
#include "audio/dsp_port.h"

namespace voiced {

int Init_Port_Dital(DspPort& port) {
  port.owner = nullptr;
  port.in_user = -1;
  port.out_user = -1;
  port.net2dsp_seq = 0;
  port.net2dsp_gap = 0;
  port.net2dsp_ts = 0;
  port.state = 0;
  return 0;
}

}  // namespace voiced
