// The command dispatcher with every command's payload, on a fresh daemon per input. The input is a
// sequence of steps; each step is either one command message as a companion sends it, or a few
// main-loop passes (timers, tone ends, the media pumps and the heartbeat rules run in between).
//
//   step byte s, s % 4 != 3: command: code (1 byte), payload length (1 byte), payload;
//                            from the UI agent when bit 2 of s is set, else from the SIP agent
//   step byte s, s % 4 == 3: (s >> 2) % 16 + 1 passes
//
// Commands that start RTP bind sockets and send to addresses from the input, and commands that
// play, record or fetch name files and URLs: the target runs in a private network namespace with
// a private tmpfs as its root (no wget there, and nothing to reach), cleared before every input.
// It needs -artifact_prefix=DIR/ (scripts/fuzz.sh gives one).
#include <cstdint>

#include "control/dispatcher.h"
#include "fuzz_support.h"

using namespace voiced;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::isolate_network();
  fuzz::quiet_stdout();
  fuzz::isolate_filesystem(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::clear_private_root();
  fuzz::Bytes in(data, size);
  fuzz::FuzzDaemon f(fuzz::scratch_root());
  Daemon& d = *f.d;
  int passes_left = 2000;  // bounds the run time of one input
  while (!in.empty()) {
    const uint8_t step = in.u8();
    if (step % 4 == 3) {
      for (int n = (step >> 2) % 16 + 1; n > 0 && passes_left > 0; --n, --passes_left) run_pass(d, f.loop);
      continue;
    }
    fifo_data msg;
    msg.head.CMD = in.u8();
    const auto payload = in.take(in.u8());
    msg.data.assign(payload.begin(), payload.end());
    msg.head.len = static_cast<int32_t>(msg.data.size());
    dial_client_cmd(d, msg, (step & 4) ? 1 : 2);
  }
  return 0;
}
