/*
 * Describes the driver's commands by code: a constant table gives the shape of each record, and a
 * switch gives each command's name. Both lookups accept any number and report an unknown one
 * through their result, a null pointer or an empty view. They are separate lists, so a new command
 * code has to be entered in both.
 */
#include "dsp/records.h"

#include <array>

namespace voiced::dsp {

namespace {

// Word 2 of the download record is the image length, of the device record a device attribute; the
// receive record carries 1 there. Records of one word have neither device nor channel.
constexpr std::array<RecordShape, 19> kShapes{{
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

// Searches instead of indexing because the codes have gaps: code 13 sits at index 10. Code 17, for
// example, yields 3968 bytes passed by read, and code 19 the same size passed by write. The
// pointer refers to the constant table, so it stays valid and is not the caller's to free.
const RecordShape* record_shape(uint32_t code) {
  // The loop variable must stay a reference; the address of a copy would dangle after the return.
  for (const RecordShape& shape : kShapes)
    if (shape.code == code) return &shape;
  // Reached for gaps such as 1, 3 or 12, so a caller must test the result before using it.
  return nullptr;
}

// The views refer to string literals and therefore outlive the call.
std::string_view code_name(uint32_t code) {
  // The switch is on a plain integer, not on the enum type, so compilers do not warn when an
  // enumerator has no case here.
  switch (code) {
    case DOWNLOAD_DSP_CMD_E: return "DOWNLOAD_DSP_CMD_E";
    case SEND_PACKET_CMD_E: return "SEND_PACKET_CMD_E";
    case GET_PACKET_CMD_E: return "GET_PACKET_CMD_E";
    case SETUP_DEVICE_CMD_E: return "SETUP_DEVICE_CMD_E";
    case CODEC_CNFG_CMD_E: return "CODEC_CNFG_CMD_E";
    case ADVANCE_CHANNEL_CNFG_CMD_E: return "ADVANCE_CHANNEL_CNFG_CMD_E";
    case OPEN_CHANNEL_CMD_E: return "OPEN_CHANNEL_CMD_E";
    case UPDATE_CHANNEL_CMD_E: return "UPDATE_CHANNEL_CMD_E";
    case ACTIVE_REGULAR_CHANNEL_CMD_E: return "ACTIVE_REGULAR_CHANNEL_CMD_E";
    case UPDATE_REGULAR_CHANNEL_CMD_E: return "UPDATE_REGULAR_CHANNEL_CMD_E";
    case DEFAULTS_DSP_CMD_E: return "DEFAULTS_DSP_CMD_E";
    case STOP_IBS_STRING_CMD_E: return "STOP_IBS_STRING_CMD_E";
    case SEND_EXTENDED_IBS_STRING_CMD_E: return "SEND_EXTENDED_IBS_STRING_CMD_E";
    case GET_CHANNEL_CMD_E: return "GET_CHANNEL_CMD_E";
    case GET_DEVICE_CMD_E: return "GET_DEVICE_CMD_E";
    case SET_CHANNEL_CMD_E: return "SET_CHANNEL_CMD_E";
    case SET_3WAYCONF_CMD_E: return "SET_3WAYCONF_CMD_E";
    case CLOSE_CHANNEL_CMD_E: return "CLOSE_CHANNEL_CMD_E";
    case ACOUSTIC_EC_CNFG_CMD_E: return "ACOUSTIC_EC_CNFG_CMD_E";
    default: return "";
  }
}

}  // namespace voiced::dsp
