#pragma once
// Payload records of the commands, built byte for byte as the daemon reads them (32-bit words in
// the host byte order, little-endian on the phone and on a PC), and the FIFO frame around them.
// A builder whose text does not fit its field returns an empty vector: no command has an empty
// record, so an empty result always means "refused".
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voiced::client {

// Start-RTP parameters (command 17, and the first 44 bytes of command 103).
struct RtpParams {
  uint32_t channel = 0;
  uint32_t remote_port = 0;
  uint32_t local_port = 0;
  uint32_t payload_type = 0;  // codec
  std::string remote_ip;      // dotted IPv4, at most 15 characters
  uint32_t tos = 0;           // level 0..5
  uint32_t pack_num = 2;      // codec frames per packet
  uint32_t rfc2833_pt = 101;  // telephone-event payload type
};

inline constexpr uint32_t kPlayToNetwork = 1;
inline constexpr uint32_t kPlayLocal = 2;

// Playback of files (command 10) or of a URL (command 26).
struct PlayParams {
  uint32_t channel = 0;
  uint32_t mode = kPlayLocal;  // 2 local user, any other value the far end
  int32_t times = 1;
  uint32_t report_end = 0;  // non-zero: event 8 when it ends
  std::string source;       // a path, a list "(path)(path)…", or the URL
};

inline constexpr uint32_t kRecordFromNetwork = 1;
inline constexpr uint32_t kRecordFromMic = 2;

inline constexpr size_t kRtpRemoteIpField = 16;
inline constexpr size_t kToneNameField = 36;
inline constexpr size_t kSrtpKeyBytes = 30;

// One frame: the 12-byte header (CMD, reserved 0, len) followed by the payload.
std::vector<uint8_t> encode_frame(uint32_t cmd, std::span<const uint8_t> payload = {});

std::vector<uint8_t> channel_payload(uint32_t channel);
std::vector<uint8_t> route_payload(uint32_t channel, int32_t input_dir, int32_t output_dir);
std::vector<uint8_t> codec_payload(uint32_t channel, int32_t payload_type);
std::vector<uint8_t> tone_payload(uint32_t channel, int32_t tone_type, int32_t route, int32_t duration_tenths,
                                  char digit);
std::vector<uint8_t> gain_payload(uint32_t channel, int32_t kind, int32_t step);
std::vector<uint8_t> rtp_payload(const RtpParams& params);
std::vector<uint8_t> srtp_payload(const RtpParams& params, std::span<const uint8_t, kSrtpKeyBytes> local_key,
                                  std::span<const uint8_t, kSrtpKeyBytes> remote_key);
std::vector<uint8_t> dtmf_payload(uint32_t channel, char key);
std::vector<uint8_t> conf_payload(uint32_t a, uint32_t b);
std::vector<uint8_t> net_send_payload(uint32_t channel, uint32_t flag);
std::vector<uint8_t> tone_byname_payload(uint32_t channel, std::string_view name, int32_t duration_tenths);
std::vector<uint8_t> play_payload(const PlayParams& params);      // command 10
std::vector<uint8_t> play_url_payload(const PlayParams& params);  // command 26
std::vector<uint8_t> record_payload(uint32_t channel, uint32_t source, int32_t duration_s, std::string_view path);

// The file text of command 10: one path as it is, several as "(a)(b)…".
std::string play_list_text(std::span<const std::string> files);

}  // namespace voiced::client
