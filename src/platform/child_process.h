#pragma once
// The child's side of starting a companion: it must get none of the daemon's descriptors or
// signal settings, however it is started.
#include <string>

namespace voiced {

// Called in a forked child just before exec: every signal back to its default disposition and
// unblocked (the daemon ignores SIGPIPE and handles SIGINT), every descriptor above 2 closed.
void prepare_child_for_exec();
// "/bin/sh -c COMMAND" in a cleaned child; waits for the shell and returns its wait status, or -1
// when no child could be created. A command ending in '&' leaves its program running.
int run_shell(const std::string& command);

}  // namespace voiced
