#pragma once
// Echo cancellation: acoustic canceller on the loudspeaker path, plain canceller otherwise.
#include "dsp/dsp_device.h"
#include "dsp/records.h"

namespace voiced {

int startEchoCancel(DspDevice& dsp, int ch);
int startEC(DspDevice& dsp, int ch, dsp::ChannelRecord& record);
int startAec(DspDevice& dsp, int ch, dsp::ChannelRecord& record);
int stopEC(DspDevice& dsp, int ch);

}  // namespace voiced
