#include "audio/dtmf.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "audio/tones.h"
#include "channel/channel.h"
#include "channel/channel_timers.h"
#include "core/daemon.h"
#include "dsp/signals.h"
#include "media/playback.h"

namespace voiced {

namespace {

constexpr int32_t kNetworkRoute = 1;
constexpr uint32_t kDigitSpacingMs = 100;
constexpr int kDigitKind = 0;
constexpr int kDigitDurationMs = 120;
constexpr size_t kQueueLimit = 39;  // characters; the 40th byte keeps the NUL

using DigitQueue = std::array<char, 40>;

// Digit code for the DSP, or -1 for a character that is not a DTMF key.
int digit_code(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c == '*') return 10;
  if (c == '#') return 11;
  return -1;
}

size_t queue_length(const DigitQueue& queue) {
  return static_cast<size_t>(std::find(queue.begin(), queue.begin() + kQueueLimit, '\0') - queue.begin());
}

void queue_push(DigitQueue& queue, char digit) {
  const size_t len = queue_length(queue);
  if (len >= kQueueLimit) return;  // full: the digit is dropped
  queue[len] = digit;
  queue[len + 1] = '\0';
}

// Takes the first digit; '\0' when the queue is empty.
char queue_pop(DigitQueue& queue) {
  const size_t len = queue_length(queue);
  if (len == 0) return '\0';
  const char first = queue[0];
  std::copy(queue.begin() + 1, queue.begin() + static_cast<std::ptrdiff_t>(len), queue.begin());
  queue[len - 1] = '\0';
  return first;
}

void play_digit(Daemon& d, handle_channel& call, int code, int net) {
  if (call.dsp_channel != -1) set_dtmf_tone(d.dsp, call.dsp_channel, kDigitKind, code, kDigitDurationMs, net);
}

// A digit received from the far end is heard locally: it ends what plays to the local user, never
// what plays to the far end. A key pressed here ends either.
bool key_ends_playback(const handle_channel& call, bool received) {
  const PlayVoc& pv = call.play_voc;
  if (!pv.active()) return false;
  return !received || plays_to_local_user(call);
}

int play_dtmf(Daemon& d, const ToneRequest& request, bool received) {
  handle_channel* call = d.channels.GetcontrolChannel(request.channel_num);
  if (!call) return -1;
  const int code = digit_code(request.digit);
  if (code < 0) {
    std::printf("DSP_PlayDTMF: not a DTMF key (0x%02x), ignored\n", static_cast<unsigned char>(request.digit));
    return -1;
  }

  // A digit takes over from a tone whose end was still to be reported: that end is reported now.
  report_tone_end_now(d, *call);
  const uint32_t now = d.main_struct.last_time;

  if (request.route == kNetworkRoute) {
    if (call->dtmf_net_fg == kDtmfMarker) {
      queue_push(call->dtmf_net_queue, request.digit);
      return 0;
    }
    call->dtmf_net_fg = kDtmfMarker;
    call->dtmf_net_timer = Set_Check_Timer(now, call->dtmf_net_armed_at, call->dtmf_net_deadline, kDigitSpacingMs);
    play_digit(d, *call, code, 1);
    return 0;
  }

  // The playback ends as at its end: event 8 when asked, the call's coder back on the DSP.
  if (key_ends_playback(*call, received)) PlayFileEnd(d, call);
  if (call->tone_type == kDtmfMarker) {
    queue_push(call->dtmf_queue, request.digit);
    return 0;
  }
  call->tone_type = kDtmfMarker;
  call->tone_replay = {};  // digits are not restarted as a tone
  call->dtmf_timer = Set_Check_Timer(now, call->dtmf_armed_at, call->dtmf_deadline, kDigitSpacingMs);
  play_digit(d, *call, code, 0);
  return 0;
}

}  // namespace

int DSP_PlayDTMF(Daemon& d, const ToneRequest& request) { return play_dtmf(d, request, false); }

int GetDtmfFromRTCall(Daemon& d, uint32_t channel_num, char digit) {
  ToneRequest request{};
  request.channel_num = channel_num;
  request.tone_type = 10;
  request.route = 2;
  request.duration = 100;
  request.digit = digit;
  play_dtmf(d, request, true);
  return 0;
}

int DSP_PLAY_DTMF_END(Daemon& d, handle_channel& channel) {
  const char next = queue_pop(channel.dtmf_queue);
  const int code = digit_code(next);
  if (code >= 0) {
    play_digit(d, channel, code, 0);
    channel.dtmf_timer =
        Set_Check_Timer(d.main_struct.last_time, channel.dtmf_armed_at, channel.dtmf_deadline, kDigitSpacingMs);
  } else if (channel.tone_type == kDtmfMarker) {
    channel.tone_type = 0;
  }
  return 0;
}

int DSP_PLAY_DTMF_END_NET(Daemon& d, handle_channel& channel) {
  const char next = queue_pop(channel.dtmf_net_queue);
  const int code = digit_code(next);
  if (code >= 0) {
    play_digit(d, channel, code, 1);
    channel.dtmf_net_timer = Set_Check_Timer(d.main_struct.last_time, channel.dtmf_net_armed_at,
                                             channel.dtmf_net_deadline, kDigitSpacingMs);
  } else {
    channel.dtmf_net_fg = 0;
  }
  return 0;
}

}  // namespace voiced
