// The paging receiver's settings (section "BROCAST" of voice.cfg) on any file contents, and the
// port and group the receiver then uses.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "rtp/paging_settings.h"

using namespace voiced;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile file;
  file.assign({data, size});
  brocast_cfg_t cfg;
  Init_Brocast_data(cfg);
  if (Read_BROCAST_Data(cfg, file.path()) != 0) std::abort();
  if (!std::memchr(cfg.addr.data(), '\0', cfg.addr.size())) std::abort();  // the group stays a C string
  const int32_t port = brocast_local_port(cfg);
  const auto group = brocast_group(cfg);
  if (port == 0 || group.empty() || group.size() >= cfg.addr.size()) std::abort();
  return 0;
}
