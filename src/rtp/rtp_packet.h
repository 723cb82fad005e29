#pragma once
// The RTP fixed header on the wire (RFC 3550): building one in a send buffer and reading one from
// a received datagram. Multi-byte fields are big-endian on the wire and host values here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace voiced {

inline constexpr size_t kRtpHeaderBytes = 12;
inline constexpr uint8_t kRtpVersion2 = 0x80;  // V=2, no padding, no extension, no CSRC

struct RtpHeaderFields {
  bool marker = false;
  uint8_t payload_type = 0;  // 7 bits
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0;
  bool padding = false;  // P: the payload ends in padding bytes, the last one their count
};

// A received RTP packet: header values and the payload after the CSRC list and any extension.
struct RtpPacketView {
  RtpHeaderFields header;
  std::span<const uint8_t> payload;
};

// Writes the 12 header bytes (version 2, CC 0) at the start of `out`; false when it is too short.
bool write_rtp_header(std::span<uint8_t> out, const RtpHeaderFields& fields);

// Reads a datagram as RTP: nullopt unless it is version 2 and holds the whole header, CSRC list
// and extension it announces.
std::optional<RtpPacketView> parse_rtp_packet(std::span<const uint8_t> datagram);

// The payload without the padding its P bit announces; nullopt when the count in the last byte
// (which counts itself) is 0 or longer than the payload. Padding is part of what SRTP protects, so
// it is taken off after unprotection.
std::optional<std::span<const uint8_t>> unpadded_payload(const RtpPacketView& packet);

// Big-endian helpers for the other fixed layouts built on the wire (RTCP SSRC field).
void put_be32(uint8_t* p, uint32_t v);
uint32_t get_be32(const uint8_t* p);
void put_be16(uint8_t* p, uint16_t v);
uint16_t get_be16(const uint8_t* p);

}  // namespace voiced
