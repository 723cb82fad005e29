// Command 17: starting a channel's RTP session, the re-target shortcut for the same local port,
// rebinding for a new one, and what the start resets in the channel.
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "captured_stdout.h"
#include "client/payloads.h"
#include "control/command_codes.h"
#include "control/dispatcher.h"
#include "rtp_call_fixture.h"

namespace voiced {
namespace {

using test::free_port_pair;
using test::UdpPeer;
using test::local_port_of;
using test::port_is_free;
using test::tos_of;

// Starts RTP sessions with DSPStartRTPSession, and once with whole messages through
// dial_client_cmd, then reads the result back from the channel, the session and the sockets. The
// sessions open real UDP sockets, so the ports are picked at run time and not fixed. Apart from
// the unknown-channel case, a call is routed first, because a start acts only on a channel that
// d.channels already holds. A first start and a start on another local port reset the channel's
// receive state and ring; a repeat on the same port leaves both alone.
class StartRtpTest : public test::RtpCallTest {};


TEST_F(StartRtpTest, StartsASessionAndResetsTheDownlink) {
  UdpPeer peer;
  handle_channel& ch = routed_call(3, 0);
  // The positions are equal but not zero, so the zeros checked later can only come from the start.
  ch.net2dsp_ring.read = ch.net2dsp_ring.write = 17;
  const uint16_t local = free_port_pair();
  const RTP_DATA cmd = rtp_command(3, local, peer.rtp_port(), 0, "127.0.0.1", 2, 3, 101);
  test::CapturedStdout out;
  DSPStartRTPSession(d, cmd);
  ASSERT_TRUE(ch.audio_stream.session);
  EXPECT_EQ(ch.audio_stream.rtp_on, 1u);
  EXPECT_EQ(ch.audio_stream.channel_num, 3u);
  EXPECT_EQ(ch.rtp_local_port, local);
  EXPECT_EQ(ch.rtp_recv_state, 1u);
  EXPECT_EQ(ch.net2dsp_ring.read, 0u);
  EXPECT_EQ(ch.net2dsp_ring.write, 0u);
  EXPECT_EQ(ch.jitter_depth, 8u);
  // Read back from the socket itself: the option holds 0x78, not the bare 3 given in the command.
  EXPECT_EQ(tos_of(ch.audio_stream.session->rtp_socket()), 0x78);
  EXPECT_NE(out.text().find("local_port  == " + std::to_string(local) + "\n"), std::string::npos) << out.text();
}

TEST_F(StartRtpTest, G7231ChannelsStartWithADepthOfFive) {
  // The channel's codec decides, not the command's payload word.
  const std::pair<uint32_t, uint32_t> cases[] = {{4, 0}, {0, 4}, {18, 18}};
  // Each case takes its own channel number, so no start meets a session left by the case before
  // it.
  uint32_t num = 1;
  for (auto [channel_payload, command_payload] : cases) {
    handle_channel& ch = routed_call(num, channel_payload);
    test::CapturedStdout out;
    DSPStartRTPSession(d, rtp_command(num, free_port_pair(), 4000, command_payload));
    // The first two cases mirror each other: channel 4 with command 0 must give 5, channel 0 with
    // command 4 must give 8. Code that read the command's payload would swap the two results.
    EXPECT_EQ(ch.jitter_depth, channel_payload == 4 ? 5u : 8u) << "channel payload " << channel_payload;
    ++num;
  }
}

TEST_F(StartRtpTest, AnUnknownChannelIsIgnored) {
  test::CapturedStdout out;
  DSPStartRTPSession(d, rtp_command(9, free_port_pair(), 4000, 0));
  // A start that goes ahead prints its local port, so empty output shows that this one gave up
  // before that point.
  EXPECT_EQ(out.text(), "");
  // The lookup must not create the channel it fails to find.
  EXPECT_TRUE(d.channels.empty());
}

TEST_F(StartRtpTest, SameLocalPortOnlyMovesTheFarEnd) {
  UdpPeer first, second;
  handle_channel& ch = routed_call(3, 0);
  const uint16_t local = free_port_pair();
  {
    test::CapturedStdout quiet;
    DSPStartRTPSession(d, rtp_command(3, local, first.rtp_port(), 0));
  }
  // Borrowed from the channel, which goes on owning the session; kept to compare the address after
  // the second start.
  RtpSession* session = ch.audio_stream.session.get();
  session->marker_done = 1;
  // State 2 and write position 5 differ from the 1 and 0 a full start leaves, so their survival
  // proves that the reset was skipped.
  ch.rtp_recv_state = 2;
  ch.net2dsp_ring.write = 5;
  ch.audio_stream.recv_ts = 300;

  test::CapturedStdout out;
  // Every setting differs from the first start (payload 8 for 0, then 4, 5 and 96), so any value
  // wrongly applied shows up below.
  DSPStartRTPSession(d, rtp_command(3, local, second.rtp_port(), 8, "127.0.0.1", 4, 5, 96));
  EXPECT_EQ(out.text(), "") << "a re-target prints nothing";
  EXPECT_EQ(ch.audio_stream.session.get(), session) << "the session is kept";
  EXPECT_EQ(session->rtp_remote.sin_port, htons(second.rtp_port()));
  EXPECT_EQ(session->rtcp_remote.sin_port, htons(second.rtcp_port()));
  // The one session flag among these checks that a re-target clears; it was set to 1 above.
  EXPECT_EQ(session->marker_done, 0);
  EXPECT_EQ(session->send_payload_type(), 0) << "the new payload type is not applied";
  EXPECT_EQ(session->pack_num, 2u);
  EXPECT_EQ(session->telephone_event_pt, 101);
  EXPECT_EQ(tos_of(session->rtp_socket()), 0);
  EXPECT_EQ(ch.rtp_recv_state, 2u);
  EXPECT_EQ(ch.net2dsp_ring.write, 5u);
  EXPECT_EQ(ch.audio_stream.recv_ts, 300u);
}

TEST_F(StartRtpTest, ANewLocalPortRebinds) {
  UdpPeer peer;
  handle_channel& ch = routed_call(3, 0);
  const uint16_t old_port = free_port_pair();
  test::CapturedStdout quiet;
  DSPStartRTPSession(d, rtp_command(3, old_port, peer.rtp_port(), 0));
  ch.rtp_recv_state = 2;
  ch.net2dsp_ring.read = ch.net2dsp_ring.write = 9;

  // Picked while the first session still holds its pair, so the new port cannot be the old one.
  const uint16_t new_port = free_port_pair();
  DSPStartRTPSession(d, rtp_command(3, new_port, peer.rtp_port(), 0));
  EXPECT_TRUE(port_is_free(old_port)) << "the old sockets are closed";
  // Asks the socket for its bound port; the channel's own record is checked separately on the next
  // line.
  EXPECT_EQ(local_port_of(ch.audio_stream.session->rtp_socket()), new_port);
  EXPECT_EQ(ch.rtp_local_port, new_port);
  EXPECT_EQ(ch.rtp_recv_state, 1u);
  EXPECT_EQ(ch.net2dsp_ring.write, 0u);
}

// Commands 15 (RTP send off) and 9 (free the channel) as the companions send them: the session's
// sockets are closed and both ports can be bound again at once.
TEST_F(StartRtpTest, Commands15And9ReleaseTheSessionsPorts) {
  // Both passes use channel 4, so each must leave it freed for the next.
  for (uint32_t release : {CMD_RTP_SEND_OFF, CMD_FREE}) {
    SCOPED_TRACE("command " + std::to_string(release));
    UdpPeer peer;
    const uint32_t num = 4;
    routed_call(num, 0);
    const uint16_t local = free_port_pair();
    client::RtpParams p;
    p.channel = num;
    p.local_port = local;
    p.remote_port = peer.rtp_port();
    p.payload_type = 0;
    p.remote_ip = "127.0.0.1";
    test::CapturedStdout quiet;
    // Wraps a payload as a client message. The length has to be taken before the payload is moved
    // into the message, since the moved-from vector no longer holds its bytes.
    auto command = [&](uint32_t cmd, std::vector<uint8_t> payload) {
      fifo_data msg;
      msg.head.CMD = cmd;
      msg.head.len = static_cast<int32_t>(payload.size());
      msg.data = std::move(payload);
      dial_client_cmd(d, msg, 2);
    };
    command(CMD_RTP, client::rtp_payload(p));
    // Looked up by number each time instead of keeping a reference, because command 9 removes the
    // channel.
    ASSERT_NE(d.channels.GetcontrolChannel(num), nullptr);
    ASSERT_EQ(d.channels.GetcontrolChannel(num)->audio_stream.rtp_on, 1u);
    // Shows that both ports really are taken now; without this the checks after the release would
    // also pass for a session that never bound.
    EXPECT_FALSE(port_is_free(local));
    EXPECT_FALSE(port_is_free(static_cast<uint16_t>(local + 1)));
    command(release, client::channel_payload(num));
    EXPECT_TRUE(port_is_free(local)) << "the RTP port is still bound";
    EXPECT_TRUE(port_is_free(static_cast<uint16_t>(local + 1))) << "the RTCP port is still bound";
    if (release == CMD_FREE) {
      EXPECT_EQ(d.channels.GetcontrolChannel(num), nullptr);
    } else {
      // Command 15 closes the session but leaves the channel, so it is freed here before the next
      // pass routes number 4 again.
      command(CMD_FREE, client::channel_payload(num));
    }
  }
}

}  // namespace
}  // namespace voiced
