/*
 * Starts and ends a channel's recording through the rec_ fields of its handle_channel. Starting
 * checks the whole request before it changes the channel, so a rejected command leaves a running
 * recording as it was. Ending disarms the timer, closes the file and then sends the event if one
 * was asked for.
 */
#include "media/recording.h"
#include "media/media_file_open.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "audio/routing.h"
#include "channel/channel.h"
#include "channel/channel_timers.h"
#include "control/events.h"
#include "core/daemon.h"

namespace voiced {

int DSP_Rec_File(Daemon& d, const Payload& payload, uint8_t report) {
  if (!payload.has(0, kRecordFixedBytes)) return -1;
  const auto path = payload.text(kRecordFixedBytes, payload.size() - kRecordFixedBytes);
  handle_channel* ch = d.channels.GetcontrolChannel(payload.u32(0));
  if (!ch || ch->dsp_channel == -1) return -1;
  const DspPort* port = dsp_port_of(d, ch->dsp_channel);
  if (!port || port->state != 1) return -1;
  const int32_t seconds = payload.i32(8);
  if (seconds <= 0 || !path || path->empty()) return -1;

  // The replaced recording ends without an event.
  ch->rec_file.reset();
  ch->rec_report_fg = report;
  ch->rec_source = static_cast<uint8_t>(payload.u32(4) & 0xFF);
  // Widened before multiplying: 5000000 seconds is 5000000000 ms, which would wrap in 32 bits, so
  // the cap at kMaxTimerMs has to come before the narrowing.
  const uint32_t ms = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(seconds) * 1000, kMaxTimerMs));
  ch->rec_timer = Set_Check_Timer(d.main_struct.last_time, ch->rec_armed_at, ch->rec_deadline, ms);
  const std::string file(*path);
  ch->rec_file = open_media_for_write(file);
  // A failed open is only printed: the timer stays armed and the command still returns 0.
  if (!ch->rec_file) {
    std::printf("DSP_Rec_File : cannot create %s : %s\n", file.c_str(), std::strerror(errno));
  }
  return 0;
}

int RecFileEnd(Daemon& d, handle_channel& channel) {
  channel.rec_timer = 0;
  channel.rec_deadline = 0;
  // The last buffered frames are written here: a full filesystem may refuse them too.
  if (std::FILE* file = channel.rec_file.release(); file && std::fclose(file) != 0) {
    std::printf("DSP_Rec_File : cannot write channel %u : %s\n", channel.channel_num, std::strerror(errno));
  }
  std::printf("record end ...............................\n");
  if (channel.rec_report_fg) {
    Send_Event(d.main_struct, channel.channel_num, kEventRecordEnd);
  }
  // Cleared so that another call without a new recording sends no second event.
  channel.rec_report_fg = 0;
  return 1;
}

}  // namespace voiced
