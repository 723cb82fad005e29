// Command 18 on a call with a real session and a real UDP peer: the burst on the wire, and the
// sequence numbers of the voice around it, also after the far end went silent long enough for the
// receive side to restart its stream.
#include <gtest/gtest.h>

#include <vector>

#include "captured_stdout.h"
#include "rtp/rtp_event.h"
#include "rtp/telephone_events.h"
#include "rtp/uplink.h"
#include "rtp_call_fixture.h"

namespace voiced {
namespace {

using test::UdpPeer;

class KeyPressCommandTest : public test::RtpCallTest {
 protected:
  void capture_frames(handle_channel& ch, int n) {
    for (int i = 0; i < n; ++i) {
      std::vector<uint8_t> frame(ch.frame_size, static_cast<uint8_t>(0x20 + i));
      ring_fill_slot(ch.dsp2net_ring, frame, static_cast<int32_t>(ch.payload), static_cast<int32_t>(ch.ts_step));
      MediaPack_Jump(&ch.dsp2net_ring.write);
    }
  }
  // One voice packet of two frames, as the uplink sends it; its header at the peer.
  RtpHeaderFields send_voice(handle_channel& ch, const UdpPeer& peer) {
    capture_frames(ch, 2);
    SendMediaPackToNET(d, &ch);
    const auto got = peer.receive();
    EXPECT_TRUE(got);
    const auto p = got ? parse_rtp_packet(*got) : std::nullopt;
    EXPECT_TRUE(p);
    return p ? p->header : RtpHeaderFields{};
  }
};

TEST_F(KeyPressCommandTest, VoiceGoesOnRightAfterTheEventsSequenceNumbers) {
  const struct {
    const char* name;
    bool far_end_silence;  // longer than the jump limit: the receive side restarts its stream
  } cases[] = {{"plain", false}, {"after a far-end silence", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer peer;
    handle_channel& ch = routed_call(c.far_end_silence ? 2 : 1, 0, c.far_end_silence ? 1 : 0);
    test::CapturedStdout quiet;
    const uint16_t local = start_rtp(ch, peer);
    const RtpHeaderFields v1 = send_voice(ch, peer);
    const RtpHeaderFields v2 = send_voice(ch, peer);
    EXPECT_EQ(static_cast<uint16_t>(v2.seq - v1.seq), 1);

    if (c.far_end_silence) {
      const std::vector<uint8_t> voice(160, 0xFF);
      peer.send_rtp(local, {false, 0, 1, 1000, 77}, voice);
      ASSERT_EQ(receive_packets(ch, 1), 1);
      peer.send_rtp(local, {false, 0, 2, 1000 + 20000, 77}, voice);  // 2.5 s later
      ASSERT_EQ(receive_packets(ch, 1), 1);
    }

    capture_frames(ch, 2);  // captured before the key: dropped
    DSP_SendRFC283ToNET(d, ch.channel_num, '5');
    EXPECT_EQ(ring_pending(ch.dsp2net_ring), 0);
    std::vector<RtpPacketView> events;
    std::vector<std::vector<uint8_t>> datagrams;
    while (auto got = peer.receive(200)) datagrams.push_back(*got);
    ASSERT_EQ(datagrams.size(), 11u);
    for (const auto& dg : datagrams) events.push_back(*parse_rtp_packet(dg));
    const RtpHeaderFields& first = events.front().header;
    const RtpHeaderFields& last = events.back().header;
    EXPECT_EQ(first.payload_type, 101);
    EXPECT_EQ(static_cast<uint16_t>(first.seq - v2.seq), 1) << "the event goes on from the voice";
    EXPECT_EQ(static_cast<uint16_t>(last.seq - first.seq), 6);
    EXPECT_EQ(first.ts, v2.ts + 160) << "the next voice packet's position";
    EXPECT_EQ(events.back().payload[1], 0x98);

    const RtpHeaderFields v3 = send_voice(ch, peer);
    EXPECT_EQ(static_cast<uint16_t>(v3.seq - last.seq), 1) << "voice goes on from the event";
    EXPECT_EQ(v3.payload_type, 0);
    EXPECT_EQ(v3.ts, last.ts + 160);
  }
}

TEST_F(KeyPressCommandTest, IsIgnoredWithoutASessionAndRefusesKeysOutsideTheSeventeen) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  DSP_SendRFC283ToNET(d, 1, '5');  // no session yet
  DSP_SendRFC283ToNET(d, 9, '5');  // no such channel
  {
    test::CapturedStdout quiet;
    start_rtp(ch, peer);
  }
  capture_frames(ch, 2);
  const uint32_t ts_before = ch.send_ts;
  test::CapturedStdout out;
  DSP_SendRFC283ToNET(d, 1, 'x');
  EXPECT_NE(out.text().find("not a DTMF key"), std::string::npos);
  EXPECT_FALSE(peer.receive(100)) << "nothing sent";
  EXPECT_EQ(ch.send_ts, ts_before);
  EXPECT_EQ(ring_pending(ch.dsp2net_ring), 2) << "the voice stays";
}

}  // namespace
}  // namespace voiced
