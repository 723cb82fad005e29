#include "platform/sim/sim_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/child_process.h"
#include "platform/unique_fd.h"

namespace voiced {
namespace {

// True once the child has been collected (now, or by someone else before).
bool ended(pid_t pid) {
  const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

SimProcesses::~SimProcesses() { reap(); }

pid_t SimProcesses::spawn(const std::string& path, const std::string& argv0) {
  // A missing program is simply not started (the phone would fork a child that fails).
  if (::access(path.c_str(), X_OK) != 0) return 0;
  pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    prepare_child_for_exec();
    char* const argv[] = {const_cast<char*>(argv0.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    ::_exit(0);
  }
  children_.push_back({pid, argv0});
  return pid;
}

void SimProcesses::start_background(const std::string& path) {
  auto slash = path.find_last_of('/');
  spawn(path, slash == std::string::npos ? path : path.substr(slash + 1));
}

void SimProcesses::signal_by_name(std::string_view name, int sig, bool wait) {
  for (auto& c : children_) {
    if (c.name != name) continue;
    ::kill(c.pid, sig);
    if (wait) ::waitpid(c.pid, nullptr, 0);
  }
  if (wait) {
    std::erase_if(children_, [&](const Child& c) { return c.name == name; });
  }
  reap();
}

void SimProcesses::kill_all_9(std::string_view name) { signal_by_name(name, SIGKILL, true); }

void SimProcesses::kill_all(std::string_view name) { signal_by_name(name, SIGTERM, false); }

void SimProcesses::reboot() {
  std::printf("reboot requested: simulated phone, creating %s\n", paths_("/tmp/reboot-requested").c_str());
  std::fflush(stdout);
  UniqueFd fd(::open(paths_("/tmp/reboot-requested").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                     0644));
}

void SimProcesses::reap() {
  // Only the companions: other children of the daemon (a URL fetcher) are collected by their
  // owners, which must never see their pid taken and perhaps reused behind their back.
  std::erase_if(children_, [](const Child& c) { return ended(c.pid); });
}

}  // namespace voiced
