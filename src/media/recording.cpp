#include "media/recording.h"

#include <cstdio>

#include "channel/channel.h"
#include "control/events.h"
#include "core/daemon.h"

namespace voiced {

int RecFileEnd(Daemon& d, handle_channel& channel) {
  channel.rec_timer = 0;
  channel.rec_deadline = 0;
  channel.rec_file.reset();
  std::printf("record end ...............................\n");
  if (channel.rec_report_fg) {
    Send_Event(d.main_struct, channel.channel_num, kEventRecordEnd);
  }
  channel.rec_report_fg = 0;
  return 1;
}

}  // namespace voiced
