// MP3 decoding speed of the daemon's decoder: an MP3 file decoded to 8 kHz mono mu-law in 80-byte
// pieces, as file playback asks for them. Prints the seconds of audio produced and the CPU
// seconds spent, without process start-up. Built and run by bench/mp3_bench.sh.
//
//   g++ -O2 -std=c++20 -Isrc bench/mp3_bench.cpp BUILD/libvoiced_lib.a $(pkg-config --libs mad)
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "media/mp3_decoder.h"

namespace {

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mp3_bench FILE.mp3 [REPEAT]\n");
    return 2;
  }
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 1;
  voiced::MulawFeedback feedback;
  uint64_t bytes = 0;
  uint8_t frame[80];
  unsigned checksum = 0;
  std::FILE* quiet = std::freopen("/dev/null", "w", stdout);  // the decoder's diagnostic lines
  (void)quiet;
  const double start = cpu_seconds();
  for (int r = 0; r < repeat; ++r) {
    voiced::Mp3Ptr mp3 = voiced::Mp3_OpenFile(argv[1], feedback);
    if (!mp3) return 1;
    int n;
    while ((n = voiced::Mp3_Decode(mp3.get(), frame, sizeof frame)) > 0 || n == voiced::kMp3NotReady) {
      if (n > 0) {
        bytes += static_cast<uint64_t>(n);
        checksum += frame[0];
      }
    }
    voiced::Mp3_Close(mp3);
  }
  const double cpu = cpu_seconds() - start;
  std::fprintf(stderr, "audio_s %.3f cpu_s %.4f (checksum %u)\n", static_cast<double>(bytes) / 8000.0, cpu, checksum);
  return 0;
}
