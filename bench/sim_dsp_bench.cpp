// Cost of the simulated DSP inside the daemon's loop: a 30-second call per codec, driven the way
// the main loop drives it (a pass every 10 ms: take every packet the DSP made, write back 2-frame
// packets for playout), on an injected clock so the run takes only the CPU time it costs.
// Prints CPU time per call second and the heap allocations of the steady part.
//
// Build (no CMake target; the library must be built first):
//   g++ -O2 -std=c++20 -Isrc bench/sim_dsp_bench.cpp BUILD/libvoiced_lib.a \
//       $(pkg-config --libs spandsp) -lbcg729 -ldl -o BUILD/sim_dsp_bench
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "dsp/records.h"
#include "platform/sim/sim_dsp.h"
#include "platform/sim/test_signals.h"
#include "platform/sim/wav_file.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Result {
  double cpu_per_call_second = 0;
  uint64_t steady_allocations = 0;
  uint64_t packets = 0;
};

Result run_call(const std::string& dir, int32_t coder, int frame_samples) {
  using namespace voiced::dsp;
  int64_t now = 1'000'000'000;
  voiced::sim::SimDspOptions options;
  options.sim_dir = dir;
  options.now_ns = [&now] { return now; };
  voiced::sim::SimDsp dsp(std::move(options));
  const int fd = dsp.open();

  // Channel 0: handset microphone to handset receiver, as a routed call is.
  ChannelRecord r;
  r.set_header(GET_CHANNEL_CMD_E, 0);
  dsp.read(fd, r.raw);
  r.activation_block().set_i32<64>(coder);
  dsp.write(fd, r.block_record<kOpenBlockOffset, kOpenBlockSize>(OPEN_CHANNEL_CMD_E, 0).span());
  dsp.write(fd, r.block_record<kActivationBlockOffset, kActivationBlockSize>(ACTIVE_REGULAR_CHANNEL_CMD_E, 0).span());
  r.codec_block().set_i32<56>(1);  // handset microphone
  r.codec_block().set_i32<92>(1);  // handset receiver
  dsp.write(fd, r.block_record<kCodecBlockOffset, kCodecBlockSize>(CODEC_CNFG_CMD_E, 0).span());

  Result result;
  std::vector<uint8_t> pending;  // frames waiting for a 2-frame packet
  std::array<uint8_t, media::kPacketBufferSize> in{}, out{};
  uint16_t seq = 0;
  const int passes = 3000;
  const double cpu_start = cpu_seconds();
  uint64_t allocations_at_steady = 0;
  const int frames_per_packet = frame_samples == 240 ? 1 : 2;
  for (int pass = 0; pass < passes; ++pass) {
    if (pass == 100) allocations_at_steady = g_allocations.load();
    now += 10'000'000;
    for (;;) {
      MediaPacketRecord get;
      get.set_header(GET_PACKET_CMD_E, 1);
      if (dsp.read(fd, get.raw, in) != 0) break;
      ++result.packets;
      if (get.f().u32<16>() != media::kProtocolRtp) continue;
      const uint32_t length = get.f().u32<32>();
      pending.insert(pending.end(), in.begin() + 16, in.begin() + 4 + length);
      const size_t frame = length - 12;
      if (pending.size() < frame * frames_per_packet) continue;
      out.fill(0);
      out[4] = 0x80;
      out[6] = static_cast<uint8_t>(seq >> 8);
      out[7] = static_cast<uint8_t>(seq);
      ++seq;
      std::copy(pending.begin(), pending.end(), out.begin() + 16);
      MediaPacketRecord send;
      send.set_header(SEND_PACKET_CMD_E, 0);
      send.f().set_u32<12>(1);
      send.f().set_u32<16>(1);
      send.f().set_u32<24>(static_cast<uint32_t>(16 + pending.size()));
      dsp.write(fd, send.span(), out);
      pending.clear();
    }
  }
  result.steady_allocations = g_allocations.load() - allocations_at_steady;
  result.cpu_per_call_second = (cpu_seconds() - cpu_start) / (passes / 100.0);
  return result;
}

}  // namespace

void* operator new(size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main() {
  const std::string dir = (std::filesystem::temp_directory_path() / "voiced-sim-bench").string();
  std::filesystem::create_directories(dir);
  voiced::sim::write_wav_8k(dir + "/mic-handset.wav", voiced::sim::make_speech_like(10.0, 1));
  struct Codec {
    const char* name;
    int32_t coder;
    int frame_samples;
  } codecs[] = {{"PCMU", 4, 80}, {"PCMA", 3, 80}, {"G.722", 56, 80}, {"G.729", 27, 80}, {"G.723.1", 26, 240}};
  std::printf("30-second call per codec, one DSP channel, capture and playout\n");
  for (const Codec& c : codecs) {
    const Result r = run_call(dir, c.coder, c.frame_samples);
    std::printf("%-8s CPU %.3f ms per call second (%.3f %% of one core), %llu allocations in 29 s steady, %llu packets\n",
                c.name, r.cpu_per_call_second * 1e3, r.cpu_per_call_second * 100.0,
                static_cast<unsigned long long>(r.steady_allocations), static_cast<unsigned long long>(r.packets));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
