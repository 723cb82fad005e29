#pragma once
// Gain model: per audio direction a volume level and analog/digital gain bases, derived from the
// voice settings and the handset kind; the four getters give what to program for a channel.
#include <array>
#include <cstdint>
#include <string>

#include "config/voice_settings.h"

namespace voiced {

struct handle_channel;

// Audio direction numbers.
enum Direction : int32_t {
  DIR_none = 0,
  DIRECT_HANDSET = 1,
  DIRECT_SPEAK = 2,
  DIRECT_HEADSET = 3,
  DIRECT_MIC = 4,
  DIRECT_LINE = 5,
  DIRECT_L_SPEAK = 6,
  DIRECT_HANDSET_IN = 7,
  DIRECT_NULL = 8,
};
extern const std::array<const char*, 9> global_direction_str;

struct global_gain_t {
  std::array<int32_t, 9> gain_level{};
  std::array<int32_t, 9> ana_gain_val{};
  std::array<int32_t, 9> dig_gain_val{};
};

struct GainModel {
  global_gain_t global_gain;
  int handset_type_new = 1;
};

inline constexpr const char* kPlatformEnvPath = "/proc/avalanche/env";

void Init_global_gain(GainModel& gain, const voice_data_t& voice);
void InitVoiceStandyLevel(GainModel& gain, const voice_data_t& voice, int code);
int global_gain_get_analog_out_gain(const GainModel& gain, const handle_channel* channel);
int global_gain_get_digital_out_gain(const GainModel& gain, const handle_channel* channel);
int global_gain_get_analog_in_gain(const GainModel& gain, const handle_channel* channel);
int global_gain_get_digital_in_gain(const GainModel& gain, const handle_channel* channel);
void Debug_printf_global_gain(const GainModel& gain);

// The value text of a platform environment variable from the file at `env_path`; empty when absent.
// (The text keeps its line end, as the platform file has it.)
bool Lib_Env_Read(const std::string& env_path, const char* name, std::string& value);
// Reads HANDSET_TYPE: a value containing "old" marks the handset as old.
void Init_Hw_Handset(GainModel& gain, const std::string& env_path);
int CheckHandsetType(const GainModel& gain);

}  // namespace voiced
