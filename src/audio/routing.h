#pragma once
// Audio routing of a call (input and output direction) and the binding of calls to the four DSP
// channels through the DSP port records.
#include <cstdint>

namespace voiced {

struct Daemon;
struct DspPort;
struct handle_channel;

// Command 4: routes the call's capture (input) and playout (output) directions. -1 when no
// channel has the number, else 0.
int Set_connect_direct(Daemon& d, uint32_t channel_num, int32_t input_dir, int32_t output_dir);

// sw 1 binds `call` to DSP channel `dsp_channel` and opens it (re-opens it when the port is
// already in that state); any other value releases it. -1 for a DSP channel outside 0..3.
int DSP_Control(Daemon& d, int dsp_channel, int sw, handle_channel* call);

// Loudspeaker amplifier hooks; the board needs nothing done.
void Set_speaker_amp_on();
void Set_speaker_amp_off();

// Frame layout of the codec for `payload`: ts_step, frame_size, dsp_pack_frames and, when
// `set_budget`, playout_budget.
void apply_codec_settings(handle_channel& channel, uint32_t payload, bool set_budget);

// The port record of a DSP channel, or nullptr when the number is outside 0..3.
DspPort* dsp_port_of(Daemon& d, int dsp_channel);

}  // namespace voiced
