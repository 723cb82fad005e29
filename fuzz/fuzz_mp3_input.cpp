// The MP3 decoder (libmad behind Mp3_OpenFile / Mp3_Decode, then the PCM conversions to 8 kHz
// mu-law) on any file contents, taken in pieces of changing sizes as playback takes them.
//
//   bytes 0-3: piece sizes, used in turn (0: the one-frame call with no buffer; sizes above the
//              largest piece are refused); the rest: the file
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "media/mp3_decoder.h"
#include "media/pcm_convert.h"

using namespace voiced;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile file;
  fuzz::Bytes in(data, size);
  std::array<uint32_t, 4> sizes{};
  for (uint32_t& s : sizes) s = (in.u8() * 53u) % (kMp3MaxPiece + 2);
  file.assign(in.rest());

  MulawFeedback feedback;
  Mp3Ptr handle = Mp3_OpenFile(file.path().c_str(), feedback);
  if (!handle) std::abort();  // the file exists: it must open
  std::vector<uint8_t> out(kMp3MaxPiece + 1);
  int not_ready = 0;
  for (int call = 0; call < 4096; ++call) {
    const uint32_t len = sizes[call % sizes.size()];
    const int r = Mp3_Decode(handle.get(), len ? out.data() : nullptr, len);
    if (r == kMp3NotReady) {
      if (++not_ready > 64) break;  // a file never waits on anything: a long run of these is a hang
      continue;
    }
    not_ready = 0;
    if (len > kMp3MaxPiece && r != kMp3Fail) std::abort();
    if (r > 0 && static_cast<uint32_t>(r) != len) std::abort();
    // A one-frame call returns its length, 0, for a decoded frame: only a piece call can end.
    if ((r == kMp3End && len > 0) || (r == kMp3Fail && len <= kMp3MaxPiece)) break;
  }
  Mp3_Close(handle);
  if (handle) std::abort();
  return 0;
}
