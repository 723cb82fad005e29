#pragma once
// Settings of the paging receiver: section "BROCAST" of the sectioned settings file
// /phone/etc/config/voice.cfg. Read once at start-up; missing values stay 0 / empty and mean the
// defaults below.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace voiced {

inline constexpr const char* kBrocastSettingsPath = "/phone/etc/config/voice.cfg";
inline constexpr const char* kBrocastSection = "BROCAST";
inline constexpr int32_t kBrocastDefaultPort = 50000;
inline constexpr const char* kBrocastDefaultGroup = "224.0.0.50";

struct brocast_cfg_t {
  int32_t mode = 0;             // 0: join the multicast group; other: unicast only
  int32_t port = 0;             // local RTP port (RTCP port + 1); 0 means kBrocastDefaultPort
  std::array<char, 16> addr{};  // multicast group, dotted; NUL-terminated; empty
                                // means the default
};

// Clears the record.
void Init_Brocast_data(brocast_cfg_t& cfg);
// Fills the record from the file at `path` (defaults when it cannot be loaded) and prints what it
// found. Always returns 0.
int Read_BROCAST_Data(brocast_cfg_t& cfg, const std::string& path);

// The port and group the receiver uses, defaults applied.
int32_t brocast_local_port(const brocast_cfg_t& cfg);
std::string_view brocast_group(const brocast_cfg_t& cfg);

}  // namespace voiced
