#pragma once
// Voice and MP3 file playback into a call: the play commands build the channel's play list, and
// the main loop's playback step queues the frames that are due, to the local user (downlink
// ring) or to the far end (uplink ring).
#include <cstdint>

#include "control/fifo_frame.h"

namespace voiced {

struct Daemon;
struct handle_channel;
struct PLAYDATA;

// Frames playback leaves a ring at: it adds none while this many are queued.
inline constexpr uint16_t kPlayRingBacklog = 15;

// Command 10: play the files of the record (one path, or a list "(a)(b)…"). Ignored for an
// unknown channel or while the channel plays.
int ParsePlay_VOC(Daemon& d, const Payload& payload);
// Command 26: play the MP3 stream at the record's URL.
int ParsePlay_URL(Daemon& d, const Payload& payload);
// Clears an item; nothing for a null item.
void Init_PLAYDATA(PLAYDATA* item);

// Per pass, per channel: opens the current item and queues the frames that are due. -1 for a
// null channel, else 0.
int CheckPlayMedia(Daemon& d, handle_channel* channel);
// Stops playback silently: frees the list and closes its files. -1 when there is no list.
int FreePlay_VOC(Daemon& d, handle_channel& channel);
// Closes the channel's MP3 decoder.
int FreePlay_MP3(Daemon& d, handle_channel& channel);
// True while a playback runs to the local user (play mode 2) rather than to the far end.
bool plays_to_local_user(const handle_channel& channel);
// Normal end, and the end by a key: event 8 when asked for, then both of the above, and the
// call's coder back on the DSP when local playback had switched it. -1 for a null channel.
int PlayFileEnd(Daemon& d, handle_channel* channel);

}  // namespace voiced
