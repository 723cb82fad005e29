// Stopping a channel (command 8), freeing it (command 9) and the RTP send switch (14, 15).
#include <gtest/gtest.h>

#include <vector>

#include "audio/conference.h"
#include "audio/routing.h"
#include "audio/tones.h"
#include "audio_path_checks.h"
#include "channel/channel.h"
#include "channel/channel_release.h"
#include "daemon_fixture.h"

namespace voiced {
namespace {

using test::DaemonFixture;

// Reads the list by position, so comparing the result with an expected vector checks both which
// records are left and their order.
std::vector<uint32_t> order(const Daemon& d) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < d.channels.size(); ++i) out.push_back(d.channels.at(i)->channel_num);
  return out;
}

TEST(FreeChannel, UnlinksFromTheList) {
  struct Case {
    std::vector<uint32_t> freed;
    std::vector<uint32_t> left;
  };
  // The list is built as 5, 2, 9, so the first three cases take out the middle, the head and the
  // tail. The last frees 2 first, then 5 as head of the remaining pair, then 9 as the only record.
  const Case cases[] = {
      {{2}, {5, 9}},
      {{5}, {2, 9}},
      {{9}, {5, 2}},
      {{2, 5, 9}, {}},
  };
  for (const Case& c : cases) {
    DaemonFixture f;
    for (uint32_t n : {5u, 2u, 9u}) f.channel(n);
    for (uint32_t n : c.freed) EXPECT_EQ(Free_Channel(f.d, n), 0);
    EXPECT_EQ(order(f.d), c.left);
  }
  // A number without a record gives -2 and leaves the list alone. StopChannel and MarkRtPSend
  // answer -1 in the same situation.
  DaemonFixture f;
  f.channel(5);
  EXPECT_EQ(Free_Channel(f.d, 6), -2);
  EXPECT_EQ(order(f.d), (std::vector<uint32_t>{5}));
}

TEST(FreeChannel, ReleasesTheDspChannelAndThePagingLink) {
  DaemonFixture f;
  handle_channel& call = f.channel(3);
  Set_connect_direct(f.d, 3, DIRECT_HANDSET, DIRECT_HANDSET);
  // The link is set by hand in both directions. The paging record is part of the daemon and
  // outlives the call, so a pointer left in it after the free would dangle.
  call.brocast_link = &f.d.brocast.brocast_chan;
  f.d.brocast.brocast_chan.brocast_link = &call;
  call.play_voc.PlayTimes = 1;
  call.play_voc.ItemList = std::make_unique<PLAYDATA>();
  call.play_voc.CurItem = call.play_voc.ItemList.get();
  // Drops what the routing above wrote, so the single close counted at the end can only come from
  // Free_Channel.
  f.driver.forget_calls();

  ASSERT_EQ(Free_Channel(f.d, 3), 0);
  EXPECT_TRUE(f.d.channels.empty());
  EXPECT_EQ(f.d.brocast.brocast_chan.brocast_link, nullptr);
  const DspPort& port = f.d.main_struct.dsp_port[0];
  EXPECT_EQ(port.owner, nullptr);
  EXPECT_EQ(port.state, 0);
  EXPECT_EQ(f.d.dsp.dsp_fd[0], 0);
  EXPECT_EQ(f.driver.count(dsp::CLOSE_CHANNEL_CMD_E), 1u);
}

// A newer paging channel took the receiver over while the older one still exists: freeing the
// older one must leave the receiver linked to the newer one.
TEST(FreeChannel, FreeingAnOlderPagingChannelKeepsTheCurrentLink) {
  DaemonFixture f;
  handle_channel& receiver = f.d.brocast.brocast_chan;
  handle_channel& older = f.channel(3);
  handle_channel& current = f.channel(4);
  // Each pass overwrites the receiver's one link, so both channels end up pointing at the receiver
  // while it points only at channel 4.
  for (handle_channel* ch : {&older, &current}) {
    ch->brocast_link = &receiver;
    receiver.brocast_link = ch;
  }
  ASSERT_EQ(Free_Channel(f.d, 3), 0);
  EXPECT_EQ(receiver.brocast_link, &current);
  ASSERT_EQ(Free_Channel(f.d, 4), 0);
  EXPECT_EQ(receiver.brocast_link, nullptr);
}

// DaemonFixture is a base class, so it is built before the members and channel() can be called in
// the initialiser list. The references point into the daemon's records: once a test frees channel
// 1 or 2, the matching reference must not be read, so each test looks only at the survivor.
class FreeConferenceMember : public ::testing::Test, public DaemonFixture {
 protected:
  FreeConferenceMember() : a(channel(1)), b(channel(2)) {
    // Only channel 1 is routed directly. The first direction becomes its DSP2NET_direct and the
    // second its NET2DSP_direct. The directions the first test expects on channel 2 therefore come
    // from joining the conference.
    Set_connect_direct(d, 1, DIRECT_MIC, DIRECT_SPEAK);
    Dsp_Star_CONF(d, 1, 2);  // 1 master on DSP channel 0, 2 on DSP channel 1
    driver.forget_calls();
  }
  handle_channel& a;
  handle_channel& b;
};

TEST_F(FreeConferenceMember, FreeingTheMasterMovesThePeerToDspChannel0) {
  ASSERT_EQ(Free_Channel(d, 1), 0);
  EXPECT_EQ(order(d), (std::vector<uint32_t>{2}));
  EXPECT_EQ(b.conf_fg, 0u);
  EXPECT_EQ(b.conf_peer, nullptr);
  EXPECT_EQ(b.dsp_channel, 0) << "re-routed on its own";
  EXPECT_EQ(d.main_struct.dsp_port[0].owner, &b);
  EXPECT_EQ(d.main_struct.dsp_port[1].owner, nullptr);
  EXPECT_EQ(d.main_struct.dsp_port[1].state, 0);
  EXPECT_EQ(b.NET2DSP_direct, DIRECT_SPEAK) << "with the directions it last had";
  EXPECT_EQ(b.DSP2NET_direct, DIRECT_MIC);
  // Exactly one request is allowed: written to DSP channel 1, naming 0 as the other side, with
  // mode 0 for parting and both payload types 0.
  EXPECT_EQ(test::conference_writes(driver), (std::vector<test::ConferenceWrite>{{1, 0, 0, 0, 0}}))
      << "the mix is parted";
}

TEST_F(FreeConferenceMember, FreeingTheOtherKeepsTheMasterOnDspChannel0) {
  ASSERT_EQ(Free_Channel(d, 2), 0);
  EXPECT_EQ(a.conf_fg, 0u);
  EXPECT_EQ(a.conf_peer, nullptr);
  EXPECT_EQ(a.dsp_channel, 0);
  EXPECT_EQ(d.main_struct.dsp_port[0].owner, &a);
  EXPECT_EQ(d.main_struct.dsp_port[1].state, 0);
  EXPECT_EQ(a.NET2DSP_direct, DIRECT_SPEAK);
  // The master keeps DSP channel 0, yet a close must still be written there. first_write returns
  // an optional, and position 0 counts as found, so this tests presence and not order.
  EXPECT_TRUE(test::first_write(driver, dsp::CLOSE_CHANNEL_CMD_E, 0)) << "DSP channel 0 re-opened for it";
}

TEST(StopChannel, WithoutDspChannelOnlyTheRecordChanges) {
  DaemonFixture f;
  handle_channel& call = f.channel(4);
  // The two payloads differ so that the return to payload_init is visible: 18 must become 8.
  call.payload = 18;
  call.payload_init = 8;
  DspPlay_Tone(f.d, {4, 2, 0, 10, 0});
  call.dtmf_queue = {'1', '\0'};
  call.dtmf_timer = 1;
  call.play_voc.PlayTimes = 2;
  call.play_voc.ItemList = std::make_unique<PLAYDATA>();
  call.play_voc.CurItem = call.play_voc.ItemList.get();

  EXPECT_EQ(StopChannel(f.d, 4), 0);
  // The channel was never routed and the recorded calls were not cleared, so this also shows that
  // starting the tone above wrote nothing to the driver.
  EXPECT_TRUE(f.driver.calls().empty());
  EXPECT_EQ(call.payload, 8u);
  EXPECT_EQ(call.tone_type, 0u);
  EXPECT_EQ(call.tone_timer, 0);
  // A terminator in the first position is what makes the queue empty; the bytes behind it do not
  // matter.
  EXPECT_EQ(call.dtmf_queue[0], '\0');
  EXPECT_EQ(call.dtmf_timer, 0);
  EXPECT_EQ(call.play_voc.PlayTimes, 0);
  EXPECT_EQ(StopChannel(f.d, 5), -1);
}

TEST(StopChannel, PutsTheDspChannelBackOnTheNegotiatedCodec) {
  DaemonFixture f;
  handle_channel& call = f.channel(4);
  Set_connect_direct(f.d, 4, DIRECT_HANDSET, DIRECT_HANDSET);
  // Set after the routing on purpose. Set earlier, the DSP channel could already have been opened
  // with 18 and there would be no difference for StopChannel to correct.
  call.payload_init = 18;  // negotiated; the DSP channel still runs PCMU
  f.driver.forget_calls();
  EXPECT_EQ(StopChannel(f.d, 4), 0);
  // The codec is kept in the channel record, in the port entry and in the block the driver
  // received. All three must change together.
  EXPECT_EQ(call.payload, 18u);
  EXPECT_EQ(f.d.main_struct.dsp_port[0].payload, 18);
  EXPECT_EQ(f.driver.channel_record(0).activation_block().i32<64>(), 27);
  EXPECT_EQ(f.driver.count(dsp::UPDATE_CHANNEL_CMD_E), 1u);
  // Unlike Free_Channel, stopping keeps both the DSP channel and the record.
  EXPECT_EQ(call.dsp_channel, 0);
  EXPECT_EQ(f.d.channels.size(), 1u);
}

TEST(MarkRtPSend, OnlyTheSwitchAndFor15TheSession) {
  struct Case {
    int on;
    uint32_t send_fg;
    uint32_t rtp_on;  // after the command; 0 = the session was ended
  };
  for (const Case& c : {Case{1, 1, 1}, Case{0, 0, 0}}) {
    DaemonFixture f;
    handle_channel& call = f.channel(6);
    Set_connect_direct(f.d, 6, DIRECT_HANDSET, DIRECT_HANDSET);
    // Starts from the opposite value, so a command that did nothing would fail: 0 before switching
    // on, 1 before switching off.
    call.rtp_send_fg = 1 - c.send_fg;
    call.audio_stream.rtp_on = 1;
    f.driver.forget_calls();
    EXPECT_EQ(MarkRtPSend(f.d, 6, c.on), 0);
    EXPECT_EQ(call.rtp_send_fg, c.send_fg);
    EXPECT_EQ(call.audio_stream.rtp_on, c.rtp_on);
    EXPECT_EQ(call.dsp_channel, 0) << "the DSP channel stays";
    EXPECT_EQ(f.d.channels.size(), 1u) << "the record stays";
    EXPECT_TRUE(f.driver.calls().empty());
  }
  // A new daemon without channel 6: both switch positions must report the unknown number.
  DaemonFixture f;
  EXPECT_EQ(MarkRtPSend(f.d, 6, 1), -1);
  EXPECT_EQ(MarkRtPSend(f.d, 6, 0), -1);
}

}  // namespace
}  // namespace voiced
