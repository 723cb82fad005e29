#include "dsp/records.h"

namespace voiced::dsp {

std::string_view code_name(uint32_t code) {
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
