#include "audio/conference.h"

#include <cstdint>
#include <cstdio>

#include "audio/codec_change.h"
#include "audio/routing.h"
#include "channel/channel.h"
#include "core/daemon.h"
#include "dsp/signals.h"

namespace voiced {

namespace {

constexpr int kJoin = 1;
constexpr int kPart = 0;

unsigned address_of(const handle_channel* call) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(call));
}

// Binds the call to a DSP channel and brings it back to its negotiated codec.
void bind_member(Daemon& d, handle_channel& call, int dsp_channel) {
  DSP_Control(d, dsp_channel, 1, &call);
  if (call.payload != call.payload_init) {
    DspCodecChange(d, call.channel_num, static_cast<int32_t>(call.payload_init), 0);
  }
}

// The DSP channel for a member whose peer holds `peer_channel`.
int port_beside(int peer_channel) { return peer_channel == 1 ? 0 : 1; }

// The member takes the master's codec users and audio directions.
void take_master_route(Daemon& d, handle_channel& member, const handle_channel& master) {
  const DspPort* master_port = dsp_port_of(d, master.dsp_channel);
  DspPort* port = dsp_port_of(d, member.dsp_channel);
  if (port && master_port) {
    port->out_user = master_port->out_user;
    port->in_user = master_port->in_user;
  }
  member.DSP2NET_req = master.DSP2NET_req;
  member.NET2DSP_req = master.NET2DSP_req;
  member.NET2DSP_direct = master.NET2DSP_direct;
  member.DSP2NET_direct = master.DSP2NET_direct;
}

// `which` is 1 for the first call of the command, 2 for the second.
void release_and_mute(Daemon& d, handle_channel& call, int which) {
  if (call.dsp_channel != -1) DSP_Control(d, call.dsp_channel, 0, &call);
  Set_connect_direct(d, call.channel_num, DIRECT_NULL, DIRECT_NULL);
  std::printf("handle_channel_%d->dsp_channel == %d\n", which, call.dsp_channel);
}

}  // namespace

int Dsp_Star_CONF(Daemon& d, uint32_t first, uint32_t second) {
  handle_channel* a = d.channels.GetcontrolChannel(first);
  handle_channel* b = d.channels.GetcontrolChannel(second);
  if (!a || !b) return -1;
  if (a == b) {
    // A call cannot be its own peer: the links would outlive the record when it is freed.
    std::printf("Dsp_Star_CONF: channel %u cannot join itself\n", first);
    return -1;
  }
  std::printf("handle_channel_1 = %x, handle_channel_2 == %x\n", address_of(a), address_of(b));
  std::printf("handle_channel_1->dsp_channel = %d\n", a->dsp_channel);
  std::printf("handle_channel_2->dsp_channel = %d\n", b->dsp_channel);

  handle_channel* master = a;
  if (a->dsp_channel == -1 && b->dsp_channel == -1) {
    bind_member(d, *a, 0);
    bind_member(d, *b, 1);
    std::printf("11 handle_channel_1->dsp_channel = %d\n", a->dsp_channel);
    std::printf("11 handle_channel_2->dsp_channel = %d\n", b->dsp_channel);
  } else {
    // The member without a DSP channel takes the one its peer does not hold: a member left on
    // channel 1 by an earlier conference keeps it.
    if (a->dsp_channel == -1) bind_member(d, *a, port_beside(b->dsp_channel));
    if (b->dsp_channel != -1) {
      master = b;
    } else {
      bind_member(d, *b, port_beside(a->dsp_channel));
    }
  }
  handle_channel* other = master == a ? b : a;

  master->conf_fg = 1;
  other->conf_fg = 2;
  take_master_route(d, *a, *master);
  take_master_route(d, *b, *master);
  a->conf_peer = b;
  b->conf_peer = a;

  const uint32_t state = Get_Conf_Stat(d.dsp);
  std::printf("Get_Conf_Stat() == %d\n", static_cast<int>(state));
  if (state == 1) {
    conf3way(d.dsp, master->dsp_channel, other->dsp_channel, kPart, static_cast<int>(master->payload),
             static_cast<int>(other->payload));
  }
  conf3way(d.dsp, other->dsp_channel, master->dsp_channel, kJoin, static_cast<int>(other->payload),
           static_cast<int>(master->payload));
  return 0;
}

int Dsp_Stop_CONF(Daemon& d, uint32_t first, uint32_t second) {
  handle_channel* a = d.channels.GetcontrolChannel(first);
  handle_channel* b = d.channels.GetcontrolChannel(second);
  if (a && b) {
    conf3way(d.dsp, a->dsp_channel, b->dsp_channel, kPart, static_cast<int>(a->payload),
             static_cast<int>(b->payload));
  }
  if (a) release_and_mute(d, *a, 1);
  if (b) release_and_mute(d, *b, 2);
  return 0;
}

}  // namespace voiced
