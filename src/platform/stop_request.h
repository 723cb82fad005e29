#pragma once
// SIGINT: the handler only records the request; the daemon acts on it from ordinary code
// (between passes, and inside every blocking sleep), where killing companions is safe.
#include <functional>

namespace voiced {

void install_stop_signal();            // SIGINT handler (no SA_RESTART: blocking calls return)
bool stop_requested();
void clear_stop_request();             // for tests
// Readable once a stop has been requested (-1 before install_stop_signal): a wait that polls it
// cannot sleep through a SIGINT that arrived just before the wait began.
int stop_wakeup_fd();
// What to do when a stop is seen inside a blocking sleep (set by the daemon: kill the
// companions, flush, exit with status 1). Does nothing when unset.
void set_stop_action(std::function<void()> action);
void run_stop_action();

}  // namespace voiced
