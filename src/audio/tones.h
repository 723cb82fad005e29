#pragma once
// Call-progress tones on a call (command 12 by type, command 40 by ring-tone name) and the tone
// timer whose expiry reports event 6.
#include <cstdint>
#include <string_view>

namespace voiced {

struct Daemon;
struct handle_channel;

// Command 12 payload; also the digit request of local DTMF (tone type 10).
struct ToneRequest {
  uint32_t channel_num;
  int32_t tone_type;
  int32_t route;     // tone type 10 only: 1 network route, else local
  int32_t duration;  // tenths of a second; 0 stops the tone, a negative one is refused
  char digit;        // tone type 10 only
};

int DspPlay_Tone(Daemon& d, const ToneRequest& request);
// `name` is compared up to its first NUL, without regard to letter case.
int DspPlay_Tone_byname(Daemon& d, uint32_t channel_num, std::string_view name, int32_t duration);
// Starts again, for its full duration, the tone a tone command started that is still the call's
// tone (not local DTMF digits) and still running; used when the call's DSP channel is re-opened.
// -1 when there is no such tone.
int restart_tone(Daemon& d, handle_channel& call);
// A non-zero `ms` arms the tone timer and records the duration; 0 disarms it. -1 for no channel.
int Set_Channel_Tone_Timer(Daemon& d, handle_channel* channel, uint32_t ms);

}  // namespace voiced
