// Volume steps of command 13 and the digital gains taken from the gain model.
#include <gtest/gtest.h>

#include "audio/gain_commands.h"
#include "audio/routing.h"
#include "channel/channel.h"
#include "daemon_fixture.h"
#include "dsp/records.h"

namespace voiced {
namespace {

using test::DaemonFixture;

// A call on channel 1 with the handset as both input and output. After connecting, the constructor
// empties the driver's call log and zeroes ring_reset_fg, so that a test sees only what its own
// command did.
struct HandsetCall : DaemonFixture {
  HandsetCall() : call(channel(1)) {
    Set_connect_direct(d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
    driver.forget_calls();
    call.ring_reset_fg = 0;
  }
  // Refers to the entry in the shared gain model, so writing through it sets the start level and
  // reading it gives the result. The level belongs to the direction, not to the channel.
  int32_t& level() { return d.gain.global_gain.gain_level[DIRECT_HANDSET]; }
  handle_channel& call;
};

// Level 10 is the loudest: the gain tables end there (a level 11 would give no gain at all).
TEST(GainSteps, LevelsStopAt0And10) {
  struct Case {
    int32_t start, step, level;
    bool reprogrammed;
    int32_t analog_out, digital_out;  // codec block 96 and open block 72 when re-programmed
  };
  // Analog output is the base 5 plus 5 minus the level: level 6 gives 4, level 4 gives 6. Digital
  // output is 51 here and 53 at level 10. A step past an end is cut, so 1 - 7 ends at 0 and is
  // still programmed because the level moved.
  const Case cases[] = {
      {5, 1, 6, true, 4, 51},   {9, 1, 10, true, 0, 53},  {10, 1, 10, false, 0, 0},
      {0, -1, 0, false, 0, 0},  {5, -1, 4, true, 6, 51},
      {1, -7, 0, true, 10, 51}, {9, 0, 5, true, 0, 51},  // standby reset of the handset: base 5 - 10
  };
  for (const Case& c : cases) {
    HandsetCall f;
    f.level() = c.start;
    SCOPED_TRACE(testing::Message() << "level " << c.start << " step " << c.step);
    EXPECT_EQ(DspChange_Gain(f.d, 1, 2, c.step), 0);
    EXPECT_EQ(f.level(), c.level);
    EXPECT_EQ(f.call.ring_reset_fg, 1u) << "the downlink is emptied in every case";
    // The gain columns of such a row are fillers and are not compared.
    if (!c.reprogrammed) {
      EXPECT_TRUE(f.driver.calls().empty());
      continue;
    }
    auto& rec = f.driver.channel_record(0);
    EXPECT_EQ(rec.codec_block().i32<96>(), c.analog_out);
    EXPECT_EQ(rec.open_block().i32<72>(), c.digital_out);
    EXPECT_EQ(rec.codec_block().i32<100>(), 21) << "the input is programmed again as well";
    EXPECT_EQ(f.driver.count(dsp::SET_CHANNEL_CMD_E), 1u) << "echo cancellation set up again";
  }
}

TEST(GainSteps, KindsOtherThan2And3OnlyEmptyTheDownlink) {
  for (int32_t kind : {0, 1, 4, 5, -2}) {
    HandsetCall f;
    EXPECT_EQ(DspChange_Gain(f.d, 1, kind, 1), 0);
    EXPECT_EQ(f.level(), 5) << kind;
    EXPECT_TRUE(f.driver.calls().empty()) << kind;
    EXPECT_EQ(f.call.ring_reset_fg, 1u);
  }
  HandsetCall f;
  DspChange_Gain(f.d, 1, 3, 1);
  EXPECT_EQ(f.level(), 6) << "kind 3 acts like 2";
}

TEST(GainSteps, StepChangesTheLevelOfTheDirectionForEveryCall) {
  HandsetCall f;
  DspChange_Gain(f.d, 1, 2, -1);
  // The second call is connected after the step and sets no level itself; its analog output of 6
  // is 5 + (5 - 4).
  handle_channel& later = f.channel(2);
  Set_connect_direct(f.d, 2, DIRECT_HANDSET, DIRECT_HANDSET);
  EXPECT_EQ(f.d.gain.global_gain.gain_level[DIRECT_HANDSET], 4);
  EXPECT_EQ(f.driver.channel_record(0).codec_block().i32<96>(), 6) << "the next call on the handset is louder too";
  EXPECT_EQ(later.dsp_channel, 0);
}

TEST(GainSteps, WithoutOutputOnlyTheInputIsProgrammed) {
  DaemonFixture f;
  handle_channel& call = f.channel(1);
  // The third argument is the input and the fourth the output, so this call has no direction whose
  // level could change.
  Set_connect_direct(f.d, 1, DIRECT_HANDSET, DIR_none);
  f.driver.forget_calls();
  // This is a copy of the whole array, so a change to any direction's level would show.
  const auto levels = f.d.gain.global_gain.gain_level;
  EXPECT_EQ(DspChange_Gain(f.d, 1, 2, 1), 0);
  EXPECT_EQ(f.d.gain.global_gain.gain_level, levels);
  EXPECT_EQ(f.driver.write_codes(), (std::vector<uint32_t>{dsp::CODEC_CNFG_CMD_E, dsp::UPDATE_CHANNEL_CMD_E}))
      << "codec input and digital input gain; no output, no echo cancellation";
  EXPECT_EQ(call.ring_reset_fg, 1u);
}

TEST(GainSteps, RefusedOrIgnored) {
  DaemonFixture f;
  handle_channel& call = f.channel(1);
  EXPECT_EQ(DspChange_Gain(f.d, 7, 2, 1), -1) << "no such channel";
  EXPECT_EQ(DspChange_Gain(f.d, 1, 2, 1), -1) << "no DSP channel";
  // A closed port gives 0 like a success, but neither the level nor the downlink flag is touched.
  call.dsp_channel = 1;  // port 1 is not open
  EXPECT_EQ(DspChange_Gain(f.d, 1, 2, 1), 0);
  EXPECT_EQ(call.ring_reset_fg, 0u);
  EXPECT_TRUE(f.driver.calls().empty());
  EXPECT_EQ(f.d.gain.global_gain.gain_level[DIRECT_HANDSET], 5);
}

TEST(DigitalGains, ResultCodes) {
  DaemonFixture f;
  handle_channel& call = f.channel(1);
  EXPECT_EQ(Dsp_in_gain(f.d, nullptr), -1);
  EXPECT_EQ(Dsp_out_gain(f.d, nullptr), -1);
  EXPECT_EQ(Dsp_in_gain(f.d, &call), -2);
  EXPECT_EQ(Dsp_out_gain(f.d, &call), -2);
  // The channel now has a DSP channel but still no directions, which is what -3 reports.
  call.dsp_channel = 0;
  EXPECT_EQ(Dsp_in_gain(f.d, &call), -3);
  EXPECT_EQ(Dsp_out_gain(f.d, &call), -3);
  // DSP channel 2 has no digital gains: the driver refuses, the result is still 0.
  call.dsp_channel = 2;
  call.NET2DSP_direct = DIRECT_HANDSET;
  call.DSP2NET_direct = DIRECT_HANDSET_IN;
  EXPECT_EQ(Dsp_out_gain(f.d, &call), 0);
  EXPECT_EQ(Dsp_in_gain(f.d, &call), 0);
  EXPECT_TRUE(f.driver.calls().empty());
}

}  // namespace
}  // namespace voiced
