#pragma once
// What a DSP channel's configuration record means to the simulated audio path: the coder, where
// the captured audio comes from, where received audio goes, the gains and the echo canceller.
#include <cstdint>
#include <string_view>

#include "dsp/records.h"

namespace voiced::sim {

// Field offsets inside the channel record's blocks, as the channel operations write them.
namespace field = dsp::field;

enum class CaptureSource : uint8_t { handset_mic, handsfree_mic, headset_mic, none };
enum class OutputDevice : uint8_t { handset, speaker, headset, none };
inline constexpr size_t kCaptureSources = 3;  // the three microphones
inline constexpr size_t kOutputDevices = 3;   // the three receivers
enum class EchoMode : uint8_t { off, line, acoustic };

struct ChannelConfig {
  int32_t coder = 0;
  int in_user = -1;   // codec input user the selection fields spell, -1 for none of the table's rows
  int out_user = -1;  // codec output user likewise
  CaptureSource source = CaptureSource::none;
  OutputDevice output = OutputDevice::none;
  int32_t digital_out = 0, digital_in = 0, analog_out = 0, analog_in = 0;
  float receive_gain = 1.0f;  // linear, applied to decoded audio and local tones
  float send_gain = 1.0f;     // linear, applied to the captured microphone signal
  EchoMode ec = EchoMode::off;
};

ChannelConfig decode_channel_config(dsp::ChannelRecord& record);

// The inverse of the codec input and output tables of the channel operations.
int codec_input_user(dsp::ChannelRecord& record);
int codec_output_user(dsp::ChannelRecord& record);
CaptureSource capture_source_of_user(int in_user);
OutputDevice output_device_of_user(int out_user);
EchoMode echo_mode(dsp::ChannelRecord& record);
std::string_view echo_mode_name(EchoMode mode);

// The record a channel holds after DEFAULTS_DSP_CMD_E: unity gains, no input, no output, no coder.
void set_channel_defaults(dsp::ChannelRecord& record, uint32_t channel);

}  // namespace voiced::sim
