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

// Tenths of a second to milliseconds, wrapping like the 32-bit fields that carry it.
uint32_t tenths_to_ms(int32_t duration) { return static_cast<uint32_t>(duration) * 100u; }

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
    if (has_dsp(*call)) {
      stop_current_tone(d, *call);
      call->tone_type = 0;
    }
    Set_Channel_Tone_Timer(d, call, 0);
    return 0;
  }

  std::printf("data->tone_type >>>>>>>>>>>>>>>>>>>>>>> %d - %d - %d\n", request.tone_type, request.route,
              request.duration);
  const int32_t type = request.tone_type;
  const bool progress_tone = type >= 1 && type <= 6;
  const bool user_ring_tone = type >= 40 && type <= 46;
  if (progress_tone || user_ring_tone) {
    // Without a DSP channel set_tone refuses the stop request; the record still changes.
    stop_current_tone(d, *call);
    call->dtmf_queue.fill('\0');
    const int tone = user_ring_tone ? type - kUserRingTypeBase : type;
    call->tone_type = static_cast<uint32_t>(tone);
    const uint32_t ms = tenths_to_ms(request.duration);
    if (has_dsp(*call)) {
      if (type == 4) {
        set_tone(d.dsp, call->dsp_channel, kBeepTone, kBeepDurationMs, 0);
      } else {
        set_tone(d.dsp, call->dsp_channel, tone, static_cast<int>(ms), 0);
      }
    }
    Set_Channel_Tone_Timer(d, call, ms);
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
    if (has_dsp(*call)) {
      stop_current_tone(d, *call);
      call->tone_type = 0;
    }
    Set_Channel_Tone_Timer(d, call, 0);
    return 0;
  }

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

  stop_current_tone(d, *call);
  call->dtmf_queue.fill('\0');
  call->tone_type = static_cast<uint32_t>(tone);
  const uint32_t ms = tenths_to_ms(duration);
  if (has_dsp(*call)) set_tone(d.dsp, call->dsp_channel, tone, static_cast<int>(ms), 0);
  Set_Channel_Tone_Timer(d, call, ms);
  return 0;
}

}  // namespace voiced
