// The voice settings file: defaults, every line form, scanning rules and the line pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/voice_settings.h"
#include "config_temp_dir.h"

namespace voiced {
namespace {

using Field = int (*)(const voice_data_t&);
// The record field a row checks, read as an int.
#define FIELD(member) [](const voice_data_t& r) -> int { return r.member; }

// One settings line and the single field to read back after it. A line that sets two fields takes
// two rows, so a mix-up between them, such as the high and low frequency, shows as a failure of
// its own.
struct LineCase {
  const char* line;
  // The frequencies are unsigned 16-bit values and come back as 0 to 65535, while the gains keep
  // their sign. That is why the text -1 is expected as 65535 in a frequency but -3 stays -3 in
  // speak_out_gain.
  Field field;
  int expected;
};

// One row per line form, then the scanning rules. Values differ from the defaults so a form
// that writes the wrong field shows.
const LineCase kLineCases[] = {
    {"BUSYTONE_Frequency:425~426", FIELD(busy_tone.high_freq), 425},
    {"BUSYTONE_Frequency:425~426", FIELD(busy_tone.low_freq), 426},
    {"BUSYTONE_HIGHFREQ=700", FIELD(busy_tone.high_freq), 700},
    {"BUSYTONE_LOWFREQ=701", FIELD(busy_tone.low_freq), 701},
    {"BUSYTONE_Cadence:500~501", FIELD(busy_tone.cad_on), 500},
    {"BUSYTONE_Cadence:500~501", FIELD(busy_tone.cad_off), 501},
    {"BUSYTONE_CADON=502", FIELD(busy_tone.cad_on), 502},
    {"BUSYTONE_CADOFF=503", FIELD(busy_tone.cad_off), 503},
    {"RINGBACK_Frequency:400~401", FIELD(ringback_tone.high_freq), 400},
    {"RINGBACK_Frequency:400~401", FIELD(ringback_tone.low_freq), 401},
    {"RINGBACKTONE_HIGHFREQ=402", FIELD(ringback_tone.high_freq), 402},
    {"RINGBACKTONE_LOWFREQ=403", FIELD(ringback_tone.low_freq), 403},
    {"RINGBACK_Cadence:1000~4000", FIELD(ringback_tone.cad_on), 1000},
    {"RINGBACK_Cadence:1000~4000", FIELD(ringback_tone.cad_off), 4000},
    {"RINGBACKTONE_CADON=1001", FIELD(ringback_tone.cad_on), 1001},
    {"RINGBACKTONE_CADOFF=4001", FIELD(ringback_tone.cad_off), 4001},
    {"DIALTONE_Frequency:425~426", FIELD(dial_tone.high_freq), 425},
    {"DIALTONE_Frequency:425~426", FIELD(dial_tone.low_freq), 426},
    {"DIALTONE_HIGHFREQ=427", FIELD(dial_tone.high_freq), 427},
    {"DIALTONE_LOWFREQ=428", FIELD(dial_tone.low_freq), 428},
    {"Handset_In_Gain:1", FIELD(handset_in_gain), 1},
    {"HANDSETDIGITAL_IN=2", FIELD(handset_in_gain), 2},
    {"Handset_Out_Gain:3", FIELD(handset_out_gain), 3},
    {"HANDSET_OUT=4", FIELD(handset_out_gain), 4},
    {"Speak_Out_Gain:5", FIELD(speak_out_gain), 5},
    {"SPEAK_OUT=6", FIELD(speak_out_gain), 6},
    {"Mic_In_Gain:7", FIELD(mic_in_gain), 7},
    {"MICDIGITAL_IN=8", FIELD(mic_in_gain), 8},
    {"Headset_In_Gain:9", FIELD(headset_in_gain), 9},
    {"HEADSETDIGITAL_IN=11", FIELD(headset_in_gain), 11},
    {"Headset_Out_Gain:12", FIELD(headset_out_gain), 12},
    {"HEADSET_OUT=13", FIELD(headset_out_gain), 13},
    {"Side_Tone_Switch:7", FIELD(sidetone_switch), 7},
    {"SIDETONE_SWITCH=enable", FIELD(sidetone_switch), 1},
    {"Handset_Analog_In_Gain:14", FIELD(handset_analog_in_gain), 14},
    {"HANDSETANALOG_IN=15", FIELD(handset_in_gain), 15},
    {"HANDSETANALOG_IN=15", FIELD(handset_analog_in_gain), 10},
    {"Mic_Analog_In_Gain:16", FIELD(mic_analog_in_gain), 16},
    {"MICANALOG_IN=17", FIELD(mic_in_gain), 17},
    {"MICANALOG_IN=17", FIELD(mic_analog_in_gain), 10},
    {"Headset_Analog_In_Gain:18", FIELD(headset_analog_in_gain), 18},
    {"HEADSETANALOG_IN=19", FIELD(headset_in_gain), 19},
    {"HEADSETANALOG_IN=19", FIELD(headset_analog_in_gain), 10},
    {"RINGTONE_2_Frequency:350~440", FIELD(user_def_ring[2].freq1), 350},
    {"RINGTONE_2_Frequency:350~440", FIELD(user_def_ring[2].freq2), 440},
    {"RINGTONE_0_Cadence0:10~11", FIELD(user_def_ring[0].cadence[0]), 10},
    {"RINGTONE_0_Cadence0:10~11", FIELD(user_def_ring[0].cadence[1]), 11},
    {"RINGTONE_9_Cadence1:20~21", FIELD(user_def_ring[9].cadence[2]), 20},
    {"RINGTONE_9_Cadence2:30~31", FIELD(user_def_ring[9].cadence[5]), 31},
    {"RINGTONE_9_Cadence3:40~41", FIELD(user_def_ring[9].cadence[6]), 40},

    // Scanning rules.
    {"BUSYTONE_Frequency:425", FIELD(busy_tone.high_freq), 620},
    {"BUSYTONE_Frequency: 425~ +426 trailing", FIELD(busy_tone.low_freq), 426},
    {"BUSYTONE_Frequency:425 ~426", FIELD(busy_tone.low_freq), 480},
    {"BUSYTONE_HIGHFREQ=70000", FIELD(busy_tone.high_freq), 70000 - 65536},
    {"BUSYTONE_HIGHFREQ=-1", FIELD(busy_tone.high_freq), 65535},
    {"BUSYTONE_HIGHFREQ=99999999999999999999", FIELD(busy_tone.high_freq), 65535},  // any length
    {"SPEAK_OUT=-3", FIELD(speak_out_gain), -3},
    {"SPEAK_OUT=x", FIELD(speak_out_gain), 10},
    {"SPEAK_OUT=-", FIELD(speak_out_gain), 10},
    {" SPEAK_OUT=3", FIELD(speak_out_gain), 10},
    {"SPEAK_OUT =3", FIELD(speak_out_gain), 10},
    {"speak_out=3", FIELD(speak_out_gain), 10},
    {"SIDETONE_SWITCH=enabled", FIELD(sidetone_switch), 1},
    {"SIDETONE_SWITCH = enable", FIELD(sidetone_switch), 0},
    {"RINGTONE_10_Frequency:350~440", FIELD(user_def_ring[9].freq1), 0},
    {"RINGTONE_-1_Frequency:350~440", FIELD(user_def_ring[0].freq1), 0},
};
#undef FIELD

// Each row starts from the defaults, so an expected value equal to the default means the line must
// change nothing: "BUSYTONE_Frequency:425" lacks its second number and leaves 620. Out-of-range
// numbers are expected to wrap rather than clamp, with 70000 becoming 70000 - 65536 = 4464.
// HANDSETANALOG_IN, MICANALOG_IN and HEADSETANALOG_IN write the plain in-gain, and their second
// rows check that the analog field stays at 10.
TEST(VoiceSettingsLine, EachFormSetsItsField) {
  for (const LineCase& c : kLineCases) {
    voice_data_t record;
    // Filling in the defaults again for every row keeps rows independent, so they can be added or
    // reordered without changing what the others see.
    InitVOICE_Global_data(record);
    ApplyVoiceSettingsLine(record, c.line);
    EXPECT_EQ(c.field(record), c.expected) << c.line;
  }
}

// The default is already 0, so a disable line alone would pass even if it were ignored. Enabling
// first makes the field 1 and proves that the second line writes the 0. Both lines also carry a
// newline, which the table rows do not.
TEST(VoiceSettingsLine, SidetoneDisableAfterEnable) {
  voice_data_t record;
  InitVOICE_Global_data(record);
  ApplyVoiceSettingsLine(record, "SIDETONE_SWITCH=enable\n");
  ApplyVoiceSettingsLine(record, "SIDETONE_SWITCH=disable\n");
  EXPECT_EQ(record.sidetone_switch, 0);
}

// A name skips leading blanks and ends at the next whitespace, so "Bells chime" gives "Bells" and
// the carriage return after "Birds" is dropped. The 36-character name is cut to its first 31, the
// 26 capitals plus "abcde". An empty name leaves the slot empty.
TEST(VoiceSettingsLine, RingToneNames) {
  struct Case {
    const char* line;
    // The slot to inspect, which is not always the number in the line. For RINGTONE_10 it is slot
    // 1, to show that the two-digit number is not taken as a 1.
    size_t index;
    std::string name;
  } cases[] = {
      {"RINGTONE_9_Name:Bells chime\n", 9, "Bells"},
      {"RINGTONE_3_Name: Birds\r\n", 3, "Birds"},
      {"RINGTONE_10_Name:Bells", 1, ""},
      {"RINGTONE_4_Name:", 4, ""},
      {"RINGTONE_5_Name:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij", 5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde"},
  };
  for (const Case& c : cases) {
    voice_data_t record;
    InitVOICE_Global_data(record);
    ApplyVoiceSettingsLine(record, c.line);
    // Building the string from data() stops at the first null character, so the cut name must also
    // have been terminated inside its array to compare equal.
    EXPECT_EQ(std::string(record.user_def_ring[c.index].name.data()), c.name) << c.line;
  }
}

// The second name has to bring its own terminator. Without it the tail of the first would remain
// and the slot would read "Beegname".
TEST(VoiceSettingsLine, ShorterNameReplacesLongerOne) {
  voice_data_t record;
  InitVOICE_Global_data(record);
  ApplyVoiceSettingsLine(record, "RINGTONE_0_Name:Longname");
  ApplyVoiceSettingsLine(record, "RINGTONE_0_Name:Bee");
  EXPECT_STREQ(record.user_def_ring[0].name.data(), "Bee");
}

// GoogleTest builds a new fixture for each test, so every test has its own directory and record.
// The record is not set up here, because ReadVOICE_Global_Data is expected to put in the defaults
// itself.
class VoiceSettingsFile : public ::testing::Test {
 protected:
  test::ConfigTempDir dir_;
  voice_data_t record_;
};

// A missing file is reported by the return value 0, against 1 for a file that was read, and the
// record is still completely filled with usable defaults.
TEST_F(VoiceSettingsFile, AbsentFileLeavesTheDefaults) {
  ASSERT_TRUE(dir_.ok());
  record_.speak_out_gain = 99;  // stale content is replaced, not kept
  record_.user_def_ring[3].freq1 = 500;
  EXPECT_EQ(ReadVOICE_Global_Data(record_, dir_.path("Voice_global.cfg")), 0);

  const tone_setting busy = record_.busy_tone, ringback = record_.ringback_tone, dial = record_.dial_tone;
  EXPECT_EQ((std::array<int, 4>{busy.high_freq, busy.low_freq, busy.cad_on, busy.cad_off}),
            (std::array<int, 4>{620, 480, 240, 240}));
  EXPECT_EQ((std::array<int, 4>{ringback.high_freq, ringback.low_freq, ringback.cad_on, ringback.cad_off}),
            (std::array<int, 4>{480, 440, 1440, 920}));
  EXPECT_EQ((std::array<int, 2>{dial.high_freq, dial.low_freq}), (std::array<int, 2>{440, 350}));
  const voice_data_t& r = record_;
  EXPECT_EQ((std::array<int32_t, 9>{r.handset_in_gain, r.handset_out_gain, r.handset_analog_in_gain,
                                    r.speak_out_gain, r.mic_in_gain, r.headset_in_gain,
                                    r.headset_analog_in_gain, r.headset_out_gain, r.mic_analog_in_gain}),
            (std::array<int32_t, 9>{10, 10, 10, 10, 10, 10, 10, 10, 10}));
  EXPECT_EQ(r.sidetone_switch, 0);
  for (const user_def_ring_t& ring : r.user_def_ring) {
    EXPECT_EQ(ring.name[0], '\0');
    // The OR of both frequencies is 0 only if each of them is 0.
    EXPECT_EQ(ring.freq1 | ring.freq2, 0);
    for (uint16_t c : ring.cadence) EXPECT_EQ(c, 0);
  }
}

// HANDSETDIGITAL_IN and HANDSETANALOG_IN share one field, so 12 followed by 3 must end as 3. The
// same holds for the two speaker forms, 4 then 5, where the last line has no newline and must
// still be applied. The comment line and the blank line must not stop the reading.
TEST_F(VoiceSettingsFile, LinesApplyInOrderAndTheLastWins) {
  ASSERT_TRUE(dir_.ok());
  const std::string path = dir_.write("Voice_global.cfg",
                                      "# tones\n"
                                      "HANDSETDIGITAL_IN=12\n"
                                      "HANDSETANALOG_IN=3\n"
                                      "\n"
                                      "RINGTONE_1_Name:Chime\r\n"
                                      "SPEAK_OUT=4\n"
                                      "Speak_Out_Gain:5");
  EXPECT_EQ(ReadVOICE_Global_Data(record_, path), 1);
  EXPECT_EQ(record_.handset_in_gain, 3);
  EXPECT_EQ(record_.handset_analog_in_gain, 10);
  EXPECT_STREQ(record_.user_def_ring[1].name.data(), "Chime");
  EXPECT_EQ(record_.speak_out_gain, 5);
}

// A line longer than 63 characters is handled as several lines, and each piece is matched from its
// own first character.
TEST_F(VoiceSettingsFile, LongLinesAreMatchedInPiecesOf63) {
  ASSERT_TRUE(dir_.ok());
  std::string first = "HANDSET_OUT=12";
  // The padding must reach exactly 63, so that SPEAK_OUT=3 opens the second piece. With less
  // padding the key would begin inside the first piece and not be recognised.
  first.resize(63, ' ');
  // 14 characters of setting and 49 spaces fill the first piece, which leaves the seven digits as
  // a second piece that matches no form.
  const std::string seventy = "HEADSET_OUT=20" + std::string(49, ' ') + "7777777";
  ASSERT_EQ(seventy.size(), 70u);
  const std::string path = dir_.write("Voice_global.cfg", first + "SPEAK_OUT=3\n" + seventy + "\n");

  testing::internal::CaptureStdout();
  EXPECT_EQ(ReadVOICE_Global_Data(record_, path), 1);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(record_.handset_out_gain, 12);
  EXPECT_EQ(record_.speak_out_gain, 3);
  EXPECT_EQ(record_.headset_out_gain, 20);
  // Each piece is printed with a newline added. A piece that also holds the file's own newline
  // therefore ends in two, while the full 63-character pieces end in one.
  EXPECT_EQ(out, "tempstr >>>> " + first + "\n" + "tempstr >>>> SPEAK_OUT=3\n\n" + "tempstr >>>> " +
                     seventy.substr(0, 63) + "\n" + "tempstr >>>> 7777777\n\n");
}

}  // namespace
}  // namespace voiced
