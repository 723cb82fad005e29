#include "rtp/downlink.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "audio/dsp_port.h"
#include "channel/channel.h"
#include "channel/record_file.h"
#include "core/daemon.h"
#include "dsp/media_packet.h"
#include "rtp/audio_stream.h"
#include "rtp/frame_split.h"
#include "rtp/media_ring.h"
#include "rtp/playout.h"
#include "rtp/rtp_packet.h"
#include "rtp/rx_order.h"

namespace voiced {

namespace {

constexpr size_t kPrefix = dsp::media::kPrefixSize;
constexpr uint32_t kG7231RecordedFrameBytes = 24;

void record_frame(handle_channel& ch, std::span<const uint8_t> frame, int codec) {
  write_recorded(ch, frame);
  if (codec == kPayloadG7231 && frame.size() < kG7231RecordedFrameBytes) {
    // Short G.723.1 frames are stored in full-size records so the file can be read frame by frame.
    static constexpr std::array<uint8_t, kG7231RecordedFrameBytes> kZeros{};
    write_recorded(ch, std::span<const uint8_t>(kZeros).first(kG7231RecordedFrameBytes - frame.size()));
  }
}

// Received audio is played only on a channel with an output, while no local file plays and, for
// G.723.1, no tone: otherwise the frame is overwritten by the next one.
bool plays_received_audio(const handle_channel& ch, int codec) {
  if (ch.NET2DSP_direct == -1 || ch.play_voc.playing()) return false;
  return !(codec == kPayloadG7231 && ch.tone_type != 0);
}

// Copies one slot into a DSP packet frame of `frame_size` bytes, filling what the slot lacks.
void copy_frame(const MediaPack& slot, uint8_t* out, uint32_t frame_size, uint8_t filler) {
  const size_t have = std::min(static_cast<size_t>(std::max(slot.len, 0)), slot.data.size());
  const size_t n = std::min<size_t>(have, frame_size);
  std::memcpy(out, slot.data.data(), n);
  std::memset(out + n, filler, frame_size - n);
}

}  // namespace

std::optional<ReceivedRtp> audio_rtp_session_recvm_with_ts(AudioStream& stream, uint32_t ts) {
  if (!stream.session) return std::nullopt;
  // With SRTP the session's receive filter has already checked and decrypted every packet the
  // library queued: nothing unauthenticated gets this far.
  return rtp_session_receive(*stream.session, ts);
}

void store_received_frames(handle_channel& ch, const RtpPacketView& packet) {
  const int codec = packet.header.payload_type;
  FrameSplitter split(packet.payload, codec, ch.frame_size, ch.ts_step, packet.header.ts, ch.last_rx_ts);
  while (std::optional<RxFrame> frame = split.next()) {
    if (records_frames(ch, kRecordFromNetwork)) {
      record_frame(ch, frame->bytes, codec);
      continue;
    }
    MediaPack& slot = ring_fill_slot(ch.net2dsp_ring, frame->bytes, codec, frame->ts);
    slot.rtp_ts = ch.last_rx_ts;
    if (plays_received_audio(ch, codec)) {
      slot.opens_stream = std::exchange(ch.audio_stream.rx_stream.opening, false);
      MediaPack_Jump(&ch.net2dsp_ring.write);
    }
  }
}

bool is_overtaken(const handle_channel& ch, uint32_t packet_ts) {
  // No bound of its own: how far back a packet of the same stream may lie is the session's to
  // judge, and whatever it hands over that is not newer must not set the newest frame back.
  return static_cast<int32_t>(ch.last_rx_ts - packet_ts) >= 0;
}

namespace {

constexpr uint32_t kLateReportInterval = 1'000'000;  // daemon clock units (microseconds)

// Prints the late frames not yet reported, at most once per interval (the first at once).
void report_late_frames(RxOrderCounts& counts, uint32_t now) {
  if (counts.unreported == 0) return;
  if (counts.reported_any && now - counts.reported_at < kLateReportInterval) return;  // modulo 2^32
  std::printf("late frames dropped: %u (ts %u); this session: %u late, %u placed in order\n", counts.unreported,
              counts.last_late_ts, counts.late, counts.placed);
  counts.unreported = 0;
  counts.reported_at = now;
  counts.reported_any = true;
}

}  // namespace

void store_overtaken_frames(handle_channel& ch, const RtpPacketView& packet, uint32_t now) {
  const int codec = packet.header.payload_type;
  // Only a ring that plays received audio has a place for them; a recording takes frames as
  // they come.
  if ((ch.rec_timer != 0 && ch.rec_source == 1) || !plays_received_audio(ch, codec)) return;
  // The splitter only cuts the payload here; `frame_ts` follows each frame's RTP timestamp.
  uint32_t frame_ts = packet.header.ts - 1;
  FrameSplitter split(packet.payload, codec, ch.frame_size, ch.ts_step, packet.header.ts, frame_ts);
  RxOrderCounts& counts = ch.audio_stream.rx_order;
  uint32_t late = 0;
  while (std::optional<RxFrame> frame = split.next()) {
    if (static_cast<int32_t>(frame_ts - ch.last_rx_ts) > 0) {  // past the newest: as usual
      ring_fill_slot(ch.net2dsp_ring, frame->bytes, codec, static_cast<int32_t>(frame_ts - ch.last_rx_ts)).rtp_ts =
          frame_ts;
      ch.last_rx_ts = frame_ts;
      MediaPack_Jump(&ch.net2dsp_ring.write);
      continue;
    }
    switch (ring_place_frame(ch.net2dsp_ring, frame->bytes, codec, frame_ts)) {
      case RxPlace::inserted:
      case RxPlace::appended: ++counts.placed; break;
      case RxPlace::duplicate: ++counts.duplicates; break;
      case RxPlace::late:
      case RxPlace::full: ++late; break;
    }
  }
  if (late != 0) {
    counts.late += late;
    counts.unreported += late;
    counts.last_late_ts = packet.header.ts;
    report_late_frames(counts, now);
  }
}

namespace {

// Takes what the session's library queue holds. Sets `net_rx_pending` when it stopped with
// packets possibly left behind (its cap, or a packet it could not use), so the next pass asks
// again even without new input.
int take_queued_packets(handle_channel& ch, AudioStream& stream, bool in_order, uint32_t now) {
  int received = 0;
  ch.net_rx_pending = false;
  while (received < kMaxRxPacketsPerPass) {
    std::optional<ReceivedRtp> in = audio_rtp_session_recvm_with_ts(stream, stream.recv_ts);
    stream.recv_ts += 10;
    if (!in) return received;
    ++received;
    const bool first = ch.rtp_recv_state == 1;
    if (first) {  // first packet since the start: nothing older belongs here
      ring_drop_all(ch.net2dsp_ring);
      ch.rtp_recv_state = 2;
    }
    // Read after the receive, which may have restarted the stream: a new stream's timestamps have
    // nothing to do with the frames still waiting, so its first packet is stored as it comes and
    // marks where its frames begin.
    RxStreamMark& mark = stream.rx_stream;
    if (first || mark.generation != stream.session->stream_generation) {
      mark.generation = stream.session->stream_generation;
      mark.opening = true;
    }
    if (!in->header_ok || in->packet.payload.size() > kMaxRxPayloadBytes) {
      stream.recv_ts += 10;
      ch.net_rx_pending = true;
      return received;  // further packets wait for the next pass
    }
    // Padding is not audio; a packet whose padding count does not fit its payload is dropped.
    const std::optional<std::span<const uint8_t>> audio = unpadded_payload(in->packet);
    if (!audio) continue;
    in->packet.payload = *audio;
    if (ch.frame_size == 0) continue;
    if (in_order && !mark.opening && is_overtaken(ch, in->packet.header.ts)) {
      store_overtaken_frames(ch, in->packet, now);
    } else {
      store_received_frames(ch, in->packet);
    }
  }
  ch.net_rx_pending = true;
  return received;
}

}  // namespace

int GetMediaPackFromNET(Daemon& d, handle_channel* ch) {
  if (!ch) return 0;
  AudioStream& stream = ch->audio_stream;
  if (stream.rtp_on == 0 || !stream.session) return 0;
  RtpSession& session = *stream.session;
  const RtpReadPass pass(session, d.io);
  session.late_window_ts = d.rtp_reorder ? kLateWindowTs : 0;
  const uint32_t now = d.clock.clock_value;
  const int received = take_queued_packets(*ch, stream, d.rtp_reorder, now);
  report_late_frames(stream.rx_order, now);  // what the last line left out, once the interval is over
  return received;
}

int SendMeiaPackToDSP(Daemon& d, handle_channel* ch) {
  if (!ch) return -1;
  MediaRing& ring = ch->net2dsp_ring;
  if (ch->dsp_channel == -1) {
    ring_drop_all(ring);
    return 0;
  }
  if (ch->dsp_channel < 0 || ch->dsp_channel >= static_cast<int32_t>(d.main_struct.dsp_port.size())) return 0;
  DspPort& port = d.main_struct.dsp_port[static_cast<size_t>(ch->dsp_channel)];
  if (port.state != 1) return 0;

  const uint32_t per_packet = ch->dsp_pack_frames;
  const uint32_t frame_size = ch->frame_size;
  if (per_packet == 0 || frame_size == 0 || kPrefix + kRtpHeaderBytes + per_packet * frame_size > kDspPacketBytes) {
    return 0;  // the codec settings are not in place
  }

  if (ch->rtp_recv_state == 0) {  // local playback or paging only: wait for the target depth
    if (ring_pending(ring) < ch->jitter_depth) return 0;
    port.net2dsp_gap = 0;
    ch->underrun_count = 0;
    ch->steady_count = 0;
    ch->dsp_frames_in = 2;
  }
  if (ch->ring_reset_fg == 1) {
    ring_reset(ring);
    ch->ring_reset_fg = 0;
  }
  uint16_t pending = ring_pending(ring);
  int budget = playout_budget(*ch, pending);
  budget = gap_holdoff(port, budget);
  if (budget > 0 && pending >= per_packet && ch->pack_loss != 0) {
    std::printf("handle_channel->pack_loss ................\n");
    ch->pack_loss = 0;
  }

  const uint8_t filler = silence_byte(ch->payload);
  while (budget > 0 && pending >= per_packet) {
    if (port.net2dsp_gap != 0) {  // the packet after a signalled loss is skipped
      port.net2dsp_gap = 0;
      return 0;
    }
    budget -= static_cast<int>(per_packet);
    pending = static_cast<uint16_t>(pending - per_packet);
    ++port.net2dsp_seq;
    std::array<uint8_t, kDspPacketBytes> packet{};
    uint8_t* rtp = packet.data() + kPrefix;
    for (uint32_t f = 0; f < per_packet; ++f) {
      const MediaPack& slot = ring.slots[ring.read % kRingSlots];
      copy_frame(slot, rtp + kRtpHeaderBytes + f * frame_size, frame_size, filler);
      port.net2dsp_ts += ch->ts_step;
      if (f == 0) {
        if (distance_signals_loss(slot.ts, ch->ts_step)) {
          // One sequence number is skipped so that the DSP conceals the lost frames.
          ++port.net2dsp_seq;
          port.net2dsp_gap = static_cast<uint16_t>((port.net2dsp_gap + per_packet) | kGapFresh);
          ch->pack_loss = 2;
          --budget;
          std::printf("pack loss....................\n");
        }
        RtpHeaderFields h;
        h.payload_type = static_cast<uint8_t>(ch->payload & 0x7F);
        h.seq = port.net2dsp_seq;
        h.ts = port.net2dsp_ts;
        write_rtp_header(std::span<uint8_t>(rtp, kRtpHeaderBytes), h);
      }
      MediaPack_Jump(&ring.read);
    }
    const int length = static_cast<int>(kPrefix + kRtpHeaderBytes + per_packet * frame_size);
    decode_ac494(d.dsp, ch->dsp_channel, std::span<const uint8_t>(packet.data(), packet.size()), length);
  }
  return 1;
}

}  // namespace voiced
