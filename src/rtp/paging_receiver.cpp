#include "rtp/paging_receiver.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <optional>
#include <string>

#include "control/events.h"
#include "core/daemon.h"
#include "rtp/downlink.h"
#include "rtp/frame_split.h"
#include "rtp/media_ring.h"
#include "rtp/rtp_session.h"

namespace voiced {

namespace {

struct PagingCodec {
  uint32_t frame_size;
  uint32_t ts_step;
};

std::optional<PagingCodec> paging_codec_of(int payload_type) {
  switch (payload_type) {
    case 0:
    case 8:
    case 9: return PagingCodec{80, 80};
    case 4: return PagingCodec{24, 240};
    case 18: return PagingCodec{10, 80};
    default: return std::nullopt;
  }
}

void join_group(int fd, std::string_view group) {
  ip_mreq req{};
  const std::string text(group);
  if (fd < 0 || inet_pton(AF_INET, text.c_str(), &req.imr_multiaddr) != 1) {
    std::printf("paging group %s cannot be joined\n", text.c_str());
    return;
  }
  req.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) std::perror("setsockopt() failed");
}

void store_frame(MediaRing& ring, std::span<const uint8_t> frame, int32_t codec, int32_t ts) {
  ring_fill_slot(ring, frame, codec, ts);
  MediaPack_Jump(&ring.write);
}

// Every frame goes into the target ring whatever the target is doing; each carries one frame
// step as its timestamp distance, so the playout never takes paging audio for lost packets.
void store_paging_frames(handle_channel& chan, MediaRing& target, int codec, std::span<const uint8_t> payload) {
  if (codec == kPayloadG7231) {
    size_t offset = 0;
    while (offset < payload.size()) {
      const uint32_t len = g7231_frame_bytes(payload[offset]);
      if (offset + len > payload.size()) break;  // a frame cut short is not a frame
      store_frame(target, payload.subspan(offset, len), codec, static_cast<int32_t>(chan.ts_step));
      offset += len;
    }
    return;
  }
  if (chan.frame_size == 0) return;
  size_t frames = payload.size() / chan.frame_size;
  if (payload.size() % chan.frame_size != 0 && frames > 0) --frames;
  for (size_t i = 0; i < frames; ++i) {
    store_frame(target, payload.subspan(i * chan.frame_size, chan.frame_size), codec,
                static_cast<int32_t>(chan.ts_step));
  }
}

}  // namespace

int Initbrocastrtp(Daemon& d) {
  broad_case& b = d.brocast;
  b.brocast_on = 0;
  b.miss_count = 0;
  b.sender_addr = sockaddr_in{};
  b.payload_latched = false;
  b.brocast_chan.brocast_link = nullptr;
  InitAudiotream(0, b.brocast_chan.audio_stream);
  Init_Brocast_data(b.brocast_cfg);
  Read_BROCAST_Data(b.brocast_cfg, d.platform.paths(kBrocastSettingsPath));
  const int port = brocast_local_port(b.brocast_cfg);
  AudioStream& stream = b.brocast_chan.audio_stream;
  create_duplex_rtpsession(d.rtp, port, "0.0.0.0", port, 0, 0, 0, 0, kPagingPackNum, kPagingTelephoneEventPt,
                           stream);
  stream.rtp_on = 1;
  if (b.brocast_cfg.mode == 0 && stream.session) join_group(stream.session->rtp_socket(), brocast_group(b.brocast_cfg));
  return 0;
}

int GetBroacPackFromNET(Daemon& d, handle_channel* chan) {
  if (!chan) return 0;
  AudioStream& stream = chan->audio_stream;
  if (stream.rtp_on == 0 || !stream.session) return 0;
  RtpSession& session = *stream.session;
  broad_case& b = d.brocast;
  const RtpReadPass pass(session, d.io);
  // While a paging runs, other stations never reach the library: they cannot restart its stream
  // under the one being played.
  session.locked_sender_addr = b.brocast_on ? b.sender_addr.sin_addr.s_addr : 0;
  session.foreign_sender_seen = false;
  b.locked_taken = 0;
  int taken = 0;
  for (int n = 0; n < kMaxRxPacketsPerPass; ++n) {
    std::optional<ReceivedRtp> in = rtp_session_receive(session, stream.recv_ts);
    if (!in) {
      stream.recv_ts += 10;
      return session.foreign_sender_seen ? 0 : taken;
    }
    ++taken;
    if (!in->header_ok || in->packet.payload.size() > kMaxRxPayloadBytes) {
      stream.recv_ts += 10;
      return taken;  // nothing in it is believed, not even its payload type
    }
    const int pt = in->packet.header.payload_type;
    if (b.brocast_on == 0) {
      const std::optional<PagingCodec> codec = paging_codec_of(pt);
      if (!codec || in->source.sin_family != AF_INET) return 0;
      chan->frame_size = codec->frame_size;
      chan->ts_step = codec->ts_step;
      b.payload_type = static_cast<uint32_t>(pt);
      b.payload_latched = true;
      b.brocast_on = 1;
      b.sender_addr = in->source;
      session.locked_sender_addr = b.sender_addr.sin_addr.s_addr;
    } else if (in->source.sin_family != AF_INET || in->source.sin_addr.s_addr != b.sender_addr.sin_addr.s_addr) {
      return 0;  // queued before the lock: another station
    }
    ++b.locked_taken;
    const std::optional<std::span<const uint8_t>> payload = unpadded_payload(in->packet);
    if (!payload) continue;
    MediaRing& target = chan->brocast_link ? chan->brocast_link->net2dsp_ring : chan->net2dsp_ring;
    // A station changing its codec mid-paging keeps the frame layout latched at the start.
    store_paging_frames(*chan, target, static_cast<int>(b.payload_type), *payload);
  }
  return session.foreign_sender_seen ? 0 : taken;
}

void brocast_pass(Daemon& d) {
  broad_case& b = d.brocast;
  const uint32_t was_on = b.brocast_on;
  (void)GetBroacPackFromNET(d, &b.brocast_chan);
  if (was_on == 0) {
    // The start is the lock itself: a first packet followed in the same pass by another
    // station's returns 0 but has started the paging all the same.
    if (b.brocast_on != 0) {
      b.miss_count = 0;
      Send_Event_Sip(d.main_struct, 0, kEventPagingStart);
    }
    return;
  }
  // The locked station's silence is what ends a paging: a pass that also met another station's
  // packets still counts as heard when the locked station's came too.
  if (b.locked_taken != 0) {
    b.miss_count = 0;
    return;
  }
  if (++b.miss_count < kPagingMissPasses) return;
  b.brocast_on = 0;
  b.miss_count = 0;
  if (RtpSession* session = b.brocast_chan.audio_stream.session.get()) {
    // The next station, whoever it is, starts a stream of its own at once.
    session->locked_sender_addr = 0;
    rtp_session_timestamp_jump(*session);
  }
  Send_Event_Sip(d.main_struct, 0, kEventPagingStop);
}

}  // namespace voiced
