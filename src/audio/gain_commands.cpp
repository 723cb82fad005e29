#include "audio/gain_commands.h"

#include "audio/routing.h"
#include "channel/channel.h"
#include "core/daemon.h"
#include "dsp/dsp_channel.h"
#include "dsp/echo_cancel.h"

namespace voiced {

namespace {

// The gain tables end at level 10; beyond it the gain model gives no gain at all.
constexpr int32_t kMaxLevel = 10;
constexpr int kCodecInput = 0;
constexpr int kCodecOutput = 1;

// Moves the level of output direction r one step; false when it is already at the limit.
bool step_level(Daemon& d, int32_t r, int32_t step) {
  int32_t& level = d.gain.global_gain.gain_level[static_cast<size_t>(r)];
  if (step > 0) {
    if (level >= kMaxLevel) return false;
    ++level;
  } else if (step < 0) {
    if (level <= 0) return false;
    --level;
  } else {
    InitVoiceStandyLevel(d.gain, d.voice_data, r);
  }
  return true;
}

// The other member of the call's conference: the owner of DSP port 0, or of port 1 when the
// call owns port 0.
handle_channel* conference_peer(Daemon& d, const handle_channel& call) {
  handle_channel* peer = d.main_struct.dsp_port[0].owner;
  if (peer == &call) peer = d.main_struct.dsp_port[1].owner;
  return peer == &call ? nullptr : peer;
}

}  // namespace

int DspChange_Gain(Daemon& d, uint32_t channel_num, int32_t kind, int32_t step) {
  handle_channel* call = d.channels.GetcontrolChannel(channel_num);
  if (!call) return -1;
  const int dc = call->dsp_channel;
  DspPort* port = dsp_port_of(d, dc);
  if (!port) return -1;
  if (port->state == 0) return 0;

  call->ring_reset_fg = 1;
  if (kind != 2 && kind != 3) return 0;

  const int32_t r = call->NET2DSP_direct;
  if (r >= DIRECT_HANDSET && r <= DIRECT_NULL && !step_level(d, r, step)) return 0;

  handle_channel* peer = call->conf_fg ? conference_peer(d, *call) : nullptr;
  DspPort* peer_port = nullptr;
  if (peer) {
    peer_port = dsp_port_of(d, peer->dsp_channel);
    if (peer_port) {
      peer_port->in_user = port->in_user;
      peer_port->out_user = port->out_user;
    }
    peer->DSP2NET_direct = call->DSP2NET_direct;
    call->conf_peer = peer;
    peer->conf_peer = call;
  }

  const int sidetone = d.voice_data.sidetone_switch;
  if (call->DSP2NET_direct != -1) {
    set_codec_io(d.dsp, dc, port->in_user, kCodecInput, global_gain_get_analog_in_gain(d.gain, call), sidetone);
    Dsp_in_gain(d, call);
  }
  if (call->NET2DSP_direct != -1) {
    set_codec_io(d.dsp, dc, port->out_user, kCodecOutput, global_gain_get_analog_out_gain(d.gain, call), sidetone);
    Dsp_out_gain(d, call);
    startEchoCancel(d.dsp, dc);
  }

  if (peer) {
    const int q = peer->dsp_channel;
    const int q_in = peer_port ? peer_port->in_user : -1;
    const int q_out = peer_port ? peer_port->out_user : -1;
    if (peer->DSP2NET_direct != -1) {
      set_codec_io(d.dsp, q, q_in, kCodecInput, global_gain_get_analog_in_gain(d.gain, peer), sidetone);
      Dsp_in_gain(d, peer);
    }
    if (call->NET2DSP_direct != -1) {
      // The peer plays on the call's output, so it takes the call's analog output gain.
      set_codec_io(d.dsp, q, q_out, kCodecOutput, global_gain_get_analog_out_gain(d.gain, call), sidetone);
      Dsp_out_gain(d, peer);
    }
  }
  return 0;
}

int Dsp_in_gain(Daemon& d, handle_channel* channel) {
  if (!channel) return -1;
  if (channel->dsp_channel == -1) return -2;
  if (channel->DSP2NET_direct == -1) return -3;
  const int gain = global_gain_get_digital_in_gain(d.gain, channel);
  if (gain == -1) return -4;
  in_gain(d.dsp, channel->dsp_channel, gain);
  return 0;
}

int Dsp_out_gain(Daemon& d, handle_channel* channel) {
  if (!channel) return -1;
  if (channel->dsp_channel == -1) return -2;
  if (channel->NET2DSP_direct == -1) return -3;
  const int gain = global_gain_get_digital_out_gain(d.gain, channel);
  if (gain == -1) return -4;
  out_gain(d.dsp, channel->dsp_channel, gain);
  return 0;
}

}  // namespace voiced
