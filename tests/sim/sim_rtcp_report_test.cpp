// The RTCP sender reports the simulated DSP hands out with protocol 2 next to its voice packets.
#include <ctime>

#include "platform/sim/rtcp_report.h"
#include "sim_dsp_fixture.h"

namespace voiced::test {
namespace {

uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The validity checks of RFC 3550 appendix A.2 on a compound packet, and the SR's own layout.
void expect_valid_sender_report(std::span<const uint8_t> packet) {
  ASSERT_GE(packet.size(), 8u);
  EXPECT_EQ(packet[0] >> 6, 2) << "version";
  EXPECT_EQ(packet[0] & 0x20, 0) << "no padding in the first packet";
  EXPECT_EQ(packet[1], 200) << "first packet is an SR";
  size_t at = 0;
  while (at + 4 <= packet.size()) {
    EXPECT_EQ(packet[at] >> 6, 2);
    at += (static_cast<size_t>(packet[at + 2] << 8 | packet[at + 3]) + 1) * 4;
  }
  EXPECT_EQ(at, packet.size()) << "length fields add up to the packet";
  const size_t report_blocks = packet[0] & 0x1F;
  EXPECT_EQ(packet.size(), 28 + 24 * report_blocks);
}

TEST_F(SimDspTest, ActiveChannelReportsEveryFiveSeconds) {
  make();
  open_call(0, 4, 0, 5);
  std::vector<TakenPacket> rtp, rtcp;
  std::vector<int64_t> rtcp_at_ms;
  for (int tick = 0; tick < 1100; ++tick) {
    advance_ms(10);
    for (TakenPacket& p : take_packets()) {
      EXPECT_EQ(p.ch, 0u);
      if (p.protocol == 2) {
        rtcp_at_ms.push_back(elapsed_ns() / kMs);
        rtcp.push_back(std::move(p));
      } else {
        ASSERT_EQ(p.protocol, 1u);
        rtp.push_back(std::move(p));
      }
    }
  }
  ASSERT_EQ(rtcp.size(), 2u);
  EXPECT_EQ(rtcp_at_ms, (std::vector<int64_t>{5000, 10000}));
  const uint32_t ssrc = be32(rtp.front().bytes, 8);
  const int64_t ntp_now = static_cast<int64_t>(std::time(nullptr)) + 2'208'988'800;
  for (size_t i = 0; i < rtcp.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t>& sr = rtcp[i].bytes;
    expect_valid_sender_report(sr);
    EXPECT_EQ(be32(sr, 4), ssrc);
    EXPECT_NEAR(static_cast<double>(be32(sr, 8)), static_cast<double>(ntp_now), 120.0) << "NTP seconds";
    // Sent so far: the packets of the 5 or 10 s before it, 80 payload octets each.
    const uint32_t sent = 500u * static_cast<uint32_t>(i + 1);
    EXPECT_EQ(be32(sr, 20), sent);
    EXPECT_EQ(be32(sr, 24), sent * 80);
    // Its RTP time is that of the last packet before it.
    EXPECT_EQ(be32(sr, 16), be32(rtp[sent - 1].bytes, 4));
  }
  // Reports are spaced by 5 s on the NTP clock too.
  const uint64_t ntp0 = uint64_t{be32(rtcp[0].bytes, 8)} << 32 | be32(rtcp[0].bytes, 12);
  const uint64_t ntp1 = uint64_t{be32(rtcp[1].bytes, 8)} << 32 | be32(rtcp[1].bytes, 12);
  EXPECT_NEAR(static_cast<double>(ntp1 - ntp0) / 4294967296.0, 5.0, 1e-6);
}

TEST(RtcpReportTest, NtpTimestampSplitsSecondsAndFraction) {
  const uint64_t ntp = voiced::sim::ntp_timestamp(1'500'000'000);  // 1.5 s after 1970
  EXPECT_EQ(ntp >> 32, 2'208'988'801u);
  EXPECT_EQ(static_cast<uint32_t>(ntp), 0x80000000u);
}

}  // namespace
}  // namespace voiced::test
