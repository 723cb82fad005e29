// Playout decisions of the downlink: the per-pass frame budget, the adaptive target depth, the
// hold-off after a signalled loss and which distances signal a loss.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/dsp_port.h"
#include "channel/channel.h"
#include "rtp/playout.h"

namespace voiced {
namespace {

// A G.711 channel that has already played (the first-write allowance is used up).
void g711_playing(handle_channel& ch, uint32_t depth = 8) {
  // The routing tests show binding payload 0 or 8 setting the same two values: two frames per DSP
  // packet and a codec budget of two frames per pass.
  ch.dsp_pack_frames = 2;
  ch.playout_budget = 2;
  ch.playout_started = 1;
  ch.jitter_depth = depth;
}

// The helper marks the channel as started, so the flag goes back to 0 here. The allowance is spent
// by the first call whatever is waiting: with 0 frames pending it still returns 4, sets the flag
// and leaves the underrun count alone.
TEST(Playout, FirstWriteMayTakeFourFrames) {
  handle_channel ch;
  g711_playing(ch);
  ch.playout_started = 0;
  EXPECT_EQ(playout_budget(ch, 0), 4) << "even before anything waits";
  EXPECT_EQ(ch.playout_started, 1u);
  EXPECT_EQ(ch.underrun_count, 0u) << "the first pass counts nothing";
}

// The first four numbers are inputs to one pass. The frames the DSP just produced, the codec's
// budget and the target depth go into the channel, while pending, the number of frames waiting, is
// passed as an argument. The last field is the expected return value.
struct BudgetCase {
  std::string name;
  uint32_t dsp_frames_in, playout_budget, jitter_depth;
  uint16_t pending;
  int budget;
};

TEST(Playout, BudgetFollowsTheFramesTheDspProduced) {
  // With a target of 8 and two frames per DSP packet, 10 waiting frames still count as on target
  // and 11 are a surplus, so a pass that produced one frame is raised to 2 only at 11. With 3
  // produced and a codec budget of 2, even 30 waiting frames add nothing. One waiting frame cannot
  // fill a packet of two, so that case yields 0.
  const BudgetCase cases[] = {
      {"what the DSP produced", 2, 2, 8, 10, 2},
      {"nothing produced: the codec's budget", 0, 2, 8, 10, 2},
      {"G.723.1 codec budget", 0, 1, 5, 6, 1},
      {"one produced, surplus above target: one more", 1, 2, 8, 11, 2},
      {"one produced, at target: no more", 1, 2, 8, 10, 1},
      {"already at the codec budget: no more", 3, 2, 8, 30, 3},
      {"fewer than a DSP packet waiting: nothing", 2, 2, 8, 1, 0},
  };
  // A new channel per case keeps underrun and steady counts from leaking into the next one.
  for (const auto& c : cases) {
    handle_channel ch;
    g711_playing(ch, c.jitter_depth);
    ch.dsp_frames_in = c.dsp_frames_in;
    ch.playout_budget = c.playout_budget;
    EXPECT_EQ(playout_budget(ch, c.pending), c.budget) << c.name;
  }
}

TEST(Playout, LongUnderrunDeepensTheTargetBySixPerPassUpTo182) {
  handle_channel ch;
  g711_playing(ch);
  ch.rtp_recv_state = 1;
  std::vector<uint32_t> depth;
  // One waiting frame is less than a DSP packet of two, so each pass is an underrun. Passes 11 to
  // 39 add 6 each: 8 + 29 * 6 = 182, which is depth[38] because the vector counts from 0.
  for (int pass = 1; pass <= 40; ++pass) {
    EXPECT_EQ(playout_budget(ch, 1), 0);
    depth.push_back(ch.jitter_depth);
  }
  EXPECT_EQ(depth[9], 8u) << "10 underrun passes change nothing";
  EXPECT_EQ(depth[10], 14u) << "the 11th deepens";
  EXPECT_EQ(depth[11], 20u) << "and every further one of the run";
  EXPECT_EQ(depth[38], 182u);
  EXPECT_EQ(depth[39], 182u) << "from 180 on the depth stays";
  EXPECT_EQ(ch.rtp_recv_state, 2u);
  EXPECT_EQ(ch.underrun_count, 0u) << "the 11th pass past the ceiling only restarts the count";
  // Twenty more underruns take the restarted count past the threshold again, which shows that the
  // ceiling holds for later runs too.
  for (int pass = 0; pass < 20; ++pass) playout_budget(ch, 0);
  EXPECT_EQ(ch.jitter_depth, 182u);
}

TEST(Playout, ASteadyPassEndsTheUnderrunRun) {
  handle_channel ch;
  g711_playing(ch);
  // Ten underruns stop one short of the pass that deepens the target. Without the reset by the
  // steady pass, the first pass of the second ten would be the eleventh and the depth would become
  // 14.
  for (int pass = 0; pass < 10; ++pass) playout_budget(ch, 0);
  EXPECT_EQ(playout_budget(ch, 4), 2);
  EXPECT_EQ(ch.underrun_count, 0u);
  for (int pass = 0; pass < 10; ++pass) playout_budget(ch, 0);
  EXPECT_EQ(ch.jitter_depth, 8u);
}

// The last two fields describe the 601st pass alone; the 600 before it must each return 2.
struct DriftCase {
  std::string name;
  uint32_t depth;
  uint16_t pending;
  int last_budget;
  uint32_t depth_after;
};

TEST(Playout, EverySixHundredAndFirstSteadyPassCorrectsDrift) {
  // The surplus test again allows two frames over the target: 30 waiting against a target of 20 is
  // too many, 22 is not. The correction takes 2 off the depth, 20 to 18, but leaves a depth of 14
  // as it is.
  const DriftCase cases[] = {
      {"surplus: one frame more and a shallower target", 20, 30, 3, 18},
      {"surplus, target already shallow: one frame more only", 14, 30, 3, 14},
      {"no surplus: nothing", 20, 22, 2, 20},
  };
  for (const auto& c : cases) {
    handle_channel ch;
    g711_playing(ch, c.depth);
    // Two produced frames already meet the codec budget, so the ordinary surplus rule adds nothing
    // and a third frame can come only from the drift correction.
    ch.dsp_frames_in = 2;
    for (int pass = 1; pass < 601; ++pass) ASSERT_EQ(playout_budget(ch, c.pending), 2) << c.name << " pass " << pass;
    EXPECT_EQ(ch.steady_count, 600u);
    EXPECT_EQ(playout_budget(ch, c.pending), c.last_budget) << c.name;
    EXPECT_EQ(ch.steady_count, 0u) << c.name;
    EXPECT_EQ(ch.jitter_depth, c.depth_after) << c.name;
  }
}

struct GapCase {
  uint16_t gap;
  int budget;
  uint16_t gap_after;
  int budget_after;
};

TEST(Playout, GapHoldOffReducesAFreshMarkerThenCostsTwoFrames) {
  // A marker of 0xFF02 or 0xFF01 becomes 1 on the first pass that has a budget, and that pass
  // keeps its frames; with a budget of 0 the marker waits unchanged. A gap of 1 then takes two
  // frames from the next pass, so 2 becomes 0 and 3 becomes 1, and the gap clears.
  const GapCase cases[] = {
      {0, 2, 0, 2}, {0xFF02, 0, 0xFF02, 0}, {0xFF02, 2, 1, 2}, {0xFF01, 4, 1, 4}, {1, 2, 0, 0}, {1, 3, 0, 1},
  };
  for (const auto& c : cases) {
    DspPort port;
    port.net2dsp_gap = c.gap;
    EXPECT_EQ(gap_holdoff(port, c.budget), c.budget_after) << "gap " << c.gap << " budget " << c.budget;
    EXPECT_EQ(port.net2dsp_gap, c.gap_after) << "gap " << c.gap << " budget " << c.budget;
  }
}

TEST(Playout, OneOrTwoLostFramesAreSignalledMoreOrReorderedAreNot) {
  // Both bounds are exclusive: a loss is signalled above one step and below four. At step 80 that
  // means 81 to 319, and at step 240 the value 240 is normal while 960 is already too far. Zero
  // and negative distances, from repeated or late packets, signal nothing.
  const struct {
    int32_t distance;
    uint32_t step;
    bool loss;
  } cases[] = {
      {80, 80, false},   {81, 80, true},    {160, 80, true},   {240, 80, true},    {319, 80, true},
      {320, 80, false},  {400, 80, false},  {-160, 80, false}, {0, 80, false},     {240, 240, false},
      {480, 240, true},  {720, 240, true},  {960, 240, false}, {-240, 240, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(distance_signals_loss(c.distance, c.step), c.loss) << c.distance << " at step " << c.step;
  }
}

// The argument is the RTP payload type. Silence is 0xFF in mu-law (0) and 0xD5 in A-law (8); the
// other codecs tested here get zero bytes.
TEST(Playout, ShortFramesAreFilledWithTheCodecsSilence) {
  EXPECT_EQ(silence_byte(0), 0xFF);
  EXPECT_EQ(silence_byte(8), 0xD5);
  EXPECT_EQ(silence_byte(9), 0x00);
  EXPECT_EQ(silence_byte(18), 0x00);
  EXPECT_EQ(silence_byte(4), 0x00);
}

}  // namespace
}  // namespace voiced
