#include "rtp/srtp_start.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "channel/channel.h"
#include "core/daemon.h"
#include "rtp/media_ring.h"
#include "rtp/rtp_profile.h"
#include "rtp/rtp_session.h"
#include "rtp/srtp_context.h"
#include "rtp/srtp_library.h"
#include "rtp/telephone_events.h"

namespace voiced {

SRTP_DATA::~SRTP_DATA() {
  secure_wipe(local_key.data(), local_key.size());
  secure_wipe(remote_key.data(), remote_key.size());
}

bool parse_SRTP_DATA(const Payload& payload, SRTP_DATA& out) {
  if (!payload.has(0, sizeof(SRTP_DATA))) return false;
  const std::optional<RTP_DATA> rtp = parse_RTP_DATA(payload);
  if (!rtp) return false;
  out.rtp = *rtp;
  const std::span<const uint8_t> bytes = payload.bytes();
  std::memcpy(out.local_key.data(), bytes.data() + offsetof(SRTP_DATA, local_key), kSrtpKeyBytes);
  std::memcpy(out.remote_key.data(), bytes.data() + offsetof(SRTP_DATA, remote_key), kSrtpKeyBytes);
  return true;
}

int DspDaemonStartSRTP(Daemon& d, SRTP_DATA& data) {
  const RTP_DATA& r = data.rtp;
  handle_channel* ch = d.channels.GetcontrolChannel(r.channel_num);
  if (!ch) return 0;
  AudioStream& stream = ch->audio_stream;
  if (stream.rtp_on) StopRTPSession(stream);
  InitAudiotream(r.channel_num, stream);
  const std::string_view remote_ip(r.remoteip, strnlen(r.remoteip, sizeof r.remoteip));
  create_duplex_rtpsession(d.rtp, static_cast<int>(r.local_port), remote_ip, static_cast<int>(r.remote_port),
                           static_cast<int>(r.payload), 0, 0, static_cast<int>(r.Tos), static_cast<int>(r.PackNum),
                           static_cast<int>(r.RFC2833FG), stream);
  d.srtp_status = srtp_library_init();  // loaded at start-up; the status it had then
  if (Init_SRTP_configure(stream.srtp, data.local_key, data.remote_key) != 0) {
    StopRTPSession(stream);
    std::printf("command 103 refused: SRTP could not be set up on channel %u; the call has no media session\n",
                r.channel_num);
    return 0;
  }
  stream.srtp_on = 1;
  // Kept like command 17 keeps it: a later command 17 with this port only moves the far end and
  // keeps SRTP on; any other port makes a new, plain session.
  ch->rtp_local_port = static_cast<uint16_t>(r.local_port);
  stream.rtp_on = 1;
  ch->rtp_recv_state = 1;
  ring_reset(ch->net2dsp_ring);
  ch->jitter_depth = ch->payload == 4 ? 5 : 8;
  return 0;
}

void InitSrtpData(Daemon& d) {
  // Loaded here, once for the process's life, and not at the first protected call: the load and
  // NSS's start take around 100 ms, a stall no running call or paging may see. Its memory is the
  // price. Without it the daemon goes on and refuses SRTP starts.
  d.srtp_status = srtp_library_init();
  if (d.srtp_status != 0) {
    const SrtpLibrary& library = srtp_library();
    if (!library.error().empty()) {
      std::printf("SRTP library not loaded: %s: SRTP calls will be refused\n", library.error().c_str());
    } else {
      std::printf("SRTP library not initialised (status %d): SRTP calls will be refused\n", d.srtp_status);
    }
  }
  rtp_session_setup_telephone_cb(d.rtp, [&d](RtpSession& session, const RtpPacketView& packet) {
    on_telephone_event(d, session, packet);
  });
}

}  // namespace voiced
