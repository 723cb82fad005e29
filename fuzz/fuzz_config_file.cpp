// The sectioned settings reader (voice.cfg, "[SECTION]" then key=value lines) on any file
// contents, then the look-ups the daemon makes in it and the RTP_REORDER setting read from it.
// The line helpers get the input as a line of their own.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "config/config_file.h"
#include "config/rtp_reorder_setting.h"
#include "fuzz_support.h"

using namespace voiced;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile file;
  file.assign({data, size});
  auto cfg = ConfigFile_Load(file.path());
  if (!cfg) std::abort();  // the file exists: it must load
  for (const char* section : {"BROCAST", "brocast", "", "VOICE"}) {
    for (const char* key : {"RTP_REORDER", "IP", "PORT", "", "x"}) {
      const char* value = ConfigFile_FetchValue(cfg.get(), section, key);
      if (value) (void)std::strlen(value);
    }
  }
  // Every section and item the reader kept, looked up by its own name.
  for (const ConfigSection& s : cfg->sections)
    for (const ConfigItem& item : s.items) ConfigFile_FetchValue(cfg.get(), s.section_name.c_str(), item.key.c_str());
  ReadRtpReorderSetting(file.path());

  const std::string_view line(reinterpret_cast<const char*>(data), size);
  StripSpaceAndTab(line);
  if (getstr_before_equal(line).size() > 31) std::abort();
  getstr_after_equal(line);
  return 0;
}
