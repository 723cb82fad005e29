#pragma once
// Voice and MP3 file playback into a call. The play list and its pacing arrive with file
// playback support; until then a channel never has a play list, so these only keep the record
// idle and give the rest of the daemon the calls it makes.
namespace voiced {

struct Daemon;
struct handle_channel;

// Per pass, per channel: queue the frames of the playing file that are due.
int CheckPlayMedia(Daemon& d, handle_channel* channel);
// Ends any voice-file playback on the channel.
int FreePlay_VOC(Daemon& d, handle_channel& channel);
// Closes the channel's MP3 decoder.
int FreePlay_MP3(Daemon& d, handle_channel& channel);

}  // namespace voiced
