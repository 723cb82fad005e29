#pragma once
// Command codes of the control protocol and the payload sizes their handlers read.
#include <cstdint>

namespace voiced {

enum CommandCode : uint32_t {
  CMD_HELLO = 1,
  CMD_CREATE = 3,
  CMD_ROUTE = 4,
  CMD_STOP = 8,
  CMD_FREE = 9,
  CMD_PLAY = 10,
  CMD_CODEC = 11,
  CMD_TONE = 12,
  CMD_GAIN = 13,
  CMD_RTP_SEND_ON = 14,
  CMD_RTP_SEND_OFF = 15,
  CMD_CONF = 16,
  CMD_RTP = 17,
  CMD_DTMF = 18,
  CMD_RECORD = 19,
  CMD_RESTART_SIP_SHORT = 21,
  CMD_QUIT = 22,
  CMD_RESTART_SIP = 23,
  CMD_HEARTBEAT = 24,
  CMD_CONF_STOP = 25,
  CMD_PLAY_URL = 26,
  CMD_NET_SEND = 31,
  CMD_TONE_BYNAME = 40,
  CMD_PAGE_ATTACH = 100,
  CMD_PAGE_CODEC = 101,
  CMD_REBOOT = 102,
  CMD_SRTP = 103,
};

// Payload record sizes (bytes) of the per-channel commands.
inline constexpr uint32_t kRouteSize = 12;       // channel, input direction, output direction
inline constexpr uint32_t kCodecSize = 8;        // channel, payload type
inline constexpr uint32_t kToneSize = 17;        // channel, type, route, duration, digit byte
inline constexpr uint32_t kGainSize = 12;        // channel, kind, step
inline constexpr uint32_t kConfSize = 8;         // two channels
inline constexpr uint32_t kRtpDataSize = 44;     // RTP_DATA
inline constexpr uint32_t kDtmfSize = 5;         // channel, digit
inline constexpr uint32_t kNetSendSize = 8;      // channel, flag
inline constexpr uint32_t kToneByNameSize = 44;  // channel, 36-byte name, duration
inline constexpr uint32_t kSrtpDataSize = 108;   // SRTP_DATA
inline constexpr uint32_t kChannelOnlySize = 4;  // channel

}  // namespace voiced
