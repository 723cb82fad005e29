#pragma once
// The RTCP sender report (RFC 3550, section 6.4.1) the simulated DSP hands out for each active
// channel every few seconds, as the chip does: a single SR without reception blocks.
#include <array>
#include <cstdint>
#include <span>

namespace voiced::sim {

inline constexpr size_t kSenderReportBytes = 28;  // header, SSRC, NTP, RTP time, packet and octet counts
inline constexpr int64_t kRtcpIntervalNs = 5'000'000'000;

struct SenderInfo {
  uint32_t ssrc = 0;
  int64_t realtime_ns = 0;  // wall clock of the report, for the NTP timestamp
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;  // payload octets
};

// Writes the report into `out` (big-endian, as on the wire).
void write_sender_report(const SenderInfo& info, std::span<uint8_t, kSenderReportBytes> out);

// NTP timestamp (seconds since 1900 in the high word, binary fraction in the low word).
uint64_t ntp_timestamp(int64_t realtime_ns);

}  // namespace voiced::sim
