// The key=value voice settings reader (Voice_global.cfg: tones, base gains, side tone, user ring
// tones) on any file contents, then the gain table and the DSP set-up built from what it read,
// as start-up builds them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/gain_model.h"
#include "config/voice_settings.h"
#include "dsp/dsp_boot.h"
#include "fuzz_support.h"

using namespace voiced;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  fuzz::scratch_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile file;
  file.assign({data, size});
  fuzz::FuzzDaemon f(fuzz::scratch_root());
  Daemon& d = *f.d;
  if (ReadVOICE_Global_Data(d.voice_data, file.path()) != 1) std::abort();
  for (const user_def_ring_t& ring : d.voice_data.user_def_ring)
    if (!std::memchr(ring.name.data(), 0, ring.name.size())) std::abort();  // names stay terminated
  Init_global_gain(d.gain, d.voice_data);
  setup_dsp(d.dsp, d.platform.paths, d.voice_data);
  return 0;
}
