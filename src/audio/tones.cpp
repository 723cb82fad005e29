#include "audio/tones.h"

#include <cctype>
#include <cstdio>

#include "audio/dtmf.h"
#include "channel/channel.h"
#include "channel/channel_timers.h"
#include "core/daemon.h"
#include "dsp/signals.h"

namespace voiced {

namespace {

constexpr int kBeepTone = 14;       // the 600 Hz beep of tone type 4
constexpr int kBeepDurationMs = 40;
constexpr int kRingbackTone = 2;
constexpr int kFirstUserRingTone = 4;  // user ring tone n is tone number n + 4
constexpr int32_t kUserRingTypeBase = 36;

// Longest tone, in the tenths of a second the commands carry: what the tone timer can time.
constexpr int32_t kMaxToneTenths = static_cast<int32_t>(kMaxTimerMs / 100);

// A command's duration in milliseconds. A negative one is refused (false); one longer than the
// tone timer can time is held at that limit, so the DSP does not play on after event 6.
bool tone_duration_ms(const char* command, int32_t tenths, uint32_t& ms) {
  if (tenths < 0) {
    std::printf("%s: negative tone duration %d refused\n", command, tenths);
    return false;
  }
  if (tenths > kMaxToneTenths) {
    std::printf("%s: tone duration %d too long, %d played\n", command, tenths, kMaxToneTenths);
    tenths = kMaxToneTenths;
  }
  ms = static_cast<uint32_t>(tenths) * 100u;
  return true;
}

bool has_dsp(const handle_channel& call) { return call.dsp_channel != -1; }

// Stop request for the tone stored in the record.
void stop_current_tone(Daemon& d, handle_channel& call) {
  set_tone(d.dsp, call.dsp_channel, static_cast<int>(call.tone_type), 0, 0);
}

std::string_view up_to_nul(std::string_view text) {
  const size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Starts a tone in place of the current one and keeps what a re-open needs to start it again.
// The stop request is made even without a DSP channel (set_tone refuses it then).
void start_tone(Daemon& d, handle_channel& call, uint32_t stored_type, int number, int play_ms, uint32_t timer_ms) {
  stop_current_tone(d, call);
  call.dtmf_queue.fill('\0');
  call.tone_type = stored_type;
  call.tone_replay = {stored_type, number, play_ms};
  if (has_dsp(call)) set_tone(d.dsp, call.dsp_channel, number, play_ms, 0);
  Set_Channel_Tone_Timer(d, &call, timer_ms);
}

// Duration 0: the tone stops. Without a DSP channel the stored type stays, but a re-open no
// longer starts the tone.
void stop_tone_command(Daemon& d, handle_channel& call) {
  if (has_dsp(call)) {
    stop_current_tone(d, call);
    call.tone_type = 0;
  }
  call.tone_replay = {};
  Set_Channel_Tone_Timer(d, &call, 0);
}

}  // namespace

int Set_Channel_Tone_Timer(Daemon& d, handle_channel* channel, uint32_t ms) {
  if (!channel) return -1;
  if (ms != 0) {
    channel->tone_timer =
        Set_Check_Timer(d.main_struct.last_time, channel->tone_armed_at, channel->tone_deadline, ms);
    channel->tone_time = ms;
  } else {
    channel->tone_deadline = 0;
    channel->tone_timer = 0;
    channel->tone_time = 0;
  }
  return 0;
}

int DspPlay_Tone(Daemon& d, const ToneRequest& request) {
  handle_channel* call = d.channels.GetcontrolChannel(request.channel_num);
  if (!call) return -1;

  if (request.duration == 0) {
    stop_tone_command(d, *call);
    return 0;
  }

  std::printf("data->tone_type >>>>>>>>>>>>>>>>>>>>>>> %d - %d - %d\n", request.tone_type, request.route,
              request.duration);
  const int32_t type = request.tone_type;
  const bool progress_tone = type >= 1 && type <= 6;
  const bool user_ring_tone = type >= 40 && type <= 46;
  if (progress_tone || user_ring_tone) {
    uint32_t ms = 0;
    if (!tone_duration_ms("DspPlay_Tone", request.duration, ms)) return 0;
    const int tone = user_ring_tone ? type - kUserRingTypeBase : type;
    if (type == 4) {
      start_tone(d, *call, 4, kBeepTone, kBeepDurationMs, ms);
    } else {
      start_tone(d, *call, static_cast<uint32_t>(tone), tone, static_cast<int>(ms), ms);
    }
  } else if (type == 10) {
    DSP_PlayDTMF(d, request);
  } else if (type == 20) {
    if (has_dsp(*call)) stop_current_tone(d, *call);
    call->tone_type = 0;
    Set_Channel_Tone_Timer(d, call, 0);
  }
  return 0;
}

int DspPlay_Tone_byname(Daemon& d, uint32_t channel_num, std::string_view name, int32_t duration) {
  handle_channel* call = d.channels.GetcontrolChannel(channel_num);
  if (!call) return -1;

  if (duration == 0) {
    stop_tone_command(d, *call);
    return 0;
  }
  uint32_t ms = 0;
  if (!tone_duration_ms("DspPlay_Tone_byname", duration, ms)) return 0;

  const std::string_view wanted = up_to_nul(name);
  int tone = kRingbackTone;
  for (size_t n = 0; n < d.voice_data.user_def_ring.size(); ++n) {
    const auto& ring_name = d.voice_data.user_def_ring[n].name;
    const std::string_view have = up_to_nul(std::string_view(ring_name.data(), ring_name.size()));
    if (equal_ignoring_case(have, wanted)) {
      tone = kFirstUserRingTone + static_cast<int>(n);
      break;
    }
  }
  start_tone(d, *call, static_cast<uint32_t>(tone), tone, static_cast<int>(ms), ms);
  return 0;
}

int restart_tone(Daemon& d, handle_channel& call) {
  const ToneReplay replay = call.tone_replay;
  if (call.tone_type == 0 || replay.tone_type != call.tone_type || call.tone_time == 0) return -1;
  // A tone whose timer has run out was played and reported; starting it again would play it twice
  // and report its end twice.
  if (call.tone_timer == 0) return -1;
  start_tone(d, call, replay.tone_type, replay.number, replay.play_ms, call.tone_time);
  return 0;
}

}  // namespace voiced
