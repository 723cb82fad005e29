#pragma once
// Ending what a channel does: stop (command 8), release and free (command 9), and the RTP send
// switch (commands 14 and 15).
#include <cstdint>

namespace voiced {

struct Daemon;

// Stops tones, DTMF and playback and returns the call to its negotiated codec. -1 for no channel.
int StopChannel(Daemon& d, uint32_t channel_num);
// Releases everything the channel owns and frees its record; a conference peer continues on its
// own with its last route. -2 for no channel.
int Free_Channel(Daemon& d, uint32_t channel_num);
// on 1: only records the switch; on 0: also ends the RTP session. -1 for no channel.
int MarkRtPSend(Daemon& d, uint32_t channel_num, int on);

}  // namespace voiced
