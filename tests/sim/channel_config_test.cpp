// How the simulated DSP reads a channel record: the codec input and output tables read backwards,
// the echo canceller state and the gain mapping.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/sim/channel_config.h"
#include "platform/sim/sim_gains.h"

namespace voiced::test {
namespace {

using namespace voiced::sim;
using voiced::dsp::ChannelRecord;

TEST(ChannelConfigTest, InputSelectionsGiveBackTheUserAndItsMicrophone) {
  struct Case {
    std::array<int32_t, 4> fields;  // codec offsets 48, 52, 56, 60
    int user;
    CaptureSource source;
  } cases[] = {
      {{0, 0, 1, 0}, 0, CaptureSource::handset_mic}, {{0, 0, 0, 1}, 1, CaptureSource::headset_mic},
      {{0, 1, 0, 0}, 2, CaptureSource::handsfree_mic}, {{1, 0, 0, 0}, 4, CaptureSource::none},
      {{0, 0, 0, 0}, 5, CaptureSource::none},          {{0, 1, 1, 0}, -1, CaptureSource::none},
      {{0, 0, 2, 0}, -1, CaptureSource::none},
  };
  for (const Case& c : cases) {
    ChannelRecord r;
    for (size_t i = 0; i < 4; ++i) r.codec_block().set_i32_at(48 + 4 * i, c.fields[i]);
    const ChannelConfig config = decode_channel_config(r);
    EXPECT_EQ(config.in_user, c.user);
    EXPECT_EQ(config.source, c.source) << "user " << c.user;
  }
}

TEST(ChannelConfigTest, OutputSelectionsGiveBackTheUserWhateverTheKeptFieldsHold) {
  struct Case {
    std::array<int32_t, 10> fields;  // codec offsets 8, 64, 68, 72, 76, 80, 84, 88, 92 and 96
    int user;
    OutputDevice device;
  } cases[] = {
      // The rows of the output table; 77 stands for a field the selection keeps as it was.
      {{0, 6, 7, 77, 1, 0, 0, 0, 1, 5}, 0, OutputDevice::handset},
      {{0, 6, 7, 1, 77, 0, 0, 1, 0, 5}, 1, OutputDevice::headset},
      {{3, 7, 7, 0, 0, 1, 0, 0, 0, 5}, 3, OutputDevice::speaker},
      {{0, 77, 7, 0, 0, 0, 1, 0, 0, 5}, 4, OutputDevice::none},
      {{0, 77, 7, 0, 0, 0, 0, 0, 0, 5}, 5, OutputDevice::none},
      {{0, 6, 7, 1, 1, 1, 0, 1, 1, 5}, -1, OutputDevice::none},
  };
  const size_t offsets[] = {8, 64, 68, 72, 76, 80, 84, 88, 92, 96};
  for (const Case& c : cases) {
    ChannelRecord r;
    for (size_t i = 0; i < 10; ++i) r.codec_block().set_i32_at(offsets[i], c.fields[i]);
    const ChannelConfig config = decode_channel_config(r);
    EXPECT_EQ(config.out_user, c.user);
    EXPECT_EQ(config.output, c.device) << "user " << c.user;
  }
}

TEST(ChannelConfigTest, EchoCancellerStateFollowsTheFieldsTheOperationsSet) {
  struct Case {
    const char* name;
    int32_t open60, open76, advanced84;
    EchoMode mode;
  } cases[] = {
      {"stopped", 0, 0, 0, EchoMode::off},
      {"plain canceller", 0, 1, 0, EchoMode::line},
      {"acoustic canceller", 3, 1, 1, EchoMode::acoustic},
      {"gain write leaves 76 at 3", 0, 3, 0, EchoMode::off},
      {"acoustic fields without the advanced flag", 3, 1, 0, EchoMode::off},
  };
  for (const Case& c : cases) {
    ChannelRecord r;
    r.open_block().set_i32<60>(c.open60);
    r.open_block().set_i32<76>(c.open76);
    r.advanced_block().set_i32<84>(c.advanced84);
    EXPECT_EQ(echo_mode(r), c.mode) << c.name;
  }
  EXPECT_EQ(echo_mode_name(EchoMode::acoustic), "acoustic");
  EXPECT_EQ(echo_mode_name(EchoMode::line), "line");
  EXPECT_EQ(echo_mode_name(EchoMode::off), "off");
}

double db(float linear) { return 20.0 * std::log10(linear); }

TEST(SimGainsTest, MappingAsDocumented) {
  struct Case {
    int32_t digital_out, analog_out, digital_in, analog_in;
    double receive_db, send_db;
  } cases[] = {
      {51, 5, 26, 21, -0.5, 0.0},      // handset standby values: both within 3 dB of unity
      {32, 0, 32, 18, 0.0, 0.0},       // the record's defaults
      {53, 0, 26, 21, 10.5, 0.0},      // handset at volume level 10
      {51, 10, 26, 21, -10.5, 0.0},    // handset at volume level 0
      {0, 30, 0, 0, -76.0, -34.0},     // the quiet ends
      {63, 0, 63, 30, 15.5, 27.5},     // the loud ends
      {99, -4, -1, 31, 15.5, -4.0},    // out of range counts as the nearest end
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(db(receive_gain(c.digital_out, c.analog_out)), c.receive_db, 1e-4);
    EXPECT_NEAR(db(send_gain(c.digital_in, c.analog_in)), c.send_db, 1e-4);
  }
  ChannelRecord r;
  set_channel_defaults(r, 1);
  const ChannelConfig config = decode_channel_config(r);
  EXPECT_FLOAT_EQ(config.receive_gain, 1.0f);
  EXPECT_FLOAT_EQ(config.send_gain, 1.0f);
  EXPECT_EQ(config.output, OutputDevice::none);
  EXPECT_EQ(config.source, CaptureSource::none);
}

}  // namespace
}  // namespace voiced::test
