#include "rtp/uplink.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "channel/channel.h"
#include "channel/record_file.h"
#include "core/daemon.h"
#include "dsp/media_packet.h"
#include "media/play_list.h"
#include "rtp/media_ring.h"
#include "rtp/rtp_packet.h"
#include "rtp/rtp_session.h"
#include "rtp/ssrc.h"

namespace voiced {

namespace {

constexpr size_t kPrefix = dsp::media::kPrefixSize;
constexpr uint32_t kMaxDspPacketBytes = dsp::media::kPacketBufferSize - kPrefix;

using DspBuffer = std::array<uint8_t, dsp::media::kPacketBufferSize>;

uint32_t read_dsp_packet(Daemon& d, int32_t& channel, DspBuffer& buf) {
  return encode_ac494(d.dsp, &channel, std::span<uint8_t, dsp::media::kPacketBufferSize>(buf));
}

DspPort* port_of(Daemon& d, int32_t dsp_channel) {
  if (dsp_channel < 0 || dsp_channel >= static_cast<int32_t>(d.main_struct.dsp_port.size())) return nullptr;
  return &d.main_struct.dsp_port[static_cast<size_t>(dsp_channel)];
}

// A file played to the far end takes the place of the microphone: both together would send more
// than real time.
bool file_replaces_capture(const handle_channel& ch) {
  const PlayVoc& pv = ch.play_voc;
  return pv.PlayTimes != 0 && pv.playing() && pv.PlayMode != kPlayModeLocal;
}

void store_captured_frame(handle_channel& owner, std::span<const uint8_t> frame) {
  if (records_frames(owner, kRecordFromMic)) {
    write_recorded(owner, frame);
  } else if (file_replaces_capture(owner)) {
    // dropped; the frame still counts as the downlink's clock below
  } else {
    MediaPack& slot = ring_fill_slot(owner.dsp2net_ring, frame, static_cast<int32_t>(owner.payload),
                                     static_cast<int32_t>(owner.ts_step));
    slot.valid = 1;
    MediaPack_Jump(&owner.dsp2net_ring.write);
  }
  ++owner.dsp_frames_in;
}

// A call whose frames are not of the coder its session's payload type names (command 17 with
// another payload type and no command 11, an MP3 played to the far end of a call that is not
// PCMU) sends nothing at all: said once per such stretch, after a second of it, so that a silent
// call has a reason on the output. A local prompt's PCMU is expected.
constexpr uint32_t kForeignFramesReported = 100;

void note_foreign_frame(handle_channel& ch, RtpSession& session, int send_pt) {
  if (ch.play_voc.SwitchedFrom >= 0) return;
  if (++session.foreign_frames < kForeignFramesReported || session.foreign_reported) return;
  session.foreign_reported = true;
  const MediaRing& ring = ch.dsp2net_ring;
  std::printf("channel %u: voice of payload type %d not sent: the session sends payload type %d\n",
              ch.channel_num, ring.slots[ring.read % kRingSlots].codec, send_pt);
}

// Frames from the read index on that are of `codec`, at most `limit`.
uint32_t frames_of_codec(const MediaRing& ring, int codec, uint32_t limit) {
  uint32_t index = ring.read;
  uint32_t run = 0;
  while (run < limit && ring.slots[index % kRingSlots].codec == codec) {
    ++run;
    MediaPack_Jump(&index);
  }
  return run;
}

}  // namespace

uint16_t drop_uplink_frames(MediaRing& ring, uint32_t frames, uint32_t& send_ts) {
  for (uint32_t k = 0; k < frames; ++k) {
    send_ts += static_cast<uint32_t>(ring.slots[ring.read % kRingSlots].ts);
    MediaPack_Jump(&ring.read);
  }
  return static_cast<uint16_t>(frames);
}

int uplink_packets_allowed(uint16_t pending) { return pending >= kUplinkBacklogFrames ? 4 : 1; }

size_t take_uplink_frames(MediaRing& ring, uint32_t frames, std::span<uint8_t> out, uint32_t& send_ts) {
  size_t length = 0;
  for (uint32_t k = 0; k < frames; ++k) {
    const MediaPack& slot = ring.slots[ring.read % kRingSlots];
    const size_t len = std::min(static_cast<size_t>(std::max(slot.len, 0)), slot.data.size());
    const size_t fit = std::min(len, out.size() - length);
    std::copy_n(slot.data.begin(), fit, out.begin() + static_cast<ptrdiff_t>(length));
    length += fit;
    send_ts += static_cast<uint32_t>(slot.ts);
    MediaPack_Jump(&ring.read);
  }
  return length;
}

int CheckMediaPackFromDSP(Daemon& d, handle_channel* ch) {
  if (!ch || ch->dsp_channel == -1) return 0;
  DspPort* port = port_of(d, ch->dsp_channel);
  if (!port || port->state != 1) return 0;

  DspBuffer buf{};
  int32_t channel = ch->dsp_channel;
  uint32_t result = read_dsp_packet(d, channel, buf);
  if (result == 0) return 0;
  port = port_of(d, channel);  // the DSP names the channel of each packet it returns
  if (!port || !port->owner) return 0;

  int handled = 0;
  while (static_cast<int32_t>(result) > 0) {
    port = port_of(d, channel);
    if (!port) return 0;
    if (result & kRtcpFlag) {
      std::printf("GET RTCP data .......\n");
      const uint32_t length = result - kRtcpFlag;
      if (port->owner && length <= kMaxDspPacketBytes) {
        handle_channel& owner = *port->owner;
        audio_rtcp_send(owner.audio_stream, buf.data() + kPrefix, static_cast<int>(length), owner.send_ssrc);
      }
      result = read_dsp_packet(d, channel, buf);
      continue;
    }
    if (port->state != 1) return 0;
    handle_channel* owner = port->owner;
    const uint32_t header = d.rtp_header_t_leng;
    if (!owner || owner->frame_size == 0 || result < header || result > kMaxDspPacketBytes) {
      result = read_dsp_packet(d, channel, buf);
      continue;
    }
    const uint32_t frame_size = owner->frame_size;
    const uint32_t frames = (result - header) / frame_size;  // trailing bytes are not a frame
    const int payload_type = buf[kPrefix + 1] & 0x7F;
    if (payload_type != port->payload) {
      // Packets of the previous codec still queued during a codec change.
      if (d.platform.sleep_us) d.platform.sleep_us(1);
      result = read_dsp_packet(d, channel, buf);
      continue;
    }
    if (frames > kMaxFramesPerDspPacket && owner->rtp_recv_state != 1) return 0;
    const uint8_t* first = buf.data() + kPrefix + header;
    for (uint32_t i = 0; i < frames; ++i) {
      store_captured_frame(*owner, std::span<const uint8_t>(first + i * frame_size, frame_size));
    }
    if (++handled == kMaxDspPacketsPerPass) return 0;
    result = read_dsp_packet(d, channel, buf);
  }
  return handled;
}

int SendMediaPackToNET(Daemon& /*d*/, handle_channel* ch) {
  if (!ch) return 0;
  AudioStream& stream = ch->audio_stream;
  MediaRing& ring = ch->dsp2net_ring;
  if (stream.rtp_on == 0 || ch->net_send_off_fg == 1 || !stream.session) {
    ring_drop_all(ring);  // captured audio is discarded, not delayed, while sending is off
    return 0;
  }
  uint16_t pending = ring_pending(ring);
  const uint32_t per = std::max<uint32_t>(stream.session->pack_num, 1);
  int allowed = uplink_packets_allowed(pending);
  std::array<uint8_t, kSessionBufBytes - kRtpHeaderBytes> payload;
  RtpSession& session = *stream.session;
  const int send_pt = session.send_payload_type();
  while (pending > 0 && allowed > 0) {
    // Only frames of the coder the session's payload type names go out. Others (the DSP on PCMU
    // for a local prompt, a coder not yet negotiated) are dropped as time that passed: the far
    // end hears a gap, the timestamps keep real time and the next packet is marked as a new
    // talkspurt. Frames of the right coder cut short by such a frame cannot fill a packet and go
    // with it.
    const uint32_t run = frames_of_codec(ring, send_pt, std::min<uint32_t>(per, pending));
    if (run < per) {
      if (run == pending) break;  // too few yet: they wait for the next pass
      pending = static_cast<uint16_t>(pending - drop_uplink_frames(ring, run, ch->send_ts));
      note_foreign_frame(*ch, session, send_pt);
      pending = static_cast<uint16_t>(pending - drop_uplink_frames(ring, 1, ch->send_ts));
      session.marker_done = 0;
      continue;
    }
    const size_t length = take_uplink_frames(ring, per, payload, ch->send_ts);
    if (ch->send_ssrc == 0) ch->send_ssrc = random_ssrc();
    audio_rtp_session_send_with_ts(stream, payload.data(), static_cast<int>(length), ch->send_ts, ch->send_seq,
                                   ch->send_ssrc);
    ++ch->send_seq;
    session.foreign_frames = 0;
    session.foreign_reported = false;
    pending = static_cast<uint16_t>(pending - per);
    --allowed;
  }
  return 0;
}

int audio_rtp_session_send_with_ts(AudioStream& stream, const uint8_t* payload, int length, uint32_t ts,
                                   uint16_t seq, uint32_t ssrc) {
  if (!stream.session || length < 0) return -1;
  RtpSession& s = *stream.session;
  // SRTP protects in place and needs room for its trailer after the packet.
  const size_t room = stream.srtp_on ? kSrtpTrailerRoomBytes : 0;
  if (static_cast<size_t>(length) > s.send_buf.size() - kRtpHeaderBytes - room) return -1;
  std::memcpy(s.send_buf.data() + kRtpHeaderBytes, payload, static_cast<size_t>(length));
  RtpHeaderFields h;
  h.marker = s.marker_done == 0;  // the first packet after start or re-target
  s.marker_done = 1;
  h.payload_type = static_cast<uint8_t>(s.send_payload_type() & 0x7F);
  h.seq = seq;
  h.ts = ts;
  h.ssrc = ssrc;
  write_rtp_header(s.send_buf, h);
  s.set_library_send_seq(static_cast<uint16_t>(s.library_send_seq() + 1));
  int total = length + static_cast<int>(kRtpHeaderBytes);
  if (stream.srtp_on) {
    total = stream.srtp.srtp_out.protect(s.send_buf, total);
    if (total <= 0) return -1;  // dropped: nothing leaves unprotected
  }
  rtp_session_send_rtp(s, std::span<const uint8_t>(s.send_buf.data(), static_cast<size_t>(total)));
  return 0;
}

int audio_rtcp_send(AudioStream& stream, uint8_t* packet, int length, uint32_t ssrc) {
  if (stream.rtp_on != 1 || !stream.session) return 0;
  if (length < 8) return 0;  // no sender SSRC to rewrite: not an RTCP report
  put_be32(packet + 4, ssrc);
  rtp_session_send_rtcp(*stream.session, std::span<const uint8_t>(packet, static_cast<size_t>(length)));
  return 0;
}

}  // namespace voiced
