#pragma once
// Codec change of a call (command 11, and internally to switch a DSP channel's coder for a while)
// and the silencing of what the call plays locally.
#include <cstdint>

namespace voiced {

struct Daemon;
struct handle_channel;

// Sets the call's codec to `payload_type`; mode 1 also records it as the negotiated codec
// (payload_init). Re-programs an open DSP channel in place. -1 when no channel has the number, and
// when the DSP refused the new coder: the call then keeps its old codec.
int DspCodecChange(Daemon& d, uint32_t channel_num, int32_t payload_type, int mode);

// Stops the call's tone and its timer, empties the local DTMF queue and ends file playback.
int Stopchannel_mic(Daemon& d, handle_channel& channel);

}  // namespace voiced
