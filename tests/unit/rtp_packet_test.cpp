// The RTP header on the wire: what the daemon writes, and what it accepts from the network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/rtp_packet.h"

namespace voiced {
namespace {

TEST(RtpPacket, WritesVersionTwoAndBigEndianFields) {
  // The 0xEE fill makes any byte the writer leaves alone show up in the comparison.
  std::vector<uint8_t> buf(12, 0xEE);
  RtpHeaderFields h{true, 18, 0x1234, 0x89ABCDEF, 0x01020304};
  ASSERT_TRUE(write_rtp_header(buf, h));
  EXPECT_EQ(buf, (std::vector<uint8_t>{0x80, 0x80 | 18, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 1, 2, 3, 4}));
  h.marker = false;
  // With the marker off, the top bit of 0xFF must be cut away; otherwise it would land in the
  // marker's place and the byte would read 0xFF instead of 0x7F.
  h.payload_type = 0xFF;  // only 7 bits fit
  write_rtp_header(buf, h);
  EXPECT_EQ(buf[1], 0x7F);
  std::vector<uint8_t> small(11);
  EXPECT_FALSE(write_rtp_header(small, h));
}

TEST(RtpPacket, ParsesWhatItWrites) {
  std::vector<uint8_t> d(12 + 3);
  write_rtp_header(d, {true, 101, 65535, 160, 42});
  d[12] = 5;
  auto v = parse_rtp_packet(d);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->header.marker);
  EXPECT_EQ(v->header.payload_type, 101);
  EXPECT_EQ(v->header.seq, 65535);
  EXPECT_EQ(v->header.ts, 160u);
  EXPECT_EQ(v->header.ssrc, 42u);
  ASSERT_EQ(v->payload.size(), 3u);
  EXPECT_EQ(v->payload[0], 5);
}

struct ParseCase {
  std::string name;
  std::vector<uint8_t> datagram;
  bool accepted;
  size_t payload_bytes;
};

TEST(RtpPacket, RefusesWhatIsNotAWholeVersionTwoHeader) {
  std::vector<uint8_t> header_only(12, 0);
  header_only[0] = 0x80;
  // base is taken by value, so each case changes its own copy, and header_only and ext stay intact
  // for the next.
  auto with = [](std::vector<uint8_t> base, size_t at, uint8_t value) {
    base[at] = value;
    return base;
  };
  std::vector<uint8_t> two_csrc(12 + 8 + 4, 0);
  two_csrc[0] = 0x82;
  std::vector<uint8_t> ext(12 + 4 + 8 + 2, 0);
  // 0x90 announces an extension: a 4-byte head whose last two bytes count 32-bit words. Two words
  // make 12 + 4 + 8 = 24 header bytes, leaving 2 of the 26 as payload; the case with 200 words
  // would need 816.
  ext[0] = 0x90;
  ext[15] = 2;  // two extension words
  const ParseCase cases[] = {
      {"empty", {}, false, 0},
      {"truncated header", std::vector<uint8_t>(11, 0x80), false, 0},
      {"header only", header_only, true, 0},
      {"version 1", with(header_only, 0, 0x40), false, 0},
      {"version 0", with(header_only, 0, 0x00), false, 0},
      {"version 3", with(header_only, 0, 0xC0), false, 0},
      {"CSRC count beyond the datagram", with(header_only, 0, 0x8F), false, 0},
      {"two CSRCs then payload", two_csrc, true, 4},
      {"extension then payload", ext, true, 2},
      {"extension head cut off", with(header_only, 0, 0x90), false, 0},
      {"extension longer than the datagram", with(ext, 15, 200), false, 0},
  };
  for (const auto& c : cases) {
    auto v = parse_rtp_packet(c.datagram);
    EXPECT_EQ(v.has_value(), c.accepted) << c.name;
    if (v) {
      EXPECT_EQ(v->payload.size(), c.payload_bytes) << c.name;
    }
  }
}

TEST(RtpPacket, NeverReachesPastTheDatagram) {
  // Every prefix of a datagram announcing one CSRC: a header needs 16 bytes, the rest is payload.
  std::vector<uint8_t> bytes(40);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 0x80);
  bytes[0] = 0x81;
  for (size_t n = 0; n <= bytes.size(); ++n) {
    auto v = parse_rtp_packet(std::span<const uint8_t>(bytes.data(), n));
    ASSERT_EQ(v.has_value(), n >= 16) << n << " bytes";
    if (v) {
      // The payload is a view into the caller's buffer, not a copy, so the buffer has to outlive
      // it. At n = 16 it is empty but still points right behind the header.
      EXPECT_EQ(v->payload.data(), bytes.data() + 16);
      EXPECT_EQ(v->payload.size(), n - 16);
    }
  }
}

}  // namespace
}  // namespace voiced
