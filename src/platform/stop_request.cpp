#include "platform/stop_request.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace voiced {
namespace {

// The one piece of process-wide state: a signal can only reach the daemon through it. The pipe
// carries the request into poll sets; both ends are close-on-exec and never block.
volatile std::sig_atomic_t g_stop = 0;
int g_wake_read = -1;
int g_wake_write = -1;
std::function<void()>& stop_action() {
  static std::function<void()> action;
  return action;
}

void on_sigint(int) {
  g_stop = 1;
  if (g_wake_write >= 0) {
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = ::write(g_wake_write, "x", 1);  // full: already readable
    errno = saved;
  }
}

}  // namespace

void install_stop_signal() {
  if (g_wake_read < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_wake_read = fds[0];
      g_wake_write = fds[1];
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
}

bool stop_requested() { return g_stop != 0; }
void clear_stop_request() {
  g_stop = 0;
  char drain[64];
  while (g_wake_read >= 0 && ::read(g_wake_read, drain, sizeof drain) > 0) {
  }
}
int stop_wakeup_fd() { return g_wake_read; }
void set_stop_action(std::function<void()> action) { stop_action() = std::move(action); }
void run_stop_action() {
  if (stop_action()) stop_action()();
}

}  // namespace voiced
