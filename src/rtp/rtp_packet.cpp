/*
 * Converts between the RTP fixed header's wire bytes and host values by shifting single bytes, so
 * neither buffer alignment nor the machine's byte order matters. Parsing grows a header length
 * step by step and checks it against the datagram before each further read. Padding stays in the
 * parsed payload until it is stripped separately.
 */
#include "rtp/rtp_packet.h"

namespace voiced {

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool write_rtp_header(std::span<uint8_t> out, const RtpHeaderFields& fields) {
  if (out.size() < kRtpHeaderBytes) return false;
  out[0] = static_cast<uint8_t>(kRtpVersion2 | (fields.padding ? 0x20 : 0x00));
  // The mask keeps a payload type above 127 from setting the marker bit.
  out[1] = static_cast<uint8_t>((fields.marker ? 0x80 : 0x00) | (fields.payload_type & 0x7F));
  put_be16(&out[2], fields.seq);
  put_be32(&out[4], fields.ts);
  put_be32(&out[8], fields.ssrc);
  return true;
}

std::optional<RtpPacketView> parse_rtp_packet(std::span<const uint8_t> datagram) {
  if (datagram.size() < kRtpHeaderBytes) return std::nullopt;
  const uint8_t first = datagram[0];
  if ((first & 0xC0) != kRtpVersion2) return std::nullopt;
  // A first byte of 0x82 announces two CSRC entries: 12 + 4 * 2 = 20 bytes.
  size_t header = kRtpHeaderBytes + 4 * size_t{static_cast<uint8_t>(first & 0x0F)};
  if (datagram.size() < header) return std::nullopt;
  if (first & 0x10) {  // extension: 4-byte head whose second half counts 32-bit words
    if (datagram.size() < header + 4) return std::nullopt;
    header += 4 + 4 * size_t{get_be16(&datagram[header + 2])};
    if (datagram.size() < header) return std::nullopt;
  }
  RtpPacketView view;
  view.header.padding = (first & 0x20) != 0;
  view.header.marker = (datagram[1] & 0x80) != 0;
  view.header.payload_type = datagram[1] & 0x7F;
  view.header.seq = get_be16(&datagram[2]);
  view.header.ts = get_be32(&datagram[4]);
  view.header.ssrc = get_be32(&datagram[8]);
  // Borrows the caller's bytes, so the view must not outlive the datagram buffer.
  view.payload = datagram.subspan(header);
  return view;
}

std::optional<std::span<const uint8_t>> unpadded_payload(const RtpPacketView& packet) {
  if (!packet.header.padding) return packet.payload;
  // Calling back() on an empty span is undefined.
  if (packet.payload.empty()) return std::nullopt;
  const size_t count = packet.payload.back();
  // A count equal to the size passes and yields an empty payload.
  if (count == 0 || count > packet.payload.size()) return std::nullopt;
  return packet.payload.first(packet.payload.size() - count);
}

}  // namespace voiced
