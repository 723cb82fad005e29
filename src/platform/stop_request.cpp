#include "platform/stop_request.h"

#include <signal.h>

#include <csignal>

namespace voiced {
namespace {

// The one piece of process-wide state: a signal can only reach the daemon through it.
volatile std::sig_atomic_t g_stop = 0;
std::function<void()>& stop_action() {
  static std::function<void()> action;
  return action;
}

void on_sigint(int) { g_stop = 1; }

}  // namespace

void install_stop_signal() {
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
}

bool stop_requested() { return g_stop != 0; }
void clear_stop_request() { g_stop = 0; }
void set_stop_action(std::function<void()> action) { stop_action() = std::move(action); }
void run_stop_action() {
  if (stop_action()) stop_action()();
}

}  // namespace voiced
