#include "rtp/telephone_events.h"

#include "audio/dtmf.h"
#include "channel/channel.h"
#include "core/daemon.h"
#include "rtp/rtp_event.h"
#include "rtp/rtp_session.h"
#include "rtp/ssrc.h"

namespace voiced {

void DSP_SendRFC283ToNET(Daemon& d, uint32_t channel_num, char digit) {
  handle_channel* ch = d.channels.GetcontrolChannel(channel_num);
  if (!ch) return;
  AudioStream& stream = ch->audio_stream;
  if (stream.rtp_on == 0 || !stream.session) return;
  RtpSession& session = *stream.session;
  Rfc2833Sender sender;
  sender.payload_type = static_cast<uint8_t>(session.telephone_event_pt & 0x7F);
  // Events are part of the voice stream: its SSRC and its sequence, so that the far end (and its
  // SRTP context) sees one source whose numbers only go forward however often the session was
  // made anew.
  if (ch->send_ssrc == 0) ch->send_ssrc = random_ssrc();
  sender.ssrc = ch->send_ssrc;
  sender.seq = ch->send_seq;
  sender.buf = session.send_buf;
  if (stream.srtp_on) {
    sender.protect = [&stream](std::span<uint8_t> buf, int length) { return stream.srtp.srtp_out.protect(buf, length); };
  }
  sender.send = [&session](std::span<const uint8_t> datagram) { rtp_session_send_rtp(session, datagram); };
  sender.pause_us = [&d](uint32_t us) {
    if (d.platform.sleep_us) d.platform.sleep_us(us);
  };
  Rfc2833Uplink uplink{session.pack_num, ch->ts_step, ch->send_ts, ch->send_seq, ch->dsp2net_ring};
  rfc2833_key_press(sender, uplink, digit);
}

void on_telephone_event(Daemon& d, RtpSession& session, const RtpPacketView& packet) {
  AudioStream* stream = session.owner_stream;
  if (!stream) return;
  const std::optional<char> key = rfc2833_received_key(session.last_event_ts, packet, stream->srtp_on != 0);
  if (key) GetDtmfFromRTCall(d, stream->channel_num, *key);
}

}  // namespace voiced
