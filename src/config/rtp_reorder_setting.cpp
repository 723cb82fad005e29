/*
 * Looks up one voice.cfg key and turns its text into a bool.
 */
#include "config/rtp_reorder_setting.h"

#include <cstdio>
#include <cstring>

#include "config/config_file.h"

namespace voiced {

bool ReadRtpReorderSetting(const std::string& path) {
  const std::unique_ptr<ConfigFile> file = ConfigFile_Load(path);
  const char* value = ConfigFile_FetchValue(file.get(), kRtpReorderSection, kRtpReorderKey);
  if (!value) return false;
  // The comparison is exact: "01" matches neither string, so it is reported and read as off.
  if (std::strcmp(value, "1") == 0) return true;
  if (std::strcmp(value, "0") != 0) std::printf("voice.cfg: %s=%s is neither 0 nor 1, taken as 0\n", kRtpReorderKey, value);
  return false;
}

}  // namespace voiced
