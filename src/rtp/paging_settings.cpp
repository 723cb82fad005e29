#include "rtp/paging_settings.h"

#include <cstdio>
#include <cstring>

#include "config/config_file.h"

namespace voiced {

namespace {

// Reads a number as atoi does (leading blanks, a sign, the digits up to the first other character;
// 0 when there are none), except that an overlong number wraps instead of being undefined.
int32_t number_of(const char* text) {
  if (!text) return 0;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint32_t value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10u + static_cast<uint32_t>(*text++ - '0');
  return static_cast<int32_t>(negative ? 0u - value : value);
}

}  // namespace

void Init_Brocast_data(brocast_cfg_t& cfg) { cfg = brocast_cfg_t{}; }

int Read_BROCAST_Data(brocast_cfg_t& cfg, const std::string& path) {
  Init_Brocast_data(cfg);
  if (const std::unique_ptr<ConfigFile> file = ConfigFile_Load(path)) {
    cfg.mode = number_of(ConfigFile_FetchValue(file.get(), kBrocastSection, "BROCAST_MODE"));
    cfg.port = number_of(ConfigFile_FetchValue(file.get(), kBrocastSection, "BROCAST_PORT"));
    if (const char* addr = ConfigFile_FetchValue(file.get(), kBrocastSection, "BROCAST_ADDR")) {
      // At most 15 characters: the record keeps its terminating NUL.
      std::strncpy(cfg.addr.data(), addr, cfg.addr.size() - 1);
    }
  }
  std::printf(">>>>>>>>>>> *********** Read_BROCAST_Data ==> %d -%d -%s\n", cfg.mode, cfg.port, cfg.addr.data());
  return 0;
}

int32_t brocast_local_port(const brocast_cfg_t& cfg) { return cfg.port == 0 ? kBrocastDefaultPort : cfg.port; }

std::string_view brocast_group(const brocast_cfg_t& cfg) {
  const std::string_view addr(cfg.addr.data(), strnlen(cfg.addr.data(), cfg.addr.size()));
  return addr.empty() ? std::string_view(kBrocastDefaultGroup) : addr;
}

}  // namespace voiced
