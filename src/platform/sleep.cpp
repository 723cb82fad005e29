#include <time.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/stop_request.h"

namespace voiced {

void sleep_microseconds(uint64_t us) {
  timespec left{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  // A signal (SIGINT) interrupts the sleep so that the stop is acted on at once.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    if (stop_requested()) {
      run_stop_action();
      return;
    }
  }
  if (stop_requested()) run_stop_action();
}

}  // namespace voiced
