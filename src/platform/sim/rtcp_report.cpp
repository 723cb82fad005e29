/*
 * Builds a 28-byte sender report in the caller's buffer, writing each multi-byte value by shifts
 * so the host's byte order does not matter.
 */
#include "platform/sim/rtcp_report.h"

namespace voiced::sim {
namespace {

constexpr uint64_t kNtpUnixOffsetSeconds = 2'208'988'800ull;  // 1900-01-01 to 1970-01-01

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

uint64_t ntp_timestamp(int64_t realtime_ns) {
  const uint64_t ns = realtime_ns > 0 ? static_cast<uint64_t>(realtime_ns) : 0;
  const uint64_t seconds = ns / 1'000'000'000ull + kNtpUnixOffsetSeconds;
  // The remainder is below 2^30, so shifting it by 32 still fits 64 bits. Half a second,
  // 500'000'000, becomes 0x80000000.
  const uint64_t fraction = ((ns % 1'000'000'000ull) << 32) / 1'000'000'000ull;
  // Seconds beyond 32 bits are shifted out, so the high word wraps in 2036, as NTP's own does.
  return (seconds << 32) | fraction;
}

void write_sender_report(const SenderInfo& info, std::span<uint8_t, kSenderReportBytes> out) {
  uint8_t* p = out.data();
  p[0] = 0x80;  // version 2, no padding, no reception reports
  p[1] = 200;   // SR
  p[2] = 0;
  // 28 / 4 - 1 gives 6.
  p[3] = kSenderReportBytes / 4 - 1;  // length in 32-bit words minus one
  put_be32(p + 4, info.ssrc);
  const uint64_t ntp = ntp_timestamp(info.realtime_ns);
  put_be32(p + 8, static_cast<uint32_t>(ntp >> 32));
  put_be32(p + 12, static_cast<uint32_t>(ntp));
  put_be32(p + 16, info.rtp_timestamp);
  put_be32(p + 20, info.packet_count);
  put_be32(p + 24, info.octet_count);
}

}  // namespace voiced::sim
