#pragma once
// Tones, DTMF digits and the three-way conference mix.
#include <cstdint>

#include "dsp/dsp_device.h"

namespace voiced {

int set_tone(DspDevice& dsp, int ch, int tone, int duration, int flag);
int set_dtmf_tone(DspDevice& dsp, int ch, int kind, int digit, int duration, int net);
int conf3way(DspDevice& dsp, int conf_ch, int other_ch, int mode, int pt_conf, int pt_other);
uint32_t Get_Conf_Stat(const DspDevice& dsp);

}  // namespace voiced
