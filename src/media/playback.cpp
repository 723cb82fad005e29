#include "media/playback.h"

#include "channel/channel.h"

namespace voiced {

int CheckPlayMedia(Daemon&, handle_channel* channel) {
  // Nothing can be queued while no play list exists.
  return 0;
}

int FreePlay_VOC(Daemon&, handle_channel& channel) {
  channel.play_voc = PlayVoc{};
  return 0;
}

int FreePlay_MP3(Daemon&, handle_channel&) { return 0; }

}  // namespace voiced
