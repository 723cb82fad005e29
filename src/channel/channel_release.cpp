#include "channel/channel_release.h"

#include <cstdio>
#include <memory>

#include "audio/codec_change.h"
#include "audio/routing.h"
#include "channel/channel.h"
#include "channel/channel_timers.h"
#include "core/daemon.h"
#include "media/playback.h"
#include "rtp/rtp_session.h"

namespace voiced {

namespace {

// Nothing may keep pointing at a record once it is freed. The normal release paths already clear
// these links; this catches the ones a mismatched conference could leave behind.
void forget_record(Daemon& d, const handle_channel* gone) {
  for (DspPort& port : d.main_struct.dsp_port) {
    if (port.owner == gone) port.owner = nullptr;
  }
  for (size_t i = 0; i < d.channels.size(); ++i) {
    handle_channel* other = d.channels.at(i);
    if (other->conf_peer == gone) {
      other->conf_peer = nullptr;
      other->conf_fg = 0;
    }
    if (other->brocast_link == gone) other->brocast_link = nullptr;
  }
  if (d.brocast.brocast_chan.brocast_link == gone) d.brocast.brocast_chan.brocast_link = nullptr;
}

}  // namespace

int StopChannel(Daemon& d, uint32_t channel_num) {
  handle_channel* call = d.channels.GetcontrolChannel(channel_num);
  if (!call) return -1;
  Stopchannel_mic(d, *call);
  call->payload = call->payload_init;
  std::printf("handle_channel->dsp_channel = %d\n", call->dsp_channel);
  if (call->dsp_channel >= 0) DspCodecChange(d, call->channel_num, static_cast<int32_t>(call->payload), 0);
  return 0;
}

int Free_Channel(Daemon& d, uint32_t channel_num) {
  handle_channel* call = d.channels.GetcontrolChannel(channel_num);
  if (!call) return -2;

  // The receiver may already serve a newer paging channel: only a link back to this one goes.
  if (call->brocast_link && call->brocast_link->brocast_link == call) call->brocast_link->brocast_link = nullptr;
  FreePlay_VOC(d, *call);
  FreePlay_MP3(d, *call);
  // The record and its timer go with the channel: the recording ends here, as its timer would
  // have ended it, with its file closed and event 7 when it asked for it.
  end_recording_now(d, *call);

  // Releasing the DSP channel clears the conference links, so take them first.
  handle_channel* peer = call->conf_fg ? call->conf_peer : nullptr;
  if (call->dsp_channel != -1) DSP_Control(d, call->dsp_channel, 0, call);
  // Any other DSP channel still naming the call is closed too, not left open for good.
  for (int k = 0; k < static_cast<int>(d.main_struct.dsp_port.size()); ++k) {
    if (d.main_struct.dsp_port[static_cast<size_t>(k)].owner == call) DSP_Control(d, k, 0, call);
  }

  StopRTPSession(call->audio_stream);
  // The record owns its rings and their slot buffers: they go when the record is freed.
  std::unique_ptr<handle_channel> gone = d.channels.unlink(call);
  forget_record(d, call);
  gone.reset();

  if (peer) {
    if (peer->dsp_channel > 0) DSP_Control(d, peer->dsp_channel, 0, peer);
    const auto input_dir = static_cast<int32_t>(peer->DSP2NET_req);
    const auto output_dir = static_cast<int32_t>(peer->NET2DSP_req);
    peer->conf_fg = 0;
    peer->conf_peer = nullptr;
    Set_connect_direct(d, peer->channel_num, input_dir, output_dir);
  }
  return 0;
}

int MarkRtPSend(Daemon& d, uint32_t channel_num, int on) {
  handle_channel* call = d.channels.GetcontrolChannel(channel_num);
  if (!call) return -1;
  if (on != 0) {
    call->rtp_send_fg = 1;
    return 0;
  }
  call->rtp_send_fg = 0;
  StopRTPSession(call->audio_stream);
  return 0;
}

}  // namespace voiced
