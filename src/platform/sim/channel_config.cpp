/*
 * Turns a channel's raw configuration record into the settings of the simulated audio path.
 * decode_channel_config first matches the codec selection fields to a user number, then maps that
 * number to a microphone or receiver, and derives the gains from the digital and analog fields
 * together. Nothing is kept between calls, so a record that changes has to be decoded again.
 */
#include "platform/sim/channel_config.h"

#include "platform/sim/sim_gains.h"

namespace voiced::sim {

// The four fields are compared as one pattern, so two inputs selected at once, or a value other
// than 0 and 1, give -1. For example 0, 1, 0, 0 is user 2. All zeros is a match too: user 5, off.
int codec_input_user(dsp::ChannelRecord& record) {
  auto codec = record.codec_block();
  const int32_t a = codec.i32<field::kCodecInput48>(), b = codec.i32<field::kCodecInput52>(),
                c = codec.i32<field::kCodecInput56>(), d = codec.i32<field::kCodecInput60>();
  if (a == 0 && b == 0 && c == 1 && d == 0) return 0;
  if (a == 0 && b == 0 && c == 0 && d == 1) return 1;
  if (a == 0 && b == 1 && c == 0 && d == 0) return 2;
  if (a == 1 && b == 0 && c == 0 && d == 0) return 4;
  if (a == 0 && b == 0 && c == 0 && d == 0) return 5;
  return -1;
}

int codec_output_user(dsp::ChannelRecord& record) {
  // Only the selection fields tell the users apart; the output parameters keep older values.
  auto codec = record.codec_block();
  const int32_t speaker = codec.i32<field::kCodecSpeakerSelect>(), o84 = codec.i32<field::kCodecOutput84>(),
                o88 = codec.i32<field::kCodecOutput88>(), o92 = codec.i32<field::kCodecOutput92>();
  if (speaker == 0 && o84 == 0 && o88 == 0 && o92 == 1) return 0;
  if (speaker == 0 && o84 == 0 && o88 == 1 && o92 == 0) return 1;
  if (speaker == 1 && o84 == 0 && o88 == 0 && o92 == 0) return 3;
  if (speaker == 0 && o84 == 1 && o88 == 0 && o92 == 0) return 4;
  if (speaker == 0 && o84 == 0 && o88 == 0 && o92 == 0) return 5;
  return -1;
}

CaptureSource capture_source_of_user(int in_user) {
  switch (in_user) {
    case 0: return CaptureSource::handset_mic;
    case 1: return CaptureSource::headset_mic;
    case 2: return CaptureSource::handsfree_mic;
    default: return CaptureSource::none;  // 4 has no microphone of its own, 5 is off
  }
}

OutputDevice output_device_of_user(int out_user) {
  switch (out_user) {
    case 0: return OutputDevice::handset;
    case 1: return OutputDevice::headset;
    case 3: return OutputDevice::speaker;
    // User 4 is a valid row of the output table but has no receiver here, so it ends as none, like
    // 5 and -1.
    default: return OutputDevice::none;
  }
}

// Acoustic needs mode 3 and the AEC field of the advanced block together. Mode 3 without that
// field is off, even with the enable field at 1, because the line case accepts only mode 0.
EchoMode echo_mode(dsp::ChannelRecord& record) {
  auto open = record.open_block();
  if (open.i32<field::kOpenEcMode>() == 3 && record.advanced_block().i32<field::kAdvancedAec>() == 1)
    return EchoMode::acoustic;
  if (open.i32<field::kOpenEcEnable>() == 1 && open.i32<field::kOpenEcMode>() == 0) return EchoMode::line;
  return EchoMode::off;
}

std::string_view echo_mode_name(EchoMode mode) {
  switch (mode) {
    case EchoMode::acoustic: return "acoustic";
    case EchoMode::line: return "line";
    case EchoMode::off: return "off";
  }
  return "off";
}

ChannelConfig decode_channel_config(dsp::ChannelRecord& record) {
  ChannelConfig config;
  config.coder = record.activation_block().i32<field::kActivationCoder>();
  // The user numbers are stored beside the devices because none alone cannot tell an unknown
  // pattern (-1) from off (5).
  config.in_user = codec_input_user(record);
  config.out_user = codec_output_user(record);
  config.source = capture_source_of_user(config.in_user);
  config.output = output_device_of_user(config.out_user);
  auto open = record.open_block();
  auto codec = record.codec_block();
  config.digital_out = open.i32<field::kOpenOutputGain>();
  config.digital_in = open.i32<field::kOpenInputGain>();
  config.analog_out = codec.i32<field::kCodecAnalogOut>();
  config.analog_in = codec.i32<field::kCodecAnalogIn>();
  config.receive_gain = receive_gain(config.digital_out, config.analog_out);
  config.send_gain = send_gain(config.digital_in, config.analog_in);
  config.ec = echo_mode(record);
  return config;
}

void set_channel_defaults(dsp::ChannelRecord& record, uint32_t channel) {
  // The fill comes first, since it would wipe the header and gains set below. The selection fields
  // it leaves at zero decode as user 5 on both sides.
  record.raw.fill(0);
  record.set_header(dsp::GET_CHANNEL_CMD_E, channel);
  record.open_block().set_i32<field::kOpenOutputGain>(32);
  record.open_block().set_i32<field::kOpenInputGain>(32);
  record.codec_block().set_i32<field::kCodecAnalogOut>(0);
  record.codec_block().set_i32<field::kCodecAnalogIn>(18);
}

}  // namespace voiced::sim
