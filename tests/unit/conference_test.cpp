// Three-way conference: binding both calls, the master's route, join and part requests, and
// routing and gain changes applied to both members.
#include <gtest/gtest.h>

#include "audio/conference.h"
#include "audio/gain_commands.h"
#include "audio/routing.h"
#include "audio_path_checks.h"
#include "channel/channel.h"
#include "daemon_fixture.h"

namespace voiced {
namespace {

using test::ConferenceWrite;
using test::DaemonFixture;

// Runs two calls through the life of a three-way conference: start, routing and gain changes while
// joined, and the ways it ends. Dsp_Star_CONF gives both calls DSP channels 0 and 1, links them
// through conf_peer and marks the master with conf_fg 1 and the other with 2. The requests sent to
// the DSP are compared as rows of channel, other channel, join (1) or part (0), and two payload
// types. dsp.conf_state holds whether a mix is on, and starting or stopping depends on it. The
// fixture keeps calls 1 and 2 as a and b, and tests clear the driver's log after set-up.
class Conference : public ::testing::Test, public DaemonFixture {
 protected:
  Conference() : a(channel(1)), b(channel(2)) {}
  // Call 1 on the handset (DSP channel 0); call 2 not routed.
  void route_first() {
    Set_connect_direct(d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
    // Forgets the routing writes, so the checks that follow see only what the conference does.
    driver.forget_calls();
  }
  DspPort& port(int n) { return d.main_struct.dsp_port[static_cast<size_t>(n)]; }

  handle_channel& a;
  handle_channel& b;
};

TEST_F(Conference, SecondCallJoinsOnDspChannel1WithTheMastersRoute) {
  route_first();
  ASSERT_EQ(Dsp_Star_CONF(d, 1, 2), 0);

  EXPECT_EQ(a.dsp_channel, 0);
  EXPECT_EQ(b.dsp_channel, 1);
  EXPECT_EQ(port(1).owner, &b);
  EXPECT_EQ(port(1).state, 1);
  EXPECT_EQ(a.conf_fg, 1u) << "the routed call is the master";
  EXPECT_EQ(b.conf_fg, 2u);
  EXPECT_EQ(a.conf_peer, &b);
  EXPECT_EQ(b.conf_peer, &a);
  // Call 2 was never routed itself, so these values can only have been copied from the master.
  EXPECT_EQ(b.NET2DSP_direct, DIRECT_HANDSET);
  EXPECT_EQ(b.DSP2NET_direct, DIRECT_HANDSET_IN);
  EXPECT_EQ(b.NET2DSP_req, 1u);
  EXPECT_EQ(b.DSP2NET_req, 1u);
  EXPECT_EQ(port(1).in_user, port(0).in_user);
  EXPECT_EQ(port(1).out_user, port(0).out_user);
  EXPECT_EQ(test::conference_writes(driver), (std::vector<ConferenceWrite>{{1, 0, 1, 0, 0}}))
      << "join written to DSP channel 1 with 0 as the other channel";
  // A later stop writes its part request only while this is set.
  EXPECT_EQ(d.dsp.conf_state, 1u);
}

TEST_F(Conference, RoutedSecondCallIsTheMaster) {
  // Call 2 is routed first and so holds DSP channel 0. Although the start names call 1 first, call
  // 2 becomes master and call 1 takes channel 1 with the loudspeaker route.
  Set_connect_direct(d, 2, DIRECT_MIC, DIRECT_SPEAK);
  driver.forget_calls();
  Dsp_Star_CONF(d, 1, 2);
  EXPECT_EQ(a.dsp_channel, 1);
  EXPECT_EQ(b.conf_fg, 1u);
  EXPECT_EQ(a.conf_fg, 2u);
  EXPECT_EQ(a.NET2DSP_direct, DIRECT_SPEAK);
  EXPECT_EQ(port(1).out_user, 3);
  EXPECT_EQ(test::conference_writes(driver), (std::vector<ConferenceWrite>{{1, 0, 1, 0, 0}}));
}

TEST_F(Conference, NeitherRoutedTakesChannels0And1) {
  // Different types show the order inside the request: call 2 on the conference channel gives 18
  // first, then call 1 gives 8. With no routed call, the first one named becomes master.
  a.payload = a.payload_init = 8;
  b.payload = b.payload_init = 18;
  ASSERT_EQ(Dsp_Star_CONF(d, 1, 2), 0);
  EXPECT_EQ(a.dsp_channel, 0);
  EXPECT_EQ(b.dsp_channel, 1);
  EXPECT_EQ(a.conf_fg, 1u);
  EXPECT_EQ(b.conf_fg, 2u);
  EXPECT_EQ(test::conference_writes(driver), (std::vector<ConferenceWrite>{{1, 0, 1, 18, 8}}))
      << "payload types of the conference channel's call, then of the other";
}

TEST_F(Conference, BindingSwitchesACallBackToItsNegotiatedCodec) {
  route_first();
  // Call 2 runs type 18 but negotiated 0, as after a temporary change. Joining must bring payload,
  // port and DSP record back to 0.
  b.payload = 18;
  b.payload_init = 0;
  Dsp_Star_CONF(d, 1, 2);
  EXPECT_EQ(b.payload, 0u);
  EXPECT_EQ(port(1).payload, 0);
  EXPECT_EQ(driver.channel_record(1).activation_block().i32<64>(), 4);
  EXPECT_EQ(driver.count(dsp::UPDATE_CHANNEL_CMD_E), 1u);
}

TEST_F(Conference, AlreadyMixedIsPartedBeforeTheJoin) {
  route_first();
  // Pretends a mix is already on. The part request (0, 1, 0) has to come before the join (1, 0,
  // 1), so the order of the two rows matters.
  d.dsp.conf_state = 1;
  Dsp_Star_CONF(d, 1, 2);
  EXPECT_EQ(test::conference_writes(driver), (std::vector<ConferenceWrite>{{0, 1, 0, 0, 0}, {1, 0, 1, 0, 0}}));
}

TEST_F(Conference, RefusedStarts) {
  route_first();
  EXPECT_EQ(Dsp_Star_CONF(d, 1, 7), -1);
  EXPECT_EQ(Dsp_Star_CONF(d, 7, 2), -1);
  EXPECT_EQ(Dsp_Star_CONF(d, 1, 1), -1) << "a call cannot join itself";
  // A refused start has no side effects: nothing is written, and neither the flag nor the peer
  // link is set.
  EXPECT_TRUE(driver.writes().empty());
  EXPECT_EQ(a.conf_fg, 0u);
  EXPECT_EQ(a.conf_peer, nullptr);
}

TEST_F(Conference, StopPartsReleasesAndRoutesBothToNothing) {
  route_first();
  Dsp_Star_CONF(d, 1, 2);
  driver.forget_calls();
  EXPECT_EQ(Dsp_Stop_CONF(d, 1, 2), 0);
  // The part goes to channel 0 with 1 as the other, the reverse of the join. It has to be sent
  // while both calls still hold their DSP channels, because the release sets dsp_channel to -1.
  EXPECT_EQ(test::conference_writes(driver), (std::vector<ConferenceWrite>{{0, 1, 0, 0, 0}}));
  for (handle_channel* call : {&a, &b}) {
    EXPECT_EQ(call->dsp_channel, -1);
    EXPECT_EQ(call->NET2DSP_direct, -1);
    EXPECT_EQ(call->conf_fg, 0u);
    EXPECT_EQ(call->conf_peer, nullptr);
  }
  EXPECT_EQ(port(0).state, 0);
  EXPECT_EQ(port(1).state, 0);
  EXPECT_EQ(d.dsp.conf_state, 0u);
}

TEST_F(Conference, StopWithOneUnknownCallReleasesTheKnownOne) {
  route_first();
  d.dsp.conf_state = 1;  // some mix is on; the command still names only one call
  EXPECT_EQ(Dsp_Stop_CONF(d, 1, 99), 0);
  EXPECT_TRUE(test::conference_writes(driver).empty()) << "no part request without both calls";
  EXPECT_EQ(a.dsp_channel, -1);
  EXPECT_EQ(a.NET2DSP_direct, -1);
  EXPECT_EQ(port(0).state, 0);
}

TEST_F(Conference, ReleasingOneMemberPartsFromThePeersSide) {
  route_first();
  Dsp_Star_CONF(d, 1, 2);
  driver.forget_calls();
  EXPECT_EQ(Dsp_Stop_CONF(d, 1, 99), 0);
  // Here no pair is named, so the part comes from releasing call 1 and is written to the remaining
  // member's channel 1. A stop naming both calls writes it to channel 0 instead.
  EXPECT_EQ(test::conference_writes(driver), (std::vector<ConferenceWrite>{{1, 0, 0, 0, 0}}));
  EXPECT_EQ(a.dsp_channel, -1);
  // Only the released call loses its channel; the other keeps channel 1 and goes on as an ordinary
  // call.
  EXPECT_EQ(b.dsp_channel, 1);
  EXPECT_EQ(b.conf_fg, 0u) << "releasing the first call ends the conference for the second";
  EXPECT_EQ(b.conf_peer, nullptr);
}

TEST_F(Conference, StopWithoutMixWritesNoPart) {
  route_first();
  Dsp_Stop_CONF(d, 1, 2);
  EXPECT_TRUE(test::conference_writes(driver).empty());
  // The release does not depend on a mix: call 1 gives up its channel and port even though nothing
  // was parted.
  EXPECT_EQ(a.dsp_channel, -1);
  EXPECT_EQ(port(0).state, 0);
}

TEST_F(Conference, RoutingOneMemberRoutesBoth) {
  route_first();
  Dsp_Star_CONF(d, 1, 2);
  driver.forget_calls();
  // Cleared first, so that a reset made by the routing below would show up as a non-zero flag.
  b.ring_reset_fg = 0;
  // The route is changed through call 2, which is not the master, to show that the copy also runs
  // in that direction.
  ASSERT_EQ(Set_connect_direct(d, 2, DIRECT_MIC, DIRECT_SPEAK), 0);

  EXPECT_EQ(port(1).in_user, 2);
  EXPECT_EQ(port(1).out_user, 3);
  EXPECT_EQ(port(0).in_user, 2) << "copied to the peer's DSP channel";
  EXPECT_EQ(port(0).out_user, 3);
  EXPECT_EQ(a.NET2DSP_direct, DIRECT_SPEAK);
  EXPECT_EQ(a.DSP2NET_direct, DIRECT_MIC);
  EXPECT_EQ(a.NET2DSP_req, 2u);
  EXPECT_EQ(a.DSP2NET_req, 4u);
  EXPECT_EQ(b.dsp_channel, 1) << "members keep their DSP channels";
  EXPECT_EQ(a.dsp_channel, 0);
  EXPECT_EQ(b.ring_reset_fg, 0u) << "the downlink is not reset in a conference";
  EXPECT_EQ(driver.channel_record(1).codec_block().i32<80>(), 1) << "loudspeaker on DSP channel 1";
  EXPECT_EQ(d.dsp.aec_on[1], 1u);
  // The peer's port fields and directions follow the new route, but no codec configuration is
  // written to its channel 0.
  EXPECT_FALSE(test::first_write(driver, dsp::CODEC_CNFG_CMD_E, 0)) << "only the routed member's channel";
}

TEST_F(Conference, GainStepProgramsBothMembers) {
  route_first();
  Dsp_Star_CONF(d, 1, 2);
  driver.forget_calls();
  // The step names only call 1. Channel 1 belongs to call 2, so its record changing shows that the
  // gain reaches the peer as well.
  ASSERT_EQ(DspChange_Gain(d, 1, 2, 1), 0);
  EXPECT_EQ(d.gain.global_gain.gain_level[DIRECT_HANDSET], 6);
  auto& peer_rec = driver.channel_record(1);
  EXPECT_EQ(peer_rec.codec_block().i32<96>(), 4) << "the master's analog output gain at level 6";
  EXPECT_EQ(peer_rec.open_block().i32<72>(), 51);
  EXPECT_EQ(peer_rec.codec_block().i32<100>(), 21);
  EXPECT_EQ(driver.channel_record(0).codec_block().i32<96>(), 4);
}

}  // namespace
}  // namespace voiced
