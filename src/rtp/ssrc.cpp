#include "rtp/ssrc.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/unique_fd.h"

namespace voiced {

namespace {

bool from_getrandom(uint32_t& out) {
  ssize_t got = -1;
  do {
    got = getrandom(&out, sizeof out, GRND_NONBLOCK);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof out);
}

bool from_urandom(uint32_t& out) {
  const UniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  ssize_t got = -1;
  do {
    got = read(fd.get(), &out, sizeof out);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof out);
}

// Only when neither source answers (no /dev in a broken root): the monotonic clock's nanoseconds
// mixed with the process id differ between phones far better than the time in seconds.
uint32_t from_clock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
               (static_cast<uint64_t>(getpid()) << 20);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<uint32_t>(x);
}

}  // namespace

uint32_t random_ssrc() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint32_t value = 0;
    if (!from_getrandom(value) && !from_urandom(value)) value = from_clock();
    if (value != 0) return value;  // 0 means "not chosen yet" to the channel record
  }
  return 1;
}

}  // namespace voiced
