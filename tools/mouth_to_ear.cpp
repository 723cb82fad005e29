// mouth_to_ear: how late one simulated phone's receiver played what another phone's microphone
// said, over a stretch of time. The soak measures each phone at its start and at its end with it.
//
//   mouth_to_ear SAID_ROOT HEARD_ROOT FROM_NS TO_NS
//
// The roots are the phones' directories (voicectl provision); the handset microphone of the first
// is compared with the handset receiver of the second, on the simulators' timelines, between two
// instants of the monotonic clock. Prints "delay_ms=D similarity=S windows=N"; exit status 1 when
// a file is missing or no window could be compared.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/call_report.h"
#include "client/trace_summary.h"
#include "platform/sim/wav_file.h"

namespace {

// Long enough for a playout that fell far behind: a delay that grew must be measured, not missed.
constexpr double kMaxDelayS = 1.0;

int run(const std::string& said_root, const std::string& heard_root, int64_t from_ns, int64_t to_ns) {
  using namespace voiced;
  const auto said_trace = client::summarize_trace_file(said_root + "/sim/dsp-trace.jsonl");
  const auto heard_trace = client::summarize_trace_file(heard_root + "/sim/dsp-trace.jsonl");
  if (!said_trace || !heard_trace || said_trace->start_ns == 0 || heard_trace->start_ns == 0) {
    std::printf("mouth_to_ear: a simulator trace is missing or has no start line\n");
    return 1;
  }
  const auto said = sim::read_wav_8k(said_root + "/sim/mic-handset.wav");
  const auto heard = sim::read_wav_8k(heard_root + "/sim/out-handset.wav");
  if (!said || !heard) {
    std::printf("mouth_to_ear: %s/sim/mic-handset.wav or %s/sim/out-handset.wav cannot be read\n", said_root.c_str(),
                heard_root.c_str());
    return 1;
  }
  const client::DirectionReport d = client::compare_speech(*said, said_trace->start_ns, *heard, heard_trace->start_ns,
                                                           from_ns, to_ns, {}, kMaxDelayS);
  std::printf("delay_ms=%.1f similarity=%.3f windows=%d\n", d.delay_ms, d.similarity, d.windows);
  return d.windows > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: mouth_to_ear SAID_ROOT HEARD_ROOT FROM_NS TO_NS\n");
    return 2;
  }
  char* end = nullptr;
  const long long from_ns = std::strtoll(argv[3], &end, 10);
  if (*end) return 2;
  const long long to_ns = std::strtoll(argv[4], &end, 10);
  if (*end) return 2;
  return run(argv[1], argv[2], from_ns, to_ns);
}
