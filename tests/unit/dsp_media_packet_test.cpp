// Media packets to and from the DSP: the send and receive records, the RTP/RTCP results, and
// the cases that must hand nothing over (unopened channel, unknown protocol, oversized packet).
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <string>
#include <vector>

#include "captured_stdout.h"
#include "dsp/media_packet.h"
#include "record_bytes.h"
#include "recording_driver.h"

namespace voiced {
namespace {

using test::CapturedStdout;
using test::ExpectedBytes;
using test::FakeDsp;
using test::QueuedPacket;
using test::SameBytes;

// The values wrap from 255 to 0, so 252 bytes starting at 0x80 pass through 0 at index 128.
// Neighbouring bytes always differ, which makes a copy shifted by one position visible.
std::vector<uint8_t> counting_bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// The buffer is zeroed and belongs to the fixture, so it outlives each encode_ac494 call that
// passes its address to the driver.
struct MediaDsp : FakeDsp {
  MediaDsp() {
    for (int ch = 0; ch < 4; ++ch) open_channel(ch);
  }
  std::array<uint8_t, dsp::media::kPacketBufferSize> buffer{};
};

// The channel argument works both ways: it goes in as 2 to choose the descriptor and comes back as
// the channel the packet came from. Protocol 1 returns the plain length. Protocol 2 adds 65536 as
// a marker, so 60 bytes give 65596 and the low 16 bits still hold the length.
TEST(EncodeAc494, DeliversRtpAndRtcpWithTheirChannel) {
  const struct {
    uint32_t from_channel, protocol;
    size_t length;
    uint32_t result;
  } cases[] = {
      {1, 1, 32, 32},
      {0, 1, 252, 252},  // the largest packet the buffer holds after its prefix
      {3, 2, 60, 60 + 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("protocol " + std::to_string(c.protocol) + " length " + std::to_string(c.length));
    MediaDsp d;
    const auto packet = counting_bytes(c.length, 0x80);
    d.driver.queue_packet(QueuedPacket{c.from_channel, c.protocol, packet, std::nullopt});
    int32_t channel = 2;
    EXPECT_EQ(encode_ac494(d.dsp, &channel, d.buffer), c.result);
    EXPECT_EQ(channel, static_cast<int32_t>(c.from_channel));
    // The packet starts at byte 4, behind the prefix, so 252 bytes end exactly at 256.
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), d.buffer.begin() + 4));

    ASSERT_EQ(d.driver.calls().size(), 1u);
    const auto& call = d.driver.calls()[0];
    EXPECT_EQ(call.fd, d.dsp.dsp_fd[2]);  // read through the descriptor of the channel asked
    const auto request = ExpectedBytes(40, 0).i32(0, 4).i32(8, 1).i32(16, 1).i32(
        24, static_cast<int32_t>(dsp::address_word(d.buffer.data())));
    EXPECT_TRUE(SameBytes(request, call.record));
    EXPECT_EQ(call.attachment_address, dsp::address_word(d.buffer.data()));
  }
}

// A result of 0 means there is no packet to use, and the channel must then keep the caller's
// number even if the driver named another. In the length row the packet carries three bytes but
// reports 253, and 4 + 253 = 257 is one more than the buffer holds.
TEST(EncodeAc494, NothingTakenLeavesTheChannelNumber) {
  const struct {
    const char* name;
    int32_t channel;
    bool fd_closed;
    std::optional<QueuedPacket> packet;  // none: the driver has nothing
    std::string text;
  } cases[] = {
      {"unopened", 1, true, QueuedPacket{0, 1, {1, 2, 3}, std::nullopt}, "Encode : channel 1 not open\n"},
      {"outside the channels", 4, false, QueuedPacket{0, 1, {1, 2, 3}, std::nullopt}, "Encode : channel 4 not open\n"},
      {"no packet", 1, false, std::nullopt, ""},
      {"protocol 3", 1, false, QueuedPacket{0, 3, {1, 2, 3}, std::nullopt},
       "rxMediaPacket.RxPacketParams.Protocol = 3\n"},
      {"longer than the buffer", 1, false, QueuedPacket{0, 1, {1, 2, 3}, 253u},
       "Encode : bad packet, channel 0 length 253\n"},
      {"from no channel", 1, false, QueuedPacket{9, 1, {1, 2, 3}, std::nullopt},
       "Encode : bad packet, channel 9 length 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaDsp d;
    // Indexed only for the unopened row, where the channel is 1. Channel 4 would be past the end
    // of the descriptor array.
    if (c.fd_closed) d.dsp.dsp_fd[c.channel] = 0;
    if (c.packet) d.driver.queue_packet(*c.packet);
    int32_t channel = c.channel;
    CapturedStdout out;
    EXPECT_EQ(encode_ac494(d.dsp, &channel, d.buffer), 0u);
    EXPECT_EQ(channel, c.channel);
    EXPECT_EQ(out.text(), c.text);
  }
}

// The check comes before the read, so the waiting packet is not consumed and stays queued for a
// later call.
TEST(EncodeAc494, UnopenedChannelCausesNoDriverTraffic) {
  MediaDsp d;
  d.dsp.dsp_fd[0] = 0;
  d.driver.queue_packet(QueuedPacket{0, 1, {1}, std::nullopt});
  int32_t channel = 0;
  CapturedStdout out;
  EXPECT_EQ(encode_ac494(d.dsp, &channel, d.buffer), 0u);
  EXPECT_TRUE(d.driver.calls().empty());
  EXPECT_EQ(d.driver.queued_packets(), 1u);
}

// The buffer holds 4 + 12 + 160 = 176 bytes and goes out whole, its first 4 bytes included. The
// record carries the channel at offset 8, the buffer's address at 20 and the length at 24.
// Channels 0 and 3 cover both ends of the range.
TEST(DecodeAc494, WritesTheSendRecordWithTheBuffer) {
  for (int ch : {0, 3}) {
    SCOPED_TRACE(ch);
    MediaDsp d;
    const auto buffer = counting_bytes(4 + 12 + 160, 0);
    const int length = static_cast<int>(buffer.size());
    EXPECT_EQ(decode_ac494(d.dsp, ch, buffer, length), length);
    ASSERT_EQ(d.driver.writes().size(), 1u);
    const auto& w = d.driver.last_write();
    EXPECT_EQ(w.fd, d.dsp.dsp_fd[ch]);
    const auto expected = ExpectedBytes(40, 0)
                              .i32(0, 2)
                              .i32(8, ch)
                              .i32(12, 1)
                              .i32(16, 1)
                              .i32(20, static_cast<int32_t>(dsp::address_word(buffer.data())))
                              .i32(24, length);
    EXPECT_TRUE(SameBytes(expected, w.record));
    EXPECT_EQ(w.attachment, buffer);
    ASSERT_EQ(d.driver.sent_packets().size(), 1u);
    EXPECT_EQ(d.driver.sent_packets()[0].channel, static_cast<uint32_t>(ch));
  }
}

// The length argument decides how much is sent, not the buffer size: 36 of the 200 bytes reach the
// driver.
TEST(DecodeAc494, ShorterLengthHandsOverOnlyThatMuch) {
  MediaDsp d;
  const auto buffer = counting_bytes(200, 0);
  EXPECT_EQ(decode_ac494(d.dsp, 1, buffer, 36), 36);
  EXPECT_EQ(d.driver.last_write().attachment, std::vector<uint8_t>(buffer.begin(), buffer.begin() + 36));
}

// The return value reports the length that was accepted, not delivery, so a caller cannot use it
// to detect a failed write.
TEST(DecodeAc494, DriverFailureStillReturnsTheLength) {
  MediaDsp d;
  d.driver.fail_code(dsp::SEND_PACKET_CMD_E);
  const auto buffer = counting_bytes(40, 0);
  EXPECT_EQ(decode_ac494(d.dsp, 0, buffer, 40), 40);
}

// The results differ by reason. An illegal channel returns the full length, just as a successful
// send does, while an unopened channel or a bad length returns 0. The buffer has 100 bytes, so 101
// is the first length that would read past its end.
TEST(DecodeAc494, RefusalsWriteNothing) {
  const struct {
    int ch;
    bool fd_closed;
    int length;
    int result;
    std::string text;
  } cases[] = {
      {5, false, 100, 100, "Illegal ch 5\n"},
      {-1, false, 100, 100, "Illegal ch -1\n"},
      {2, true, 100, 0, "Decode : channel 2 not open\n"},
      {1, false, 101, 0, "Decode : channel 1 bad length 101\n"},
      {1, false, -4, 0, "Decode : channel 1 bad length -4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MediaDsp d;
    if (c.fd_closed) d.dsp.dsp_fd[c.ch] = 0;
    const auto buffer = counting_bytes(100, 0);
    CapturedStdout out;
    EXPECT_EQ(decode_ac494(d.dsp, c.ch, buffer, c.length), c.result);
    EXPECT_EQ(out.text(), c.text);
    EXPECT_TRUE(d.driver.calls().empty());
  }
}

}  // namespace
}  // namespace voiced
