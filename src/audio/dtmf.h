#pragma once
// Local DTMF playout: digits played by the DSP one at a time, 100 ms apart, from two per-call
// queues (local route and network route) drained by the channel timers.
#include <cstdint>

namespace voiced {

// tone_type and dtmf_net_fg hold this while digits play. Command 12's type 46 (ring tone 6) is
// stored as the same 10.
inline constexpr uint32_t kDtmfMarker = 10;

struct Daemon;
struct handle_channel;
struct ToneRequest;

// Plays or queues the request's digit. -1 when no channel has the number or the character is
// not a DTMF key ('0'-'9', '*', '#'), else 0.
int DSP_PlayDTMF(Daemon& d, const ToneRequest& request);
// A digit received from the network as a telephone event, played on the local route. Returns 0.
int GetDtmfFromRTCall(Daemon& d, uint32_t channel_num, char digit);
// Expiry of the local-route digit timer: next digit, or the end of the burst. Returns 0.
int DSP_PLAY_DTMF_END(Daemon& d, handle_channel& channel);
// Expiry of the network-route digit timer. Returns 0.
int DSP_PLAY_DTMF_END_NET(Daemon& d, handle_channel& channel);

}  // namespace voiced
