#include "audio/codec_change.h"

#include <cstdio>

#include "audio/routing.h"
#include "audio/tones.h"
#include "channel/channel.h"
#include "channel/channel_timers.h"
#include "core/daemon.h"
#include "dsp/dsp_channel.h"
#include "dsp/signals.h"
#include "media/playback.h"

namespace voiced {

int DspCodecChange(Daemon& d, uint32_t channel_num, int32_t payload_type, int mode) {
  handle_channel* call = d.channels.GetcontrolChannel(channel_num);
  if (!call) return -1;
  const uint32_t new_payload = static_cast<uint32_t>(payload_type);
  // The coder the call ran before a local playback switched its DSP channel to PCMU, -1 without.
  const int32_t before_prompt = call->play_voc.SwitchedFrom;
  // A local playback running on PCMU returns to the newly negotiated codec when it ends.
  if (mode == 1 && call->play_voc.SwitchedFrom >= 0) call->play_voc.SwitchedFrom = payload_type;

  if (call->dsp_channel == -1) {
    // Applied when routing binds a DSP channel.
    if (mode == 1) call->payload_init = new_payload;
    call->payload = new_payload;
    return 0;
  }

  DspPort* port = dsp_port_of(d, call->dsp_channel);
  if (!port || port->state == 0 || port->payload == payload_type) {
    if (mode == 1) call->payload_init = new_payload;
    return 0;
  }

  Stopchannel_mic(d, *call);
  if (mode == 1) call->payload_init = new_payload;
  std::printf("DspCodecChange >>> %d - %d\n", port->payload, payload_type);
  const int coder = coder_for_payload(payload_type);
  if (update_channel(d.dsp, call->dsp_channel, coder, coder) != 0) {
    // The DSP channel still runs the old coder: the call keeps it, so that its frames stay what
    // their payload type says and the same change asked again is tried again, not taken as done.
    std::printf("DspCodecChange : channel %u keeps payload type %d\n", channel_num, port->payload);
    // The playback it stopped had switched the channel to PCMU: the call goes back to the coder it
    // ran before it, as after any other end of a local playback.
    if (before_prompt >= 0 && before_prompt != port->payload) DspCodecChange(d, channel_num, before_prompt, 0);
    return -1;
  }
  call->payload = new_payload;
  port->payload = payload_type;
  apply_codec_settings(*call, new_payload, false);
  port->net2dsp_seq = 0;
  port->net2dsp_ts = 0;
  // A recording file has no header to say where its frame size changes: it ends with the coder.
  end_recording_now(d, *call);
  return 0;
}

int Stopchannel_mic(Daemon& d, handle_channel& channel) {
  if (channel.tone_type != 0) {
    if (channel.dsp_channel != -1) set_tone(d.dsp, channel.dsp_channel, static_cast<int>(channel.tone_type), 0, 0);
    channel.tone_type = 0;
    Set_Channel_Tone_Timer(d, &channel, 0);
  }
  channel.dtmf_queue.fill('\0');
  channel.dtmf_timer = 0;
  channel.dtmf_deadline = 0;
  if (channel.play_voc.active()) FreePlay_VOC(d, channel);
  return 0;
}

}  // namespace voiced
