// The assembling reader of the command FIFOs, fed through a real pipe in pieces the input chooses,
// as a companion's writes arrive: a message may come split anywhere, with a header asking for any
// length, with garbage between messages.
//
//   input: repeated [piece length (1 byte)] [that many bytes]
//
// After each piece the reader runs until it has nothing more; every message it delivers must carry
// exactly the payload length its header announced.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "control/fifo_transport.h"
#include "fuzz_support.h"

using namespace voiced;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
  fuzz::Bytes in(data, size);
  FifoReaders readers;
  init_dsp_control(readers);
  while (!in.empty()) {
    const auto piece = in.take(in.u8());
    if (!piece.empty() && ::write(fds[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
    for (int reads = 0; reads < 64; ++reads) {
      fifo_data msg;
      if (DSPUARead_Fifo(fds[0], readers, msg) != 1) break;
      if (msg.head.len < 0 || msg.data.size() != static_cast<size_t>(msg.head.len)) std::abort();
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
