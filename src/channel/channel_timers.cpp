#include "channel/channel_timers.h"

#include "audio/dtmf.h"
#include "channel/channel.h"
#include "control/events.h"
#include "core/daemon.h"
#include "media/recording.h"

namespace voiced {

namespace {

constexpr uint32_t kWrapGuard = 0xFFFFFFF0u;

// A state-2 timer waits for the clock to wrap below its deadline before it can fire; the
// returned value says whether the timer is due now.
bool timer_due(uint32_t now, uint8_t& state, uint32_t deadline) {
  if (state == 2 && deadline >= now) state = 1;
  return state == 1 && now >= deadline;
}

}  // namespace

uint8_t Set_Check_Timer(uint32_t now, uint32_t& deadline, uint32_t ms) {
  const uint32_t span = ms * 1000u;  // clock units; wraps like the 32-bit clock itself
  if (span + 1u < kWrapGuard - now) {
    deadline = now + span + 1u;
    return 1;
  }
  deadline = now + span + 17u;
  return 2;
}

int check_system_timer(Daemon& d, handle_channel& channel) {
  const uint32_t now = d.main_struct.last_time;

  if (timer_due(now, channel.dtmf_timer, channel.dtmf_deadline)) {
    channel.dtmf_timer = 0;
    channel.dtmf_deadline = 0;
    DSP_PLAY_DTMF_END(d, channel);
  }
  if (timer_due(now, channel.dtmf_net_timer, channel.dtmf_net_deadline)) {
    channel.dtmf_net_timer = 0;
    channel.dtmf_net_deadline = 0;
    DSP_PLAY_DTMF_END_NET(d, channel);
  }
  if (timer_due(now, channel.tone_timer, channel.tone_deadline)) {
    channel.tone_timer = 0;
    channel.tone_deadline = 0;
    Send_Event(d.main_struct, channel.channel_num, kEventToneEnd);
  }
  if (timer_due(now, channel.rec_timer, channel.rec_deadline)) {
    RecFileEnd(d, channel);  // clears the timer itself
  }
  return 0;
}

}  // namespace voiced
