#pragma once
// Per-DSP-channel configuration: descriptors, open/update/close with a coder, codec inputs and
// outputs with analog gains, digital gains.
#include <cstdint>

#include "dsp/dsp_device.h"
#include "dsp/records.h"

namespace voiced {

// DSP coder for an RTP payload type (unknown types are treated as PCMU).
int coder_for_payload(int payload_type);

int open_ac494(DspDevice& dsp, int ch);
int close_ac494(DspDevice& dsp, int ch);
int close_channel(DspDevice& dsp, int ch);
int set_channel(DspDevice& dsp, int ch, int coder_a, int coder_b);
int update_channel(DspDevice& dsp, int ch, int coder_a, int coder_b);
int set_codec_io(DspDevice& dsp, int ch, int user, int direction, int gain, int sidetone);
int out_gain(DspDevice& dsp, int ch, int gain);
int in_gain(DspDevice& dsp, int ch, int gain);
void set_internal_amp_gain(DspDevice& dsp, int on);
void updateIphoneDspParameters(dsp::FieldsView<dsp::kOpenBlockSize> open_block);
// Reads the whole configuration record of a DSP channel (code 17); 0 or the failure result.
int read_channel_record(DspDevice& dsp, int ch, dsp::ChannelRecord& record);

}  // namespace voiced
