#include "platform/sim/record_rules.h"

#include <array>

#include "dsp/records.h"

namespace voiced::sim {
namespace {

using namespace voiced::dsp;

// Word 2 of the download record is the image length, of the device record a device attribute; the
// receive record carries 1 there. Records of one word have neither device nor channel.
constexpr std::array<RecordRule, 19> kRules{{
    {DOWNLOAD_DSP_CMD_E, kDownloadSize, false, true, false},
    {SEND_PACKET_CMD_E, kMediaPacketSize, false, true, true},
    {GET_PACKET_CMD_E, kMediaPacketSize, true, true, false},
    {SETUP_DEVICE_CMD_E, kDeviceSize, false, true, false},
    {CODEC_CNFG_CMD_E, kCodecCnfgSize, false, true, true},
    {ADVANCE_CHANNEL_CNFG_CMD_E, kAdvancedCnfgSize, false, true, true},
    {OPEN_CHANNEL_CMD_E, kOpenChannelSize, false, true, true},
    {UPDATE_CHANNEL_CMD_E, kOpenChannelSize, false, true, true},
    {ACTIVE_REGULAR_CHANNEL_CMD_E, kActivationSize, false, true, true},
    {UPDATE_REGULAR_CHANNEL_CMD_E, kActivationSize, false, true, true},
    {DEFAULTS_DSP_CMD_E, kDefaultsSize, false, false, false},
    {STOP_IBS_STRING_CMD_E, kSignalSize, false, true, true},
    {SEND_EXTENDED_IBS_STRING_CMD_E, kSignalSize, false, true, true},
    {GET_CHANNEL_CMD_E, kChannelSize, true, true, true},
    {GET_DEVICE_CMD_E, kDeviceSize, true, true, false},
    {SET_CHANNEL_CMD_E, kChannelSize, false, true, true},
    {SET_3WAYCONF_CMD_E, kConferenceSize, false, true, true},
    {CLOSE_CHANNEL_CMD_E, kCloseChannelSize, false, true, true},
    {ACOUSTIC_EC_CNFG_CMD_E, kAcousticEcSize, false, true, true},
}};

}  // namespace

const RecordRule* record_rule(uint32_t code) {
  for (const RecordRule& rule : kRules)
    if (rule.code == code) return &rule;
  return nullptr;
}

RecordCheck check_record(bool is_read, std::span<const uint8_t> record) {
  RecordCheck check;
  if (record.size() < 4) {
    check.fault = RecordFault::wrong_length;
    return check;
  }
  check.code = load_u32(record, 0);
  const RecordRule* rule = record_rule(check.code);
  if (rule == nullptr) {
    check.fault = RecordFault::unknown_code;
    if (record.size() >= 12) check.channel = load_i32(record, 8);
    return check;
  }
  if (rule->has_channel && record.size() >= 12) check.channel = load_i32(record, 8);
  if (rule->read != is_read) {
    check.fault = RecordFault::wrong_call;
  } else if (record.size() != rule->size) {
    check.fault = RecordFault::wrong_length;
  } else if (rule->has_device && load_u32(record, 4) != 0) {
    check.fault = RecordFault::wrong_device;
  } else if (rule->has_channel && load_u32(record, 8) > 3) {
    check.fault = RecordFault::wrong_channel;
  }
  return check;
}

std::string_view fault_text(RecordFault fault) {
  switch (fault) {
    case RecordFault::none: return "";
    case RecordFault::unknown_code: return "unknown code";
    case RecordFault::wrong_call: return "wrong call";
    case RecordFault::wrong_length: return "wrong length";
    case RecordFault::wrong_device: return "wrong device";
    case RecordFault::wrong_channel: return "wrong channel";
  }
  return "";
}

}  // namespace voiced::sim
