#include "audio/routing.h"

#include <cstdint>
#include <cstdio>

#include "audio/codec_change.h"
#include "audio/dtmf.h"
#include "audio/gain_commands.h"
#include "audio/tones.h"
#include "channel/channel.h"
#include "core/daemon.h"
#include "dsp/dsp_channel.h"
#include "dsp/echo_cancel.h"
#include "dsp/signals.h"

namespace voiced {

namespace {

constexpr int kCodecInput = 0;
constexpr int kCodecOutput = 1;
constexpr int kInputsOff = 5;

// Codec users of the port record for an output direction, and the direction playout takes.
struct OutputRoute {
  int32_t out_user;
  int32_t direct;
  bool speaker;
};

OutputRoute output_route(int32_t output_dir) {
  switch (output_dir) {
    case DIRECT_HANDSET: return {0, DIRECT_HANDSET, false};
    case DIRECT_HEADSET: return {1, DIRECT_HEADSET, false};
    case DIRECT_SPEAK:
    case DIRECT_L_SPEAK: return {3, output_dir, true};
    default: return {0, DIRECT_HANDSET, false};
  }
}

struct InputRoute {
  int32_t in_user;
  int32_t direct;
};

InputRoute input_route(int32_t input_dir) {
  switch (input_dir) {
    case DIR_none:
    case DIRECT_NULL: return {kInputsOff, DIRECT_NULL};
    case DIRECT_HANDSET: return {0, DIRECT_HANDSET_IN};
    case DIRECT_HEADSET:
    case DIRECT_LINE: return {1, DIRECT_LINE};
    case DIRECT_MIC: return {2, DIRECT_MIC};
    default: return {0, DIRECT_HANDSET_IN};
  }
}

// Conference member: program the member's own DSP channel only (the peer got the port users
// and directions copied).
void program_conference_member(Daemon& d, handle_channel& call, int p) {
  DspPort* port = dsp_port_of(d, p);
  const int in_user = port ? port->in_user : kInputsOff;
  const int out_user = port ? port->out_user : 0;
  const int sidetone = d.voice_data.sidetone_switch;
  if (call.DSP2NET_direct != -1) {
    set_codec_io(d.dsp, p, in_user, kCodecInput, global_gain_get_analog_in_gain(d.gain, &call), sidetone);
    Dsp_in_gain(d, &call);
  }
  if (call.NET2DSP_direct != -1) {
    set_codec_io(d.dsp, p, out_user, kCodecOutput, global_gain_get_analog_out_gain(d.gain, &call), sidetone);
  }
  Dsp_out_gain(d, &call);
  if (call.DSP2NET_direct != -1) startEchoCancel(d.dsp, p);
}

// Re-open of a DSP channel already in the requested state: back to the negotiated codec when the
// port runs another one, then close, open and configure the channel again and restart the tone.
void reopen(Daemon& d, int dc, DspPort& port, handle_channel& call) {
  if (static_cast<int64_t>(port.payload) != static_cast<int64_t>(call.payload)) {
    call.payload = call.payload_init;
    DspCodecChange(d, call.channel_num, static_cast<int32_t>(call.payload), 0);
  }
  close_ac494(d.dsp, dc);
  open_ac494(d.dsp, dc);
  const int coder = coder_for_payload(static_cast<int>(call.payload));
  set_channel(d.dsp, dc, coder, coder);

  restart_tone(d, call);
}

// Outside a conference a call holds one DSP channel: binding it to `kept` closes any other it
// holds. The call is being routed anew, so it keeps the capture direction just set for it.
void release_other_ports(Daemon& d, int kept, handle_channel& call) {
  for (int other = 0; other < static_cast<int>(d.main_struct.dsp_port.size()); ++other) {
    if (other == kept || d.main_struct.dsp_port[static_cast<size_t>(other)].owner != &call) continue;
    const int32_t capture = call.DSP2NET_direct;
    DSP_Control(d, other, 0, &call);
    call.DSP2NET_direct = capture;
  }
}

}  // namespace

DspPort* dsp_port_of(Daemon& d, int dsp_channel) {
  if (dsp_channel < 0 || dsp_channel > 3) return nullptr;
  return &d.main_struct.dsp_port[static_cast<size_t>(dsp_channel)];
}

void Set_speaker_amp_on() {}
void Set_speaker_amp_off() {}

void apply_codec_settings(handle_channel& channel, uint32_t payload, bool set_budget) {
  uint32_t ts_step = 80, frame_size = 80, budget = 2;
  uint16_t pack_frames = 2;
  switch (payload) {
    case 4:  // G.723.1: 30 ms frames
      ts_step = 240;
      frame_size = 24;
      pack_frames = 1;
      budget = 1;
      break;
    case 18:  // G.729: 10 ms frames
      frame_size = 10;
      pack_frames = 1;
      break;
    default:  // G.711 (also unknown types) and G.722
      break;
  }
  channel.ts_step = ts_step;
  channel.frame_size = frame_size;
  channel.dsp_pack_frames = pack_frames;
  if (set_budget) channel.playout_budget = budget;
}

int Set_connect_direct(Daemon& d, uint32_t channel_num, int32_t input_dir, int32_t output_dir) {
  handle_channel* call = d.channels.GetcontrolChannel(channel_num);
  if (!call) return -1;
  call->DSP2NET_req = static_cast<uint32_t>(input_dir);
  call->NET2DSP_req = static_cast<uint32_t>(output_dir);

  // Outside a conference every call is routed on DSP channel 0.
  const int p = call->conf_fg ? call->dsp_channel : 0;
  DspPort* port = dsp_port_of(d, p);
  bool taken = false;

  if (output_dir == DIR_none || output_dir == DIRECT_NULL) {
    call->NET2DSP_direct = -1;
    Set_speaker_amp_off();
  } else {
    taken = true;
    const OutputRoute out = output_route(output_dir);
    if (out.speaker) set_internal_amp_gain(d.dsp, output_dir == DIRECT_L_SPEAK ? 1 : 0);
    if (port) port->out_user = out.out_user;
    call->NET2DSP_direct = out.direct;
    if (out.speaker) {
      Set_speaker_amp_on();
    } else {
      Set_speaker_amp_off();
    }
  }

  if (!(input_dir == DIRECT_NULL && output_dir == DIRECT_NULL)) {
    taken = true;
    const InputRoute in = input_route(input_dir);
    if (port) port->in_user = in.in_user;
    call->DSP2NET_direct = in.direct;
  }

  const int sidetone = d.voice_data.sidetone_switch;
  if (call->conf_fg) {
    handle_channel* peer = call->conf_peer;
    if (peer) {
      DspPort* peer_port = dsp_port_of(d, peer->dsp_channel);
      if (peer_port && port) {
        peer_port->out_user = port->out_user;
        peer_port->in_user = port->in_user;
      }
      peer->DSP2NET_req = call->DSP2NET_req;
      peer->NET2DSP_req = call->NET2DSP_req;
      peer->NET2DSP_direct = call->NET2DSP_direct;
      peer->DSP2NET_direct = call->DSP2NET_direct;
    }
    program_conference_member(d, *call, p);
    return 0;  // the downlink keeps its frames while the conference is re-routed
  }

  if (taken) {
    DspPort& port0 = d.main_struct.dsp_port[0];
    if (port0.owner && port0.owner != call) DSP_Control(d, 0, 0, port0.owner);
    DSP_Control(d, 0, 1, call);
    set_codec_io(d.dsp, 0, port0.in_user, kCodecInput, global_gain_get_analog_in_gain(d.gain, call), sidetone);
    Dsp_in_gain(d, call);
    if (call->NET2DSP_direct != -1) {
      set_codec_io(d.dsp, 0, port0.out_user, kCodecOutput, global_gain_get_analog_out_gain(d.gain, call),
                   sidetone);
    }
    Dsp_out_gain(d, call);
    startEchoCancel(d.dsp, 0);
  } else if (call->dsp_channel != -1) {
    set_codec_io(d.dsp, call->dsp_channel, kInputsOff, kCodecInput, global_gain_get_analog_in_gain(d.gain, call),
                 sidetone);
  }

  call->ring_reset_fg = 1;
  return 0;
}

int DSP_Control(Daemon& d, int dsp_channel, int sw, handle_channel* call) {
  DspPort* port = dsp_port_of(d, dsp_channel);
  if (!port || !call) return -1;
  std::printf("################ DSP_Control >>> channel = %d , Switch=%d , handle_channel=%x - %ld\n", dsp_channel,
              sw, static_cast<unsigned>(reinterpret_cast<uintptr_t>(call)), static_cast<long>(call->channel_num));

  // A port another call holds is released from that call first, so it is bound below rather
  // than re-opened under the other call's name.
  if (sw == 1 && port->state == 1 && port->owner && port->owner != call) {
    DSP_Control(d, dsp_channel, 0, port->owner);
  }

  if (port->state == sw) {
    reopen(d, dsp_channel, *port, *call);
    return 0;
  }

  if (sw == 1) {
    release_other_ports(d, dsp_channel, *call);
    if (port->owner) port->owner->DSP2NET_direct = -1;
    port->owner = call;
    call->dsp_channel = dsp_channel;
    open_ac494(d.dsp, dsp_channel);
    port->state = 1;
    port->payload = static_cast<int32_t>(call->payload);
    const int coder = coder_for_payload(static_cast<int>(call->payload));
    set_channel(d.dsp, dsp_channel, coder, coder);
    apply_codec_settings(*call, call->payload, true);
    call->net2dsp_ring.write = 0;
    call->net2dsp_ring.read = 0;
    return 0;
  }

  if (port->owner) port->owner->DSP2NET_direct = -1;
  if (call->conf_fg && call->conf_peer) {
    handle_channel* peer = call->conf_peer;
    peer->conf_fg = 0;
    peer->conf_peer = nullptr;
    if (Get_Conf_Stat(d.dsp) == 1) {
      conf3way(d.dsp, peer->dsp_channel, call->dsp_channel, 0, static_cast<int>(peer->payload),
               static_cast<int>(call->payload));
    }
  }
  call->conf_fg = 0;
  call->conf_peer = nullptr;
  stopEC(d.dsp, dsp_channel);
  close_ac494(d.dsp, dsp_channel);
  port->owner = nullptr;
  port->state = 0;
  // The recording timer stays armed with no time left to run, so the channel timers end the
  // recording (and report it) at their next check.
  call->rec_file.reset();
  call->rec_deadline = 0;
  call->rec_armed_at = 0;
  call->dsp_channel = -1;
  return 0;
}

}  // namespace voiced
