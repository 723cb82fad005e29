/*
 * Turns the voice settings and the handset kind into an analog and a digital gain base per audio
 * direction, then combines those bases with a volume level into the numbers to program for a
 * channel. Init_Hw_Handset sets the handset kind that Init_global_gain reads, so it must run first
 * to affect the start values. Later InitVoiceStandyLevel calls can rebase a single direction. The
 * getters leave the model unchanged: they pick a direction from the channel's route, add the
 * level's offset and clip to 0..30 analog or 0..63 digital.
 */
#include "config/gain_model.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

#include "channel/channel.h"

namespace voiced {

// Indexed by Direction value, so the order must follow that enum.
const std::array<const char*, 9> global_direction_str = {
    "DIR_none",       "DIRECT_HANDSET", "DIRECT_SPEAK",      "DIRECT_HEADSET", "DIRECT_MIC",
    "DIRECT_LINE",    "DIRECT_L_SPEAK", "DIRECT_HANDSET_IN", "DIRECT_NULL",
};

namespace {

// Volume offsets per level 0..10; level 5 is the standby level. Input gains do not follow the
// level, so their tables are flat.
constexpr int kLevels = 11;
using LevelTable = std::array<int32_t, kLevels>;
// A lower level number is louder: level 0 adds 5 to the analog base, level 10 takes 5 away. Only
// level 10 also changes the digital output gain, by +2.
constexpr LevelTable global_ana_out_gain_diff = {5, 4, 3, 2, 1, 0, -1, -2, -3, -4, -5};
constexpr LevelTable global_dig_out_gain_diff = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr LevelTable global_ana_in_gain_diff = {};
constexpr LevelTable global_dig_in_gain_diff = {};

constexpr int32_t kStandbyLevel = 5;
constexpr int32_t kAnalogMax = 30;
constexpr int32_t kDigitalMax = 63;
constexpr int kAllDirections = 100;

// The old handset is louder: more analog, less digital gain on the receiver.
constexpr int32_t kOldHandsetAnalogExtra = 5;
constexpr int32_t kOldHandsetDigitalCut = 10;

// DIRECT_HEADSET passes both this test and the input test, so output and input getters read the
// same table entry for it.
bool is_output_direction(int32_t d) {
  return d == DIRECT_HANDSET || d == DIRECT_SPEAK || d == DIRECT_HEADSET || d == DIRECT_L_SPEAK;
}
bool is_input_direction(int32_t d) {
  return d == DIRECT_HEADSET || d == DIRECT_MIC || d == DIRECT_LINE || d == DIRECT_HANDSET_IN;
}

// The settings file takes any 32-bit number, so the gain arithmetic is done in 64 bits and a
// stored base saturates at the ends of the 32-bit range instead of wrapping round.
int32_t saturate(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// A level outside 0..10 gives 0 instead of the base, which also keeps the table index in range.
// The sum is 64-bit because a saturated base plus an offset could overflow 32 bits.
int64_t offset_at(const LevelTable& table, int32_t base, int32_t level) {
  return level >= 0 && level < kLevels ? int64_t{base} + table[level] : 0;
}

// Bases are stored unclipped and brought into range here. An analog base of 28 at level 0 makes 33
// and is returned as 30; negative sums become 0.
int32_t limit(int64_t value, int32_t max) {
  if (value < 0) return 0;
  return value > max ? max : static_cast<int32_t>(value);
}

void print_headset_digital(const global_gain_t& g) {
  std::printf("global_gain.dig_gain_val[DIRECT_HEADSET] = %d\n", g.dig_gain_val[DIRECT_HEADSET]);
}

// Sets the bases of all real directions at once. The analog output bases are constants here and
// the output settings go into the digital ones, whereas standby_values works the other way round.
void start_values(GainModel& gain, const voice_data_t& v) {
  global_gain_t& g = gain.global_gain;
  const bool old_handset = gain.handset_type_new == 0;
  print_headset_digital(g);
  g.ana_gain_val[DIRECT_HANDSET] = 5 + (old_handset ? kOldHandsetAnalogExtra : 0);
  // With handset_out_gain 3 a new handset gets 3 + 41 = 44 and an old one 34, while the old one's
  // analog base rises from 5 to 10.
  g.dig_gain_val[DIRECT_HANDSET] =
      saturate(int64_t{v.handset_out_gain} + 41 - (old_handset ? kOldHandsetDigitalCut : 0));
  g.ana_gain_val[DIRECT_HANDSET_IN] = saturate(int64_t{v.handset_analog_in_gain} + 11);
  g.dig_gain_val[DIRECT_HANDSET_IN] = saturate(int64_t{v.handset_in_gain} + 16);
  g.ana_gain_val[DIRECT_SPEAK] = 7;
  g.dig_gain_val[DIRECT_SPEAK] = saturate(int64_t{v.speak_out_gain} + 29);
  g.ana_gain_val[DIRECT_MIC] = saturate(int64_t{v.mic_analog_in_gain} + 17);
  g.dig_gain_val[DIRECT_MIC] = saturate(int64_t{v.mic_in_gain} + 23);
  g.ana_gain_val[DIRECT_HEADSET] = 10;
  g.dig_gain_val[DIRECT_HEADSET] = saturate(int64_t{v.headset_out_gain} + 37);
  print_headset_digital(g);
  g.ana_gain_val[DIRECT_LINE] = saturate(int64_t{v.headset_analog_in_gain} + 14);
  g.dig_gain_val[DIRECT_LINE] = saturate(int64_t{v.headset_in_gain} + 16);
  g.ana_gain_val[DIRECT_L_SPEAK] = 15;
  // Derived from the speaker's base, so it must follow that assignment: speak_out_gain 4 gives 33
  // there and 40 here.
  g.dig_gain_val[DIRECT_L_SPEAK] = saturate(int64_t{g.dig_gain_val[DIRECT_SPEAK]} + 7);
  // DIRECT_NULL gets a level too, although no gain base is written for it.
  for (int d = DIRECT_HANDSET; d <= DIRECT_NULL; ++d) g.gain_level[d] = kStandbyLevel;
  print_headset_digital(g);
}

// Rebases one direction and puts its level back to standby. For handset, speaker and headset
// output the digital base is fixed and the setting is subtracted from the analog one:
// handset_out_gain 3 on a new handset gives analog 2, digital 51. For the inputs the analog base
// is fixed and the analog-in setting is added to the digital one.
void standby_values(GainModel& gain, const voice_data_t& v, int d) {
  global_gain_t& g = gain.global_gain;
  const bool old_handset = gain.handset_type_new == 0;
  switch (d) {
    case DIRECT_HANDSET:
      g.ana_gain_val[d] = saturate(5 - int64_t{v.handset_out_gain} + (old_handset ? kOldHandsetAnalogExtra : 0));
      g.dig_gain_val[d] = 51 - (old_handset ? kOldHandsetDigitalCut : 0);
      break;
    case DIRECT_SPEAK:
      g.ana_gain_val[d] = saturate(7 - int64_t{v.speak_out_gain});
      g.dig_gain_val[d] = 39;
      break;
    case DIRECT_HEADSET:
      g.ana_gain_val[d] = saturate(24 - int64_t{v.headset_out_gain});
      g.dig_gain_val[d] = 47;
      break;
    case DIRECT_MIC:
      g.ana_gain_val[d] = 27;
      g.dig_gain_val[d] = saturate(int64_t{v.mic_analog_in_gain} + 33);
      break;
    case DIRECT_LINE:
      g.ana_gain_val[d] = 24;
      g.dig_gain_val[d] = saturate(int64_t{v.headset_analog_in_gain} + 26);
      break;
    case DIRECT_L_SPEAK:
      g.ana_gain_val[d] = 15;
      g.dig_gain_val[d] = 46;
      break;
    case DIRECT_HANDSET_IN:
      g.ana_gain_val[d] = 21;
      g.dig_gain_val[d] = saturate(int64_t{v.handset_analog_in_gain} + 26);
      break;
    // Leaves before the level is written, since an unknown code could lie outside the nine
    // entries.
    default:
      return;
  }
  g.gain_level[d] = kStandbyLevel;
}

}  // namespace

void InitVoiceStandyLevel(GainModel& gain, const voice_data_t& voice, int code) {
  if (code == kAllDirections) {
    start_values(gain, voice);
  } else {
    standby_values(gain, voice, code);
  }
  // Runs after either branch, even when the code matched no direction. Only the microphone's
  // analog base is capped in the table itself: a setting of 20 gives 37 from start_values and is
  // stored as 30.
  int32_t& mic_analog = gain.global_gain.ana_gain_val[DIRECT_MIC];
  if (mic_analog > kAnalogMax) mic_analog = kAnalogMax;
}

void Init_global_gain(GainModel& gain, const voice_data_t& voice) {
  // Clearing first leaves the gains of DIR_none and DIRECT_NULL at 0, since start_values does not
  // write them.
  gain.global_gain = global_gain_t{};
  InitVoiceStandyLevel(gain, voice, kAllDirections);
  print_headset_digital(gain.global_gain);
  Debug_printf_global_gain(gain);
  print_headset_digital(gain.global_gain);
}

int global_gain_get_analog_out_gain(const GainModel& gain, const handle_channel* channel) {
  if (!channel) {
    std::printf("global_gain_get_analog_out_gain error 0x01 [handle_channel NULL]\n");
    return -1;
  }
  const global_gain_t& g = gain.global_gain;
  int32_t d = channel->NET2DSP_direct;
  // A route that is not an output falls back to the speaker's base and level. With speaker base 7
  // at level 2 the result is 7 + 3 = 10.
  if (!is_output_direction(d)) d = DIRECT_SPEAK;
  return limit(offset_at(global_ana_out_gain_diff, g.ana_gain_val[d], g.gain_level[d]), kAnalogMax);
}

int global_gain_get_digital_out_gain(const GainModel& gain, const handle_channel* channel) {
  if (!channel) {
    std::printf("global_gain_get_digital_out_gain error 0x01 [handle_channel NULL]\n");
    return -1;
  }
  const global_gain_t& g = gain.global_gain;
  int32_t d = channel->NET2DSP_direct;
  std::printf("direction = %d\n", d);
  if (!is_output_direction(d)) {
    std::printf("global_gain_get_digital_out_gain error 0x02 [NET2DSP_direct = %d]\n", d);
    d = DIRECT_SPEAK;
  }
  std::printf("%s %d src_gain = %d\n", "global_gain_get_digital_out_gain", 5664, g.dig_gain_val[d]);
  return limit(offset_at(global_dig_out_gain_diff, g.dig_gain_val[d], g.gain_level[d]), kDigitalMax);
}

int global_gain_get_analog_in_gain(const GainModel& gain, const handle_channel* channel) {
  if (!channel) {
    std::printf("global_gain_get_analog_in_gain error 0x01 [handle_channel NULL]\n");
    return -1;
  }
  const global_gain_t& g = gain.global_gain;
  int32_t d = channel->DSP2NET_direct;
  // This route means no input and gives 0 directly; other non-input routes fall back to the
  // microphone below.
  if (d == DIRECT_NULL) return 0;
  if (!is_input_direction(d)) {
    std::printf("global_gain_get_analog_in_gain error 0x02 [DSP2NET_direct = %d]\n", d);
    d = DIRECT_MIC;
  }
  int ret_gain = limit(offset_at(global_ana_in_gain_diff, g.ana_gain_val[d], g.gain_level[d]), kAnalogMax);
  std::printf("ret_gain = %d\n", ret_gain);
  return ret_gain;
}

int global_gain_get_digital_in_gain(const GainModel& gain, const handle_channel* channel) {
  if (!channel) {
    std::printf("global_gain_get_digital_in_gain error 0x01 [handle_channel NULL]\n");
    return -1;
  }
  const global_gain_t& g = gain.global_gain;
  int32_t d = channel->DSP2NET_direct;
  // Unlike the analog getter there is no microphone fallback: a non-input route uses base 0 at
  // level 0, which yields 0.
  int32_t base = is_input_direction(d) ? g.dig_gain_val[d] : 0;
  int32_t level = is_input_direction(d) ? g.gain_level[d] : 0;
  return limit(offset_at(global_dig_in_gain_diff, base, level), kDigitalMax);
}

void Debug_printf_global_gain(const GainModel& gain) {
  const global_gain_t& g = gain.global_gain;
  std::printf("===================[ %s ]========================================\n", "TK51R");
  std::printf("GAIN LEVEL [0~%02d]\n", kLevels);
  for (int d = DIRECT_HANDSET; d <= DIRECT_NULL; ++d) {
    std::printf("Gain_LEVEL = %d , DIG_IN/OUT  = %02d, ANA_IN/OUT  = %02d >>>>DIR_[%s]\n", g.gain_level[d],
                g.dig_gain_val[d], g.ana_gain_val[d], global_direction_str[d]);
  }
  std::printf("================================================================== end\n");
}

// Only the first line starting with the name is considered: if its value turns out unusable the
// search does not go on. On every false return the value is left empty.
bool Lib_Env_Read(const std::string& env_path, const char* name, std::string& value) {
  value.clear();
  if (!name) return false;
  FileHandle fp(std::fopen(env_path.c_str(), "r"));
  if (!fp) return false;
  // Lines of up to 127 characters; a longer line arrives in pieces, each compared as a line.
  char line[128] = {};
  const size_t name_len = std::strlen(name);
  for (;;) {
    if (!std::fgets(line, sizeof line, fp.get())) return false;
    // A prefix test: a longer variable name with the same beginning matches too.
    if (std::strncmp(line, name, name_len) == 0) break;
  }
  // The line must be longer than the name plus one separator, or the pointer below could start
  // past the terminating NUL. A line holding just HANDSET_TYPE and its line feed has 13 characters
  // against 12 + 1 and is refused.
  if (std::strlen(line) <= name_len + 1) return false;
  const char* p = line + name_len + 1;  // the name and its separator
  while (*p && !std::isalnum(static_cast<unsigned char>(*p))) ++p;
  // Everything before the first letter or digit was skipped, so a value made of punctuation alone
  // counts as absent.
  if (!*p) return false;
  value = p;
  return true;
}

void Init_Hw_Handset(GainModel& gain, const std::string& env_path) {
  std::string value;
  // The search is case-sensitive and matches "old" anywhere in the value, so the line end kept by
  // Lib_Env_Read does no harm. In all other cases, an unreadable file included, the handset kind
  // stays as it was, 1 by default.
  if (Lib_Env_Read(env_path, "HANDSET_TYPE", value) && value.find("old") != std::string::npos) {
    gain.handset_type_new = 0;
  }
}

int CheckHandsetType(const GainModel& gain) { return gain.handset_type_new; }

}  // namespace voiced
