// The gain model: start and standby values, the four getters with their fallbacks and limits,
// the table print and the handset kind from the platform environment file.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

#include "channel/channel.h"
#include "config/gain_model.h"
#include "config/voice_settings.h"
#include "config_temp_dir.h"

namespace voiced {
namespace {

using Table = std::array<int32_t, 9>;

// Holds the settings, the model computed from them and a bare channel. The getters find a gain
// through the channel's two directions, so no daemon or driver is needed. Tests that change a
// setting or the handset kind call init() again, because the gain tables are computed there and
// not when a getter runs.
class GainModelTest : public ::testing::Test {
 protected:
  // The settings must be filled first, since the start gains are derived from them.
  void SetUp() override {
    InitVOICE_Global_data(voice_);
    init();
  }
  // The diagnostics go to standard output; the tests that read them capture it themselves.
  void init() {
    // Google Test allows one capture of standard output at a time, so init() and quiet() must not
    // be called while a test holds its own capture.
    testing::internal::CaptureStdout();
    Init_global_gain(gain_, voice_);
    testing::internal::GetCapturedStdout();
  }
  // Sets both directions at once: the output getters go by the first, the input getters by the
  // second. Tests pass -1 for the side they don't use.
  handle_channel& route(int32_t out, int32_t in) {
    channel_.NET2DSP_direct = out;
    channel_.DSP2NET_direct = in;
    return channel_;
  }
  // Calls one of the four getters on the current route and drops its diagnostics, leaving the
  // value alone to compare.
  template <typename Getter>
  int quiet(Getter getter) {
    testing::internal::CaptureStdout();
    int value = getter(gain_, &channel_);
    testing::internal::GetCapturedStdout();
    return value;
  }

  voice_data_t voice_;
  GainModel gain_;
  handle_channel channel_;
};

TEST_F(GainModelTest, StartValuesAtDefaultSettings) {
  // The tables are indexed by direction: 1 handset, 2 loudspeaker, 3 headset, 4 microphone, 5
  // line, 6 L_SPEAK, 7 handset input, 8 DIRECT_NULL. Entry 0 belongs to no direction and stays 0
  // even in the level table.
  EXPECT_EQ(gain_.global_gain.ana_gain_val, (Table{0, 5, 7, 10, 27, 24, 15, 21, 0}));
  EXPECT_EQ(gain_.global_gain.dig_gain_val, (Table{0, 51, 39, 47, 33, 26, 46, 26, 0}));
  EXPECT_EQ(gain_.global_gain.gain_level, (Table{0, 5, 5, 5, 5, 5, 5, 5, 5}));

  // Kind 0 is the old handset. It starts with a higher analog and a lower digital output value
  // than the new one, and takes effect only when the tables are computed again.
  gain_.handset_type_new = 0;
  init();
  EXPECT_EQ(gain_.global_gain.ana_gain_val[DIRECT_HANDSET], 10);
  EXPECT_EQ(gain_.global_gain.dig_gain_val[DIRECT_HANDSET], 41);
}

TEST_F(GainModelTest, StartValuesFollowTheSettings) {
  // Each setting gets a different number, so a value taken from the wrong setting shows up in the
  // tables.
  voice_.handset_out_gain = 1;
  voice_.handset_analog_in_gain = 2;
  voice_.handset_in_gain = 3;
  voice_.speak_out_gain = 4;
  voice_.mic_analog_in_gain = 5;
  voice_.mic_in_gain = 6;
  voice_.headset_out_gain = 7;
  voice_.headset_analog_in_gain = 8;
  voice_.headset_in_gain = 9;
  gain_.global_gain.gain_level[0] = 3;  // cleared by the recomputation
  init();
  // The analog output values 5, 7, 10 and 15 are the same as at default settings: at start the
  // output settings move only the digital values. The microphone's analog value is 17 plus its
  // setting, here 17 + 5 = 22.
  EXPECT_EQ(gain_.global_gain.ana_gain_val, (Table{0, 5, 7, 10, 22, 22, 15, 13, 0}));
  EXPECT_EQ(gain_.global_gain.dig_gain_val, (Table{0, 42, 33, 44, 29, 25, 40, 19, 0}));
  EXPECT_EQ(gain_.global_gain.gain_level[0], 0);

  voice_.mic_analog_in_gain = 20;  // 37 before the final limit step
  init();
  // The limit is applied to the stored table value itself, not just to what a getter returns.
  EXPECT_EQ(gain_.global_gain.ana_gain_val[DIRECT_MIC], 30);
}

TEST_F(GainModelTest, GettersAtTheStandbyLevel) {
  // At level 5 the level adds nothing, so the getters return the table values unchanged. The
  // headset has one table entry for both directions, which is why its input row below repeats 10
  // and 47.
  struct Out {
    int32_t direction;
    int analog, digital;
  } outputs[] = {
      {DIRECT_HANDSET, 5, 51}, {DIRECT_SPEAK, 7, 39}, {DIRECT_HEADSET, 10, 47}, {DIRECT_L_SPEAK, 15, 46},
      // Anything else gets the loudspeaker's values.
      {DIRECT_MIC, 7, 39},     {-1, 7, 39},           {DIR_none, 7, 39},        {1000, 7, 39},
  };
  for (const Out& c : outputs) {
    route(c.direction, -1);
    EXPECT_EQ(quiet(global_gain_get_analog_out_gain), c.analog) << c.direction;
    EXPECT_EQ(quiet(global_gain_get_digital_out_gain), c.digital) << c.direction;
  }

  struct In {
    int32_t direction;
    int analog, digital;
  } inputs[] = {
      {DIRECT_HEADSET, 10, 47}, {DIRECT_MIC, 27, 33}, {DIRECT_LINE, 24, 26}, {DIRECT_HANDSET_IN, 21, 26},
      {DIRECT_NULL, 0, 0},
      // Anything else: the hands-free microphone's analog gain and no digital gain.
      {DIRECT_HANDSET, 27, 0},  {-1, 27, 0},          {DIR_none, 27, 0},
  };
  for (const In& c : inputs) {
    route(-1, c.direction);
    EXPECT_EQ(quiet(global_gain_get_analog_in_gain), c.analog) << c.direction;
    EXPECT_EQ(quiet(global_gain_get_digital_in_gain), c.digital) << c.direction;
  }
}

// The level shifts the analog output by 5 minus the level, so handset base 5 gives 10 at level 0
// and 0 at level 10. The digital output moves only at level 10, by 2. A level outside 0 to 10
// gives 0 for both, not the nearest valid level's gain.
TEST_F(GainModelTest, OutputGainsFollowTheLevelWithinLimits) {
  struct Case {
    int32_t level;
    int analog, digital;
  } cases[] = {
      {0, 10, 51}, {4, 6, 51}, {5, 5, 51}, {9, 1, 51}, {10, 0, 53},
      {11, 0, 0},  // beyond the offset tables
      {-1, 0, 0},
  };
  route(DIRECT_HANDSET, DIRECT_HANDSET_IN);
  for (const Case& c : cases) {
    gain_.global_gain.gain_level[DIRECT_HANDSET] = c.level;
    EXPECT_EQ(quiet(global_gain_get_analog_out_gain), c.analog) << c.level;
    EXPECT_EQ(quiet(global_gain_get_digital_out_gain), c.digital) << c.level;
  }

  gain_.global_gain.gain_level[DIRECT_HANDSET_IN] = 0;  // input gains ignore the level
  EXPECT_EQ(quiet(global_gain_get_analog_in_gain), 21);

  // Both values are above their limits and the loudspeaker is still at level 5, so the results
  // show the getters' own upper limits of 30 and 63.
  gain_.global_gain.ana_gain_val[DIRECT_SPEAK] = 40;
  gain_.global_gain.dig_gain_val[DIRECT_SPEAK] = 70;
  route(DIRECT_SPEAK, -1);
  EXPECT_EQ(quiet(global_gain_get_analog_out_gain), 30);
  EXPECT_EQ(quiet(global_gain_get_digital_out_gain), 63);
}

// The settings file accepts any 32-bit number. Settings at either end of that range give the
// limit their sign points to, at start and after a standby reset, never a wrapped value.
TEST_F(GainModelTest, ExtremeSettingsGiveTheLimitsTheyPointTo) {
  using Four = std::array<int, 4>;
  struct Case {
    int32_t setting;
    bool standby_reset;
    bool old_handset;
    Four analog_out, digital_out;  // directions 1, 2, 3, 6 at level 0
    Four analog_in, digital_in;    // directions 3, 4, 5, 7
  };
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  // At start the output settings act on the digital values, so these hit 0 or 63 while analog
  // stays at base plus 5, as in 5 + 5 = 10. After a standby reset the roles change: digital
  // outputs are fixed and the analog ones of directions 1 to 3 run against the setting, the
  // largest giving 0 and the smallest 30. Direction 6 then ignores the setting. For the inputs
  // other than the headset, the reset leaves only the digital gain dependent on it.
  const Case cases[] = {
      {kMax, false, false, {10, 12, 15, 20}, {63, 63, 63, 63}, {10, 30, 30, 30}, {63, 63, 63, 63}},
      {kMin, false, false, {10, 12, 15, 20}, {0, 0, 0, 0}, {10, 0, 0, 0}, {0, 0, 0, 0}},
      {kMin, false, true, {15, 12, 15, 20}, {0, 0, 0, 0}, {10, 0, 0, 0}, {0, 0, 0, 0}},
      {kMax, true, false, {0, 0, 0, 20}, {51, 39, 47, 46}, {0, 27, 24, 21}, {47, 63, 63, 63}},
      {kMin, true, false, {30, 30, 30, 20}, {51, 39, 47, 46}, {30, 27, 24, 21}, {47, 0, 0, 0}},
      {kMin, true, true, {30, 30, 30, 20}, {41, 39, 47, 46}, {30, 27, 24, 21}, {47, 0, 0, 0}},
  };
  const Four outputs = {DIRECT_HANDSET, DIRECT_SPEAK, DIRECT_HEADSET, DIRECT_L_SPEAK};
  const Four inputs = {DIRECT_HEADSET, DIRECT_MIC, DIRECT_LINE, DIRECT_HANDSET_IN};
  for (const Case& c : cases) {
    // All nine settings take the same extreme value, so every sum or difference in the model meets
    // it.
    for (int32_t* setting : {&voice_.handset_in_gain, &voice_.handset_out_gain, &voice_.handset_analog_in_gain,
                             &voice_.speak_out_gain, &voice_.mic_in_gain, &voice_.headset_in_gain,
                             &voice_.headset_analog_in_gain, &voice_.headset_out_gain, &voice_.mic_analog_in_gain}) {
      *setting = c.setting;
    }
    gain_.handset_type_new = c.old_handset ? 0 : 1;
    init();
    if (c.standby_reset) {
      // Covers directions 1 to 7, the ones that have a standby value of their own.
      for (int dir = DIRECT_HANDSET; dir <= DIRECT_HANDSET_IN; ++dir) InitVoiceStandyLevel(gain_, voice_, dir);
    }
    // Must come after the reset, which puts the levels back to 5. Level 0 adds 5 to the analog
    // outputs, so the getter's own addition is tested at the extremes too.
    gain_.global_gain.gain_level.fill(0);
    SCOPED_TRACE(testing::Message() << "setting " << c.setting << (c.standby_reset ? " after standby reset" : "")
                                    << (c.old_handset ? " old handset" : ""));
    Four analog_out{}, digital_out{}, analog_in{}, digital_in{};
    for (size_t i = 0; i < 4; ++i) {
      // One route serves all four getters, because outputs and inputs read different fields of the
      // channel.
      route(outputs[i], inputs[i]);
      analog_out[i] = quiet(global_gain_get_analog_out_gain);
      digital_out[i] = quiet(global_gain_get_digital_out_gain);
      analog_in[i] = quiet(global_gain_get_analog_in_gain);
      digital_in[i] = quiet(global_gain_get_digital_in_gain);
    }
    EXPECT_EQ(analog_out, c.analog_out);
    EXPECT_EQ(digital_out, c.digital_out);
    EXPECT_EQ(analog_in, c.analog_in);
    EXPECT_EQ(digital_in, c.digital_in);
  }
}

TEST_F(GainModelTest, StandbyResetOfOneDirection) {
  // The reset doesn't simply restore the start values. The handset's analog base drops from 5 to
  // -5 and the loudspeaker's from 7 to -3, while the digital inputs rise by 10, the microphone
  // from 33 to 43. The table may hold negative values; only the getters limit them.
  struct Case {
    int direction;
    bool old_handset;
    int32_t analog, digital;
  } cases[] = {
      {DIRECT_HANDSET, false, -5, 51}, {DIRECT_HANDSET, true, 0, 41}, {DIRECT_SPEAK, false, -3, 39},
      {DIRECT_HEADSET, false, 14, 47}, {DIRECT_MIC, false, 27, 43},   {DIRECT_LINE, false, 24, 36},
      {DIRECT_L_SPEAK, false, 15, 46}, {DIRECT_HANDSET_IN, false, 21, 36},
  };
  for (const Case& c : cases) {
    gain_.handset_type_new = c.old_handset ? 0 : 1;
    // Recomputes the tables for this handset kind and removes what the previous case's reset left.
    init();
    // Any level other than 5 will do; it shows that the reset restores the level as well as the
    // gains.
    gain_.global_gain.gain_level[c.direction] = 9;
    InitVoiceStandyLevel(gain_, voice_, c.direction);
    EXPECT_EQ(gain_.global_gain.ana_gain_val[c.direction], c.analog) << c.direction;
    EXPECT_EQ(gain_.global_gain.dig_gain_val[c.direction], c.digital) << c.direction;
    EXPECT_EQ(gain_.global_gain.gain_level[c.direction], 5) << c.direction;
  }

  // The reset handset base of -5 gives an analog output of 0 where the start value gave 5.
  gain_.handset_type_new = 1;
  init();
  InitVoiceStandyLevel(gain_, voice_, DIRECT_HANDSET);
  route(DIRECT_HANDSET, -1);
  EXPECT_EQ(quiet(global_gain_get_analog_out_gain), 0);
}

TEST_F(GainModelTest, OtherCodesOnlyApplyTheMicrophoneLimit) {
  // A value above 30 makes the limit visible, and the level of 8 would reveal a reset of the
  // handset.
  gain_.global_gain.ana_gain_val[DIRECT_MIC] = 40;
  gain_.global_gain.gain_level[DIRECT_HANDSET] = 8;
  const global_gain_t before = gain_.global_gain;
  for (int code : {0, 8, 9, -1}) {
    // The previous round already cut the microphone to 30, so without restoring the copy only the
    // first code would test the limit.
    gain_.global_gain = before;
    InitVoiceStandyLevel(gain_, voice_, code);
    global_gain_t expected = before;
    expected.ana_gain_val[DIRECT_MIC] = 30;
    EXPECT_EQ(gain_.global_gain.ana_gain_val, expected.ana_gain_val) << code;
    EXPECT_EQ(gain_.global_gain.dig_gain_val, expected.dig_gain_val) << code;
    EXPECT_EQ(gain_.global_gain.gain_level, expected.gain_level) << code;
  }
}

// The null check comes before any direction is read. The result -1 can't be mistaken for a gain,
// since gains are limited to 0 and above.
TEST_F(GainModelTest, NullChannelGivesMinusOneAndItsMessage) {
  using Getter = int (*)(const GainModel&, const handle_channel*);
  struct Case {
    Getter getter;
    const char* message;
  } cases[] = {
      {global_gain_get_analog_out_gain, "global_gain_get_analog_out_gain error 0x01 [handle_channel NULL]\n"},
      {global_gain_get_digital_out_gain, "global_gain_get_digital_out_gain error 0x01 [handle_channel NULL]\n"},
      {global_gain_get_analog_in_gain, "global_gain_get_analog_in_gain error 0x01 [handle_channel NULL]\n"},
      {global_gain_get_digital_in_gain, "global_gain_get_digital_in_gain error 0x01 [handle_channel NULL]\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.getter(gain_, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
  }
}

// The getters differ in what they print. Digital output reports the direction and the result,
// analog input only the result, and both add an error line before falling back. Analog input
// prints nothing for DIRECT_NULL, and the other two stay silent even for an unknown direction.
TEST_F(GainModelTest, GetterDiagnostics) {
  struct Case {
    int (*getter)(const GainModel&, const handle_channel*);
    int32_t out, in;
    const char* printed;
  } cases[] = {
      {global_gain_get_digital_out_gain, DIRECT_HEADSET, -1,
       "direction = 3\nglobal_gain_get_digital_out_gain 5664 src_gain = 47\n"},
      {global_gain_get_digital_out_gain, -1, -1,
       "direction = -1\nglobal_gain_get_digital_out_gain error 0x02 [NET2DSP_direct = -1]\n"
       "global_gain_get_digital_out_gain 5664 src_gain = 39\n"},
      {global_gain_get_analog_in_gain, -1, DIRECT_LINE, "ret_gain = 24\n"},
      {global_gain_get_analog_in_gain, -1, DIRECT_HANDSET,
       "global_gain_get_analog_in_gain error 0x02 [DSP2NET_direct = 1]\nret_gain = 27\n"},
      {global_gain_get_analog_in_gain, -1, DIRECT_NULL, ""},
      {global_gain_get_analog_out_gain, 42, -1, ""},
      {global_gain_get_digital_in_gain, -1, 42, ""},
  };
  for (const Case& c : cases) {
    route(c.out, c.in);
    testing::internal::CaptureStdout();
    c.getter(gain_, &channel_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  }
}

TEST_F(GainModelTest, InitPrintsTheTableBetweenHeadsetLines) {
  testing::internal::CaptureStdout();
  Init_global_gain(gain_, voice_);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string headset = "global_gain.dig_gain_val[DIRECT_HEADSET] = 47\n";
  const std::string table =
      "===================[ TK51R ]========================================\n"
      "GAIN LEVEL [0~11]\n"
      "Gain_LEVEL = 5 , DIG_IN/OUT  = 51, ANA_IN/OUT  = 05 >>>>DIR_[DIRECT_HANDSET]\n"
      "Gain_LEVEL = 5 , DIG_IN/OUT  = 39, ANA_IN/OUT  = 07 >>>>DIR_[DIRECT_SPEAK]\n"
      "Gain_LEVEL = 5 , DIG_IN/OUT  = 47, ANA_IN/OUT  = 10 >>>>DIR_[DIRECT_HEADSET]\n"
      "Gain_LEVEL = 5 , DIG_IN/OUT  = 33, ANA_IN/OUT  = 27 >>>>DIR_[DIRECT_MIC]\n"
      "Gain_LEVEL = 5 , DIG_IN/OUT  = 26, ANA_IN/OUT  = 24 >>>>DIR_[DIRECT_LINE]\n"
      "Gain_LEVEL = 5 , DIG_IN/OUT  = 46, ANA_IN/OUT  = 15 >>>>DIR_[DIRECT_L_SPEAK]\n"
      "Gain_LEVEL = 5 , DIG_IN/OUT  = 26, ANA_IN/OUT  = 21 >>>>DIR_[DIRECT_HANDSET_IN]\n"
      "Gain_LEVEL = 5 , DIG_IN/OUT  = 00, ANA_IN/OUT  = 00 >>>>DIR_[DIRECT_NULL]\n"
      "================================================================== end\n";
  // The sizes are unsigned, so with shorter output the subtraction below would wrap around and
  // substr would throw. Only the end of the output is compared; anything printed earlier is left
  // open.
  ASSERT_GE(out.size(), headset.size() * 2 + table.size());
  EXPECT_EQ(out.substr(out.size() - headset.size() * 2 - table.size()), headset + table + headset);
}

class HandsetEnvTest : public ::testing::Test {
 protected:
  test::ConfigTempDir dir_;
};

// The name is matched as the start of a line and the first match wins. Separators before the
// value, such as a tab, an equals sign, spaces or an opening quote, are skipped, but the closing
// quote and the line end stay in the value. A name with nothing after it counts as not found.
TEST_F(HandsetEnvTest, EnvironmentValues) {
  ASSERT_TRUE(dir_.ok());
  struct Case {
    const char* content;
    const char* name;
    bool found;
    std::string value;
  } cases[] = {
      {"HANDSET_TYPE\told\n", "HANDSET_TYPE", true, "old\n"},
      {"BOOTCFG=x\nHANDSET_TYPE= \"new\"\nHANDSET_TYPE=old\n", "HANDSET_TYPE", true, "new\"\n"},
      {"HANDSET_TYPE_EXT=old\n", "HANDSET_TYPE", true, "EXT=old\n"},  // a longer name matches too
      {"HANDSET_TYPE\n", "HANDSET_TYPE", false, ""},
      {"HANDSET_TYPE=  \n", "HANDSET_TYPE", false, ""},
      {"HANDSET_TYPE=v", "HANDSET_TYPE", true, "v"},
      {"OTHER=1\n", "HANDSET_TYPE", false, ""},
      {"HANDSET_TYPE=old\n", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.write("env", c.content);
    // The old content shows that a failed lookup empties the string instead of leaving it alone.
    std::string value = "stale";
    EXPECT_EQ(Lib_Env_Read(path, c.name, value), c.found) << c.content;
    EXPECT_EQ(value, c.value) << c.content;
  }

  // A line longer than 127 characters is read in pieces; the second piece is compared as a line.
  const std::string path = dir_.write("env", std::string(127, 'x') + "HANDSET_TYPE=old\n");
  std::string value;
  // The 127 filler characters use up the first piece exactly, so the name stands at the start of
  // the second and is found although it is in the middle of the line.
  EXPECT_TRUE(Lib_Env_Read(path, "HANDSET_TYPE", value));
  EXPECT_EQ(value, "old\n");
  EXPECT_FALSE(Lib_Env_Read(dir_.path("absent"), "HANDSET_TYPE", value));
}

// Only the exact values old and tk-bold2 select the old handset, and upper case doesn't count. Any
// other value here, a missing value or a missing file gives the new one. The value arrives with
// its line end, so the comparison has to cope with that.
TEST_F(HandsetEnvTest, HandsetKind) {
  ASSERT_TRUE(dir_.ok());
  struct Case {
    const char* content;  // nullptr: no environment file
    int handset_type_new;
  } cases[] = {
      {"HANDSET_TYPE=old\n", 0}, {"HANDSET_TYPE=tk-bold2\n", 0}, {"HANDSET_TYPE=new\n", 1},
      {"HANDSET_TYPE=OLD\n", 1}, {"HANDSET_TYPE\n", 1},          {nullptr, 1},
  };
  for (const Case& c : cases) {
    const std::string path = c.content ? dir_.write("env", c.content) : dir_.path("absent");
    // A fresh model for each case keeps the kind found by the previous one from passing as a
    // result.
    GainModel gain;
    Init_Hw_Handset(gain, path);
    EXPECT_EQ(CheckHandsetType(gain), c.handset_type_new) << (c.content ? c.content : "no file");
  }
}

}  // namespace
}  // namespace voiced
