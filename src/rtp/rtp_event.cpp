#include "rtp/rtp_event.h"

#include <algorithm>
#include <cstdio>

#include "rtp/media_ring.h"

namespace voiced {

namespace {

constexpr size_t kClearedBytes = 128;  // of the send buffer, before the first packet of a burst
constexpr uint8_t kEndFlag = 0x80;
constexpr uint8_t kVolumeMask = 0x3F;

}  // namespace

std::optional<uint8_t> rfc2833_event_code(char key) {
  for (uint8_t code = 0; code < kRfc2833EventCodes; ++code) {
    if (kRfc2833DigitTable[code] == key) return code;
  }
  return std::nullopt;
}

int audio_rtp_create_rfc2833Packet(std::span<uint8_t> buffer, uint8_t payload_type, uint32_t ssrc, uint32_t timestamp,
                                   uint16_t sequence, uint8_t event_code, bool marker, bool end, uint8_t volume,
                                   uint16_t duration) {
  if (buffer.size() < kRfc2833PacketBytes) return 0;
  write_rtp_header(buffer, {marker, payload_type, sequence, timestamp, ssrc});
  buffer[12] = event_code;
  buffer[13] = static_cast<uint8_t>((end ? kEndFlag : 0) | (volume & kVolumeMask));  // R bit stays 0
  put_be16(&buffer[14], duration);
  std::printf("seq = %d\n", sequence);
  return static_cast<int>(kRfc2833PacketBytes);
}

int rfc2833_send_event(Rfc2833Sender& sender, char key, uint32_t ts, const std::function<void()>& between) {
  const std::optional<uint8_t> code = rfc2833_event_code(key);
  if (!code) {
    // The character itself is not printed: it may be anything, a control byte included.
    std::printf("DSP_SendRFC283ToNET: key 0x%02x is not a DTMF key, nothing sent\n", static_cast<unsigned char>(key));
    return kRfc2833UnknownKey;
  }
  if (sender.buf.size() < kRfc2833PacketBytes) return kRfc2833ProtectFailed;
  std::fill_n(sender.buf.begin(), std::min(kClearedBytes, sender.buf.size()), uint8_t{0});
  for (uint32_t k = 1; k <= kRfc2833PacketsPerEvent; ++k) {
    const bool first = k == 1;
    const bool last = k == kRfc2833PacketsPerEvent;
    int length =
        audio_rtp_create_rfc2833Packet(sender.buf, sender.payload_type, sender.ssrc, ts, sender.seq, *code, first, last,
                                       kRfc2833Volume, static_cast<uint16_t>(kRfc2833DurationStep * k));
    ++sender.seq;
    if (sender.protect) {
      length = sender.protect(sender.buf, length);
      if (length <= 0 || static_cast<size_t>(length) > sender.buf.size()) return kRfc2833ProtectFailed;
    }
    // Repeats of the first and last packet are byte-identical (the SRTP tag included): a receiver
    // that lost one still sees the start and the end of the event.
    const int copies = (first || last) ? kRfc2833CopiesOfFirstAndLast : 1;
    const std::span<const uint8_t> datagram(sender.buf.data(), static_cast<size_t>(length));
    for (int c = 0; c < copies; ++c) {
      if (sender.send) sender.send(datagram);
    }
    if (last) break;
    if (between) {
      if (sender.pause_us) sender.pause_us(kRfc2833CallbackPauseUs);
      between();
    } else if (sender.pause_us) {
      sender.pause_us(kRfc2833PauseUs);
    }
  }
  return sender.seq;
}

int rfc2833_key_press(Rfc2833Sender& sender, Rfc2833Uplink& uplink, char key) {
  if (!rfc2833_event_code(key)) return rfc2833_send_event(sender, key,
                                                          uplink.send_ts);  // refused, diagnostic
  uplink.send_ts += uplink.pack_num * uplink.ts_step;
  const int result = rfc2833_send_event(sender, key, uplink.send_ts);
  // Voice goes on after the last number built, also when protection cut the event short: a
  // number that went through the SRTP context must never be used again.
  if (result != kRfc2833UnknownKey) uplink.send_seq = sender.seq;
  ring_drop_all(uplink.dsp2net_ring);
  return result;
}

std::optional<char> rfc2833_received_key(uint32_t& last_event_ts, const RtpPacketView& packet, bool whole_event_only) {
  const uint32_t ts = packet.header.ts;
  if (ts == last_event_ts) return std::nullopt;
  last_event_ts = ts;
  if (packet.payload.empty()) return std::nullopt;
  if (whole_event_only && packet.payload.size() != kRfc2833EventBytes) return std::nullopt;
  const uint8_t code = packet.payload[0];
  if (code >= kRfc2833EventCodes) return std::nullopt;
  return kRfc2833DigitTable[code];
}

}  // namespace voiced
