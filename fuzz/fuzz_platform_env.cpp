// The platform environment reader (/proc/avalanche/env: NAME<separator>value lines) on any file
// contents, for the variable the daemon reads and for names that are prefixes of others.
#include <cstdint>
#include <string>

#include "config/gain_model.h"
#include "fuzz_support.h"

using namespace voiced;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile file;
  file.assign({data, size});
  std::string value;
  for (const char* name : {"HANDSET_TYPE", "HANDSET", "H", ""}) Lib_Env_Read(file.path(), name, value);
  GainModel gain;
  Init_Hw_Handset(gain, file.path());
  return 0;
}
