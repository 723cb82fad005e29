// The channel list: creation order, lookup, unlinking.
#include <gtest/gtest.h>

#include <vector>

#include "channel/channel_table.h"

namespace voiced {
namespace {

// Walks the table from index 0, so the vector shows list order and not number order.
std::vector<uint32_t> order(const ChannelTable& t) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < t.size(); ++i) out.push_back(t.at(i)->channel_num);
  return out;
}

TEST(ChannelTable, KeepsCreationOrderAndOneRecordPerNumber) {
  ChannelTable t;
  handle_channel* five = t.checkFreeChannel(5);
  t.checkFreeChannel(2);
  t.checkFreeChannel(9);
  // Marks the record with a value a new one would not have, so a second create that reset it would
  // be noticed below.
  five->tone_type = 3;
  EXPECT_EQ(t.checkFreeChannel(5), five) << "a second create returns the existing record";
  EXPECT_EQ(five->tone_type, 3u) << "and does not re-initialise it";
  EXPECT_EQ(order(t), (std::vector<uint32_t>{5, 2, 9}));
  EXPECT_EQ(t.GetcontrolChannel(2)->channel_num, 2u);
  EXPECT_EQ(t.GetcontrolChannel(4), nullptr);
}

TEST(ChannelTable, NewRecordHasNoDspChannelNoDirectionsAndPcmu) {
  ChannelTable t;
  handle_channel* c = t.checkFreeChannel(7);
  // -1 stands for none here, because 0 is a real DSP channel.
  EXPECT_EQ(c->dsp_channel, -1);
  EXPECT_EQ(c->DSP2NET_direct, -1);
  EXPECT_EQ(c->NET2DSP_direct, -1);
  EXPECT_EQ(c->payload, 0u);
  EXPECT_EQ(c->audio_stream.rtp_on, 0u);
  EXPECT_EQ(c->net2dsp_ring.write, 0u);
}

TEST(ChannelTable, UnlinkKeepsTheRestInOrder) {
  struct Case {
    uint32_t freed;
    std::vector<uint32_t> left;
  };
  // With 5, 2, 9 in the list, these remove the middle, the head and the tail.
  for (const Case& c : {Case{2, {5, 9}}, Case{5, {2, 9}}, Case{9, {5, 2}}}) {
    ChannelTable t;
    for (uint32_t n : {5u, 2u, 9u}) t.checkFreeChannel(n);
    // unlink hands the record back to the caller, so its number can still be read after it has
    // left the list.
    auto owned = t.unlink(t.GetcontrolChannel(c.freed));
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(owned->channel_num, c.freed);
    EXPECT_EQ(order(t), c.left);
  }
  ChannelTable t;
  t.checkFreeChannel(1);
  // Removing the only record must leave a list that reports itself empty.
  t.unlink(t.GetcontrolChannel(1));
  EXPECT_TRUE(t.empty());
}

TEST(ChannelTable, NetSendSwitch) {
  ChannelTable t;
  handle_channel* c = t.checkFreeChannel(3);
  // Any non-zero argument is expected to be stored as 1, so 7 does not end up in the flag.
  Switch_Net_Send_Flage(t, 3, 7);
  EXPECT_EQ(c->net_send_off_fg, 1u);
  Switch_Net_Send_Flage(t, 3, 0);
  EXPECT_EQ(c->net_send_off_fg, 0u);
  // The result is 0 for an unknown number, so a caller cannot use it to learn that the channel is
  // missing.
  EXPECT_EQ(Switch_Net_Send_Flage(t, 99, 1), 0) << "an unknown channel changes nothing";
}

}  // namespace
}  // namespace voiced
