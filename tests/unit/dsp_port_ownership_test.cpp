// Which call owns which DSP channel across routing, conferences and freeing: a call holds at most
// one DSP channel outside a conference, a channel taken from another call is released from it
// first, and a freed call leaves no DSP channel open behind it.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "audio/conference.h"
#include "audio/routing.h"
#include "audio_path_checks.h"
#include "channel/channel.h"
#include "channel/channel_release.h"
#include "daemon_fixture.h"
#include "dsp/dsp_channel.h"
#include "dsp/signals.h"

namespace voiced {
namespace {

using test::ConferenceWrite;
using test::DaemonFixture;

class DspPortOwnership : public ::testing::Test, public DaemonFixture {
 protected:
  // DSP channels the driver sees running: the last activation or close record of each decides.
  std::array<bool, 4> running_on_driver() const {
    std::array<bool, 4> running{};
    for (const test::DriverCall& c : driver.writes()) {
      if (c.channel < 0 || c.channel > 3) continue;
      if (c.code == dsp::ACTIVE_REGULAR_CHANNEL_CMD_E) running[static_cast<size_t>(c.channel)] = true;
      if (c.code == dsp::CLOSE_CHANNEL_CMD_E) running[static_cast<size_t>(c.channel)] = false;
    }
    return running;
  }
  // DSP channels whose descriptor the daemon holds open on the driver.
  std::array<bool, 4> held_descriptors() const {
    std::array<bool, 4> held{};
    for (size_t k = 0; k < 4; ++k) held[k] = d.dsp.dsp_fd[k] > 0 && driver.is_open(d.dsp.dsp_fd[k]);
    return held;
  }
  const DspPort& port(size_t n) const { return d.main_struct.dsp_port[n]; }
  void route(uint32_t n) { Set_connect_direct(d, n, DIRECT_HANDSET, DIRECT_HANDSET); }
};

TEST_F(DspPortOwnership, RoutingAFormerConferenceMemberMovesItAndFreeingItLeavesNothingOpen) {
  handle_channel& a = channel(1);
  handle_channel& b = channel(2);
  handle_channel& c = channel(3);
  route(1);
  ASSERT_EQ(Dsp_Star_CONF(d, 1, 2), 0);
  ASSERT_EQ(b.dsp_channel, 1);

  route(3);  // takes DSP channel 0 from A, which ends the conference
  EXPECT_EQ(a.dsp_channel, -1);
  EXPECT_EQ(c.dsp_channel, 0);

  route(2);  // B moves to DSP channel 0: the one it had is closed
  EXPECT_EQ(b.dsp_channel, 0);
  EXPECT_EQ(c.dsp_channel, -1);
  EXPECT_EQ(port(0).owner, &b);
  EXPECT_EQ(port(1).owner, nullptr);
  EXPECT_EQ(port(1).state, 0);
  EXPECT_EQ(running_on_driver(), (std::array<bool, 4>{true, false, false, false}));
  EXPECT_EQ(held_descriptors(), (std::array<bool, 4>{true, false, false, false}));
  EXPECT_EQ(b.DSP2NET_direct, DIRECT_HANDSET_IN) << "B keeps its capture on the new DSP channel";

  ASSERT_EQ(Free_Channel(d, 2), 0);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(port(k).owner, nullptr) << k;
    EXPECT_EQ(port(k).state, 0) << k;
  }
  EXPECT_EQ(running_on_driver(), (std::array<bool, 4>{}));
  EXPECT_EQ(held_descriptors(), (std::array<bool, 4>{}));
  EXPECT_EQ(driver.open_count(), 0u);

  // A later conference gives its second member a DSP channel of its own again.
  handle_channel& e = channel(5);
  channel(4);
  route(4);
  driver.forget_calls();
  ASSERT_EQ(Dsp_Star_CONF(d, 4, 5), 0);
  EXPECT_EQ(e.dsp_channel, 1);
  EXPECT_EQ(port(1).owner, &e);
  EXPECT_EQ(held_descriptors(), (std::array<bool, 4>{true, true, false, false}));
  EXPECT_EQ(test::conference_writes(driver), (std::vector<ConferenceWrite>{{1, 0, 1, 0, 0}}));
}

TEST_F(DspPortOwnership, ConferenceWhileAThirdCallOwnsChannel0TakesItFromThatCall) {
  handle_channel& a = channel(1);
  handle_channel& b = channel(2);
  handle_channel& c = channel(3);
  route(3);  // C owns DSP channel 0 with PCMU
  a.payload = a.payload_init = 18;  // the master runs G.729
  driver.forget_calls();

  ASSERT_EQ(Dsp_Star_CONF(d, 1, 2), 0);
  EXPECT_EQ(c.dsp_channel, -1) << "C lost DSP channel 0";
  EXPECT_EQ(c.DSP2NET_direct, -1) << "and sends nothing any more";
  EXPECT_EQ(a.dsp_channel, 0);
  EXPECT_EQ(b.dsp_channel, 1);
  EXPECT_EQ(port(0).owner, &a);
  EXPECT_EQ(port(0).payload, 18);
  EXPECT_EQ(driver.channel_record(0).activation_block().i32<64>(), 27) << "channel 0 runs the master's G.729";
  const auto closed = test::first_write(driver, dsp::CLOSE_CHANNEL_CMD_E, 0);
  const auto activated = test::first_write(driver, dsp::ACTIVE_REGULAR_CHANNEL_CMD_E, 0);
  ASSERT_TRUE(closed && activated);
  EXPECT_LT(*closed, *activated) << "C's channel is closed before it is opened for A";
  EXPECT_EQ(test::conference_writes(driver), (std::vector<ConferenceWrite>{{1, 0, 1, 0, 18}}));

  ASSERT_EQ(Dsp_Stop_CONF(d, 1, 2), 0);
  EXPECT_EQ(Get_Conf_Stat(d.dsp), 0u) << "the conference is parted";
  EXPECT_EQ(held_descriptors(), (std::array<bool, 4>{}));
  EXPECT_EQ(running_on_driver(), (std::array<bool, 4>{}));
}

TEST_F(DspPortOwnership, FreeingACallReleasesEveryDspChannelItOwns) {
  handle_channel& a = channel(1);
  route(1);
  // A second open port naming the call, which the call's own record does not point at.
  ASSERT_EQ(open_ac494(d.dsp, 2), 0);
  d.main_struct.dsp_port[2].owner = &a;
  d.main_struct.dsp_port[2].state = 1;
  ASSERT_EQ(held_descriptors(), (std::array<bool, 4>{true, false, true, false}));

  ASSERT_EQ(Free_Channel(d, 1), 0);
  EXPECT_EQ(held_descriptors(), (std::array<bool, 4>{}));
  EXPECT_EQ(running_on_driver(), (std::array<bool, 4>{}));
  EXPECT_EQ(port(2).state, 0);
}

}  // namespace
}  // namespace voiced
