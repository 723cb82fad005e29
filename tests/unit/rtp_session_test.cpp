// RTP sessions over real sockets on 127.0.0.1: creation (ports, TOS, frames per packet),
// bind failures, re-targeting, stopping, and how the library's receive queue is followed
// (timestamp jumps, a new sender).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "captured_stdout.h"
#include "rtp/rtp_profile.h"
#include "rtp_call_fixture.h"

namespace voiced {
namespace {

using test::free_port_pair;
using test::UdpPeer;
using test::local_port_of;
using test::port_is_free;
using test::tos_of;
using test::wait_readable;

class RtpSessionTest : public ::testing::Test {
 protected:
  void create(AudioStream& stream, uint16_t local, const std::string& remote_ip, uint16_t remote_port,
              int payload = 0, int tos = 0, int pack_num = 2, int rfc2833 = 101) {
    create_duplex_rtpsession(profile, local, remote_ip, remote_port, payload, 0, 0, tos, pack_num, rfc2833, stream);
  }
  // The next packet the library hands over, reading the socket as datagrams arrive.
  std::optional<ReceivedRtp> receive_next(RtpSession& s) {
    for (;;) {
      if (auto r = rtp_session_receive(s, recv_ts += 10)) return r;
      if (!wait_readable(s.rtp_socket(), 2000)) return std::nullopt;
    }
  }

  RtpProfile profile;
  uint32_t recv_ts = 0;
};

TEST(RtpTos, LevelsMapToTheTosByte) {
  const std::pair<int, int> cases[] = {{1, 0x38}, {2, 0x58}, {3, 0x78}, {4, 0x98}, {5, 0xB8}, {0, 0}, {6, 0}, {-1, 0}};
  for (auto [level, tos] : cases) EXPECT_EQ(rTpGetRealTosval(level), tos) << "level " << level;
}

TEST_F(RtpSessionTest, BindsRtpAndRtcpPortsNonBlockingWithTheTosOnBoth) {
  const std::pair<int, int> cases[] = {{3, 0x78}, {5, 0xB8}, {0, 0}, {6, 0}};
  for (auto [level, tos] : cases) {
    AudioStream stream;
    const uint16_t local = free_port_pair();
    create(stream, local, "127.0.0.1", 4000, 0, level);
    ASSERT_TRUE(stream.session);
    RtpSession& s = *stream.session;
    EXPECT_EQ(local_port_of(s.rtp_socket()), local);
    EXPECT_EQ(local_port_of(s.rtcp_socket()), local + 1);
    EXPECT_EQ(tos_of(s.rtp_socket()), tos) << "level " << level;
    EXPECT_EQ(tos_of(s.rtcp_socket()), tos) << "level " << level;
    EXPECT_TRUE(fcntl(s.rtp_socket(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(s.tos, static_cast<uint32_t>(level));
  }
}

TEST_F(RtpSessionTest, NewSessionIsAttachedToItsStream) {
  AudioStream stream;
  stream.recv_ts = 990;
  create(stream, free_port_pair(), "127.0.0.1", 4000, 18, 0, 2, 96);
  ASSERT_TRUE(stream.session);
  RtpSession& s = *stream.session;
  EXPECT_EQ(stream.rtp_on, 1u);
  EXPECT_EQ(stream.recv_ts, 0u);
  EXPECT_EQ(s.owner_stream, &stream);
  EXPECT_EQ(s.marker_done, 0);
  EXPECT_EQ(s.send_payload_type(), 18);
  EXPECT_EQ(s.telephone_event_pt, 96);
  EXPECT_NE(s.send_ssrc(), 0u) << "a random SSRC, chosen at creation";
  EXPECT_EQ(s.rtp_remote.sin_port, htons(4000));
  EXPECT_EQ(s.rtcp_remote.sin_port, htons(4001));
  EXPECT_EQ(s.rtp_remote.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST_F(RtpSessionTest, FramesPerPacketOutsideOneToEightBecomeTwo) {
  const std::pair<int, uint32_t> cases[] = {{0, 2}, {9, 2}, {-1, 2}, {1, 1}, {8, 8}, {4, 4}};
  for (auto [asked, used] : cases) {
    AudioStream stream;
    create(stream, free_port_pair(), "127.0.0.1", 4000, 0, 0, asked);
    EXPECT_EQ(stream.session->pack_num, used) << "PackNum " << asked;
  }
}

TEST_F(RtpSessionTest, APortInUseFailsTheBindWithoutTakingItsTraffic) {
  UdpPeer peer;
  AudioStream first, second;
  const uint16_t local = free_port_pair();
  create(first, local, "127.0.0.1", peer.rtp_port());
  {
    test::CapturedStdout out;
    create(second, local, "127.0.0.1", peer.rtp_port());
    EXPECT_EQ(out.text(), "Fail to bind rtp socket to port " + std::to_string(local) + ": Address already in use.\n");
  }
  EXPECT_EQ(second.rtp_on, 1u) << "the session exists, without sockets";
  EXPECT_EQ(second.session->rtp_socket(), -1);
  EXPECT_FALSE(rtp_session_receive(*second.session, 10));
  EXPECT_EQ(rtp_session_send_rtp(*second.session, std::vector<uint8_t>(20)), -1);

  for (uint16_t seq = 1; seq <= 3; ++seq) peer.send_rtp(local, {false, 0, seq, seq * 160u, 7}, std::vector<uint8_t>(160));
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    auto r = receive_next(*first.session);
    ASSERT_TRUE(r) << "every packet reaches the session that holds the port";
    EXPECT_EQ(r->packet.header.seq, seq);
  }
}

TEST_F(RtpSessionTest, AnRtcpPortInUseLeavesTheRtpSocket) {
  const uint16_t local = free_port_pair();
  UniqueFd squatter(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(local + 1);
  ASSERT_EQ(bind(squatter.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  AudioStream stream;
  test::CapturedStdout out;
  create(stream, local, "127.0.0.1", 4000);
  EXPECT_EQ(out.text(),
            "Fail to bind rtcp socket to port " + std::to_string(local + 1) + ": Address already in use.\n");
  EXPECT_EQ(stream.session->rtcp_socket(), -1);
  EXPECT_EQ(local_port_of(stream.session->rtp_socket()), local);
}

TEST_F(RtpSessionTest, ARemoteThatIsNotDottedIpv4LeavesTheOldOne) {
  AudioStream stream;
  create(stream, free_port_pair(), "phone.example", 4000);
  EXPECT_EQ(stream.session->rtp_remote.sin_family, AF_UNSPEC) << "a new session then has no remote";
  EXPECT_EQ(rtp_session_send_rtp(*stream.session, std::vector<uint8_t>(20)), -1) << "and sends nothing";

  EXPECT_EQ(Change_rtpsession_dest_ip_port(profile, "10.1.2.3", 5000, stream), 0);
  stream.session->marker_done = 1;
  for (const char* bad : {"10.1.2", "10.1.2.3.4", "", "256.1.1.1", "10.1.2.3 "}) {
    EXPECT_EQ(Change_rtpsession_dest_ip_port(profile, bad, 6000, stream), 0);
    EXPECT_EQ(stream.session->rtp_remote.sin_addr.s_addr, inet_addr("10.1.2.3")) << bad;
    EXPECT_EQ(stream.session->rtp_remote.sin_port, htons(5000)) << bad;
  }
  EXPECT_EQ(stream.session->marker_done, 0) << "re-targeting clears the marker flag in any case";
  AudioStream empty;
  EXPECT_EQ(Change_rtpsession_dest_ip_port(profile, "10.1.2.3", 5000, empty), -1);
}

TEST_F(RtpSessionTest, StopClosesTheSocketsAndIsSafeOnAnEmptyStream) {
  AudioStream empty;
  EXPECT_EQ(StopRTPSession(empty), 0);
  EXPECT_EQ(empty.rtp_on, 0u);

  AudioStream stream;
  const uint16_t local = free_port_pair();
  create(stream, local, "127.0.0.1", 4000);
  EXPECT_FALSE(port_is_free(local));
  EXPECT_EQ(StopRTPSession(stream), 0);
  EXPECT_EQ(stream.rtp_on, 0u);
  EXPECT_FALSE(stream.session);
  EXPECT_TRUE(port_is_free(local));
  EXPECT_TRUE(port_is_free(local + 1));
  EXPECT_EQ(StopRTPSession(stream), 0);
}

TEST_F(RtpSessionTest, InitAudiotreamEmptiesTheRecordButKeepsTheCallsSrtpContexts) {
  AudioStream stream;
  const uint16_t local = free_port_pair();
  create(stream, local, "127.0.0.1", 4000);
  stream.recv_ts = 70;
  SrtpKeyBytes out{}, in{};
  out.fill(7);
  in.fill(9);
  ASSERT_EQ(Init_SRTP_configure(stream.srtp, out, in), 0);
  stream.srtp_on = 1;
  EXPECT_EQ(InitAudiotream(12, stream), 0);
  EXPECT_EQ(stream.channel_num, 12u);
  EXPECT_EQ(stream.rtp_on, 0u);
  EXPECT_FALSE(stream.session);
  EXPECT_EQ(stream.recv_ts, 0u);
  EXPECT_EQ(stream.srtp_on, 0u) << "the contexts are not in use without a session";
  // Kept for a later start with the same keys, which must go on with their packet index.
  EXPECT_TRUE(stream.srtp.srtp_out.active());
  EXPECT_TRUE(stream.srtp.srtp_in.active());
  EXPECT_TRUE(port_is_free(local));
}

TEST_F(RtpSessionTest, ATimestampJumpRestartsTheStreamAndKeepsTheSendCounter) {
  const std::vector<uint8_t> voice(160, 0xFF);
  const struct {
    const char* name;
    uint32_t jump_ts;  // the first packet after the jump; the stream was at 100160
    bool jump_packet_played;
  } cases[] = {
      // Older by 10001 or more: that packet is dropped, the next one starts the new stream.
      {"backward", 50000, false},
      // A far end silent for more than 1.25 s: the library sees a jump forward.
      {"forward, after a silence", 100160 + 12000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer peer;
    AudioStream stream;
    const uint16_t local = free_port_pair();
    create(stream, local, "127.0.0.1", peer.rtp_port());
    RtpSession& s = *stream.session;
    s.set_library_send_seq(40);

    peer.send_rtp(local, {false, 0, 1, 100000, 7}, voice);
    ASSERT_TRUE(receive_next(s));
    // Older by less than the jump limit: dropped, nothing else happens.
    peer.send_rtp(local, {false, 0, 2, 95000, 7}, voice);
    peer.send_rtp(local, {false, 0, 3, 100160, 7}, voice);
    auto next = receive_next(s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->packet.header.seq, 3);

    peer.send_rtp(local, {false, 0, 4, c.jump_ts, 7}, voice);
    peer.send_rtp(local, {false, 0, 5, c.jump_ts + 160, 7}, voice);
    next = receive_next(s);
    ASSERT_TRUE(next) << "after the jump the stream goes on from the new timestamps";
    EXPECT_EQ(next->packet.header.seq, c.jump_packet_played ? 4 : 5);
    // Telephone events are numbered from this counter and reload the voice sequence from it: a
    // counter back at 0 would send our sequence numbers backwards and the far end would mute us.
    EXPECT_EQ(s.library_send_seq(), 40) << "the send counter goes on across the restart";
  }
}

// The library would derive the jump limit from the send payload type's clock, and a payload type
// the profile does not know has none: every reordered packet would then restart the stream and be
// played out of order. The limit is 10000 units of the 8000 Hz clock for every payload type.
TEST_F(RtpSessionTest, TheJumpLimitDoesNotDependOnThePayloadType) {
  const std::vector<uint8_t> voice(160, 0xFF);
  for (int payload : {0, 4, 18, 96, 3}) {
    SCOPED_TRACE("payload type " + std::to_string(payload));
    UdpPeer peer;
    AudioStream stream;
    const uint16_t local = free_port_pair();
    {
      test::CapturedStdout quiet;
      create(stream, local, "127.0.0.1", peer.rtp_port(), payload);
    }
    RtpSession& s = *stream.session;
    peer.send_rtp(local, {false, 0, 10, 100000, 7}, voice);
    ASSERT_TRUE(receive_next(s));
    peer.send_rtp(local, {false, 0, 9, 99840, 7}, voice);  // reordered: late by one packet
    peer.send_rtp(local, {false, 0, 11, 100160, 7}, voice);
    auto next = receive_next(s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->packet.header.seq, 11) << "the late packet is dropped";
    // 9999 units behind is still the same stream (dropped), 10001 behind a new one.
    peer.send_rtp(local, {false, 0, 12, 100160 - 9999, 7}, voice);
    peer.send_rtp(local, {false, 0, 13, 100320, 7}, voice);
    next = receive_next(s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->packet.header.seq, 13);
    peer.send_rtp(local, {false, 0, 14, 100320 - 10001, 7}, voice);
    peer.send_rtp(local, {false, 0, 15, 100320 - 10001 + 160, 7}, voice);
    next = receive_next(s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->packet.header.seq, 15) << "a jump back of 10001 starts a new stream";
  }
}

TEST_F(RtpSessionTest, ANewSenderWithNewerTimestampsIsFollowedAtOnce) {
  UdpPeer peer;
  AudioStream stream;
  const uint16_t local = free_port_pair();
  create(stream, local, "127.0.0.1", peer.rtp_port());
  RtpSession& s = *stream.session;
  const std::vector<uint8_t> voice(160, 0xFF);
  peer.send_rtp(local, {false, 0, 1, 100000, 7}, voice);
  ASSERT_TRUE(receive_next(s));
  // A second sender whose timestamps lie a little behind the first one's: dropped until they
  // pass it; the first newer packet puts it on probation, the next one in sequence is followed.
  for (uint16_t k = 0; k < 40; ++k) {
    peer.send_rtp(local, {false, 0, static_cast<uint16_t>(500 + k), 95000u + 160u * k, 8}, voice);
  }
  auto next = receive_next(s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->packet.header.ssrc, 8u);
  EXPECT_EQ(next->packet.header.ts, 95000u + 160u * 33) << "the second of its packets newer than the last played";
  next = receive_next(s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->packet.header.seq, 534);
}

TEST_F(RtpSessionTest, LoneDatagramsFromOtherSendersAreNeverPlayed) {
  UdpPeer peer;
  AudioStream stream;
  const uint16_t local = free_port_pair();
  create(stream, local, "127.0.0.1", peer.rtp_port());
  RtpSession& s = *stream.session;
  const std::vector<uint8_t> voice(160, 0xFF);
  peer.send_rtp(local, {false, 0, 1, 100000, 7}, voice);
  ASSERT_TRUE(receive_next(s));
  // Strays with newer or far-off timestamps, each from its own sender, between the call's packets:
  // none of them takes the stream, the call's own packets go on being played.
  const uint32_t stray_ts[] = {100160, 900000, 5000, 100320};
  for (uint16_t k = 0; k < 4; ++k) {
    peer.send_rtp(local, {false, 0, static_cast<uint16_t>(3000 + k), stray_ts[k], 50u + k}, voice);
    peer.send_rtp(local, {false, 0, static_cast<uint16_t>(2 + k), 100000u + 160u * (k + 1), 7}, voice);
    auto next = receive_next(s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->packet.header.ssrc, 7u);
    EXPECT_EQ(next->packet.header.seq, 2 + k);
  }
}

}  // namespace
}  // namespace voiced
