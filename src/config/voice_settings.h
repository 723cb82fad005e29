#pragma once
// The voice settings file /phone/vset/Voice_global.cfg: call-progress tones, base gains,
// side tone and up to ten user ring tones. Read once at start-up, never written.
#include <array>
#include <cstdint>
#include <string>

namespace voiced {

class Paths;

struct tone_setting {
  uint16_t high_freq = 0;
  uint16_t low_freq = 0;
  uint16_t cad_on = 0;
  uint16_t cad_off = 0;
};

struct user_def_ring_t {
  std::array<char, 32> name{};       // NUL-terminated, at most 31 characters
  uint16_t freq1 = 0;
  uint16_t freq2 = 0;
  std::array<uint16_t, 8> cadence{};  // on 0, off 0, ... on 3, off 3
};

struct voice_data_t {
  tone_setting busy_tone;
  tone_setting ringback_tone;
  tone_setting dial_tone;  // cad_on / cad_off unused
  int32_t handset_in_gain = 0;
  int32_t handset_out_gain = 0;
  int32_t handset_analog_in_gain = 0;
  int32_t speak_out_gain = 0;
  int32_t mic_in_gain = 0;
  int32_t headset_in_gain = 0;
  int32_t headset_analog_in_gain = 0;
  int32_t headset_out_gain = 0;
  int32_t sidetone_switch = 0;
  int32_t mic_analog_in_gain = 0;
  std::array<user_def_ring_t, 10> user_def_ring{};
};

inline constexpr const char* kVoiceSettingsPath = "/phone/vset/Voice_global.cfg";

// Clears the record and stores the defaults.
void InitVOICE_Global_data(voice_data_t& record);
// Defaults, then the file at `path`: 1 when it was read, 0 when absent or unreadable.
int ReadVOICE_Global_Data(voice_data_t& record, const std::string& path);
// One line (at most 63 characters, no line end needed) applied to the record; used by the reader.
void ApplyVoiceSettingsLine(voice_data_t& record, const char* line);

}  // namespace voiced
