// The floor of a 10 ms pass: a loop that does nothing but wait in ppoll for the next 10 ms
// boundary of the monotonic clock, as the daemon's pacer does during a call. Runs until SIGINT or
// SIGTERM.
//
//   g++ -O2 -o BUILD/wait_floor bench/wait_floor.cpp
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cstdint>

namespace {

volatile sig_atomic_t stop = 0;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main() {
  struct sigaction sa {};
  sa.sa_handler = [](int) { stop = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  constexpr int64_t kPassNs = 10'000'000;
  while (!stop) {
    const int64_t now = now_ns();
    const int64_t left = (now / kPassNs + 1) * kPassNs - now;
    timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    ppoll(nullptr, 0, &ts, nullptr);
  }
  return 0;
}
