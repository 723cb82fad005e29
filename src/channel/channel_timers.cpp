#include "channel/channel_timers.h"

#include "audio/dtmf.h"
#include "channel/channel.h"
#include "control/events.h"
#include "core/daemon.h"
#include "media/recording.h"

namespace voiced {

namespace {

// Elapsed time and duration are both differences modulo 2^32, so neither cares where the clock
// wraps. A deadline and arming time of 0 (a released recording) make the timer due at once.
bool timer_due(uint32_t now, uint8_t state, uint32_t armed_at, uint32_t deadline) {
  return state != 0 && now - armed_at >= deadline - armed_at;
}

}  // namespace

uint8_t Set_Check_Timer(uint32_t now, uint32_t& armed_at, uint32_t& deadline, uint32_t ms) {
  if (ms > kMaxTimerMs) ms = kMaxTimerMs;
  armed_at = now;
  // One unit more than the duration: never due in the pass that armed it.
  deadline = now + ms * 1000u + 1u;
  return 1;
}

void report_tone_end_now(Daemon& d, handle_channel& channel) {
  if (channel.tone_timer == 0) return;
  channel.tone_timer = 0;
  channel.tone_deadline = 0;
  Send_Event(d.main_struct, channel.channel_num, kEventToneEnd);
}

void end_recording_now(Daemon& d, handle_channel& channel) {
  if (channel.rec_timer != 0) RecFileEnd(d, channel);
}

int check_system_timer(Daemon& d, handle_channel& channel) {
  const uint32_t now = d.main_struct.last_time;

  if (timer_due(now, channel.dtmf_timer, channel.dtmf_armed_at, channel.dtmf_deadline)) {
    channel.dtmf_timer = 0;
    channel.dtmf_deadline = 0;
    DSP_PLAY_DTMF_END(d, channel);
  }
  if (timer_due(now, channel.dtmf_net_timer, channel.dtmf_net_armed_at, channel.dtmf_net_deadline)) {
    channel.dtmf_net_timer = 0;
    channel.dtmf_net_deadline = 0;
    DSP_PLAY_DTMF_END_NET(d, channel);
  }
  if (timer_due(now, channel.tone_timer, channel.tone_armed_at, channel.tone_deadline)) {
    channel.tone_timer = 0;
    channel.tone_deadline = 0;
    Send_Event(d.main_struct, channel.channel_num, kEventToneEnd);
  }
  if (timer_due(now, channel.rec_timer, channel.rec_armed_at, channel.rec_deadline)) {
    RecFileEnd(d, channel);  // clears the timer itself
  }
  return 0;
}

}  // namespace voiced
