// The start-RTP command record: parsing from a command payload and its debug print.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "captured_stdout.h"
#include "rtp/rtp_data.h"

namespace voiced {
namespace {

// Lays out the 44-byte record by hand: four 32-bit words at offsets 0 to 15, the address field at
// 16 to 31, three more words from 32. The words are copied in the host's byte order. ip_bytes must
// not exceed 16, or the tail copied afterwards overwrites the end of the address.
std::vector<uint8_t> record_bytes(const char* ip, size_t ip_bytes) {
  std::vector<uint8_t> b(44, 0);
  const uint32_t words[] = {7, 5000, 6000, 18};
  std::memcpy(b.data(), words, sizeof words);
  std::memcpy(b.data() + 16, ip, ip_bytes);
  const uint32_t tail[] = {3, 4, 101};
  std::memcpy(b.data() + 32, tail, sizeof tail);
  return b;
}

TEST(RtpData, ReadsEveryFieldAtItsOffset) {
  // The address has 14 characters, so 15 bytes take its NUL along.
  const auto bytes = record_bytes("192.168.10.200", 15);
  auto r = parse_RTP_DATA(Payload(bytes));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->channel_num, 7u);
  EXPECT_EQ(r->remote_port, 5000u);
  EXPECT_EQ(r->local_port, 6000u);
  EXPECT_EQ(r->payload, 18u);
  EXPECT_STREQ(r->remoteip, "192.168.10.200");
  EXPECT_EQ(r->Tos, 3u);
  EXPECT_EQ(r->PackNum, 4u);
  EXPECT_EQ(r->RFC2833FG, 101u);
}

TEST(RtpData, RefusesAShortPayloadAndAnAddressWithoutItsNul) {
  auto unterminated = record_bytes("255.255.255.2555", 16);  // 16 characters, no NUL
  EXPECT_FALSE(parse_RTP_DATA(Payload(unterminated)));
  auto full = record_bytes("255.255.255.255", 16);
  EXPECT_TRUE(parse_RTP_DATA(Payload(full))) << "15 characters and the NUL fill the field";
  // The address is well formed here, so the one byte missing from the 44 is what causes the
  // refusal.
  auto shorter = record_bytes("1.2.3.4", 8);
  shorter.resize(43);
  EXPECT_FALSE(parse_RTP_DATA(Payload(shorter)));
  EXPECT_FALSE(parse_RTP_DATA(Payload()));
}

TEST(RtpData, DebugPrintFramesOneLinePerField) {
  const auto bytes = record_bytes("10.0.0.1", 9);
  const auto r = parse_RTP_DATA(Payload(bytes));
  ASSERT_TRUE(r);
  test::CapturedStdout out;
  Debug_Print_RTP_DATA(&*r);
  // The null record must print nothing, not even the frame lines: the expected text holds a single
  // frame, the one from the call before.
  Debug_Print_RTP_DATA(nullptr);
  EXPECT_EQ(out.text(),
            "================================================================== start\n"
            "channel_num == 7\n"
            "remote_port == 5000\n"
            "local_port  == 6000\n"
            "payload     == 18\n"
            "remoteip    == 10.0.0.1\n"
            "Tos         == 3\n"
            "PackNum     == 4\n"
            "RFC2833FG   == 101\n"
            "================================================================== end\n");
}

}  // namespace
}  // namespace voiced
