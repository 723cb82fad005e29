#pragma once
// Volume steps of a call's output direction (command 13) and the digital gains of a call's DSP
// channel taken from the gain model.
#include <cstdint>

namespace voiced {

struct Daemon;
struct handle_channel;

// kind 2 or 3: step > 0 one level up, < 0 one level down, 0 back to standby; then re-programs
// the call's codec input/output, digital gains and echo cancellation. -1 when no channel has the
// number or it has no DSP channel, else 0.
int DspChange_Gain(Daemon& d, uint32_t channel_num, int32_t kind, int32_t step);
// Digital input gain of the call's DSP channel: -1 null channel, -2 no DSP channel, -3 no input
// direction, -4 no gain from the model, else 0.
int Dsp_in_gain(Daemon& d, handle_channel* channel);
// Digital output gain, the same way with the output direction.
int Dsp_out_gain(Daemon& d, handle_channel* channel);

}  // namespace voiced
