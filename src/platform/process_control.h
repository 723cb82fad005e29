#pragma once
// Starting and stopping the companion programs, and rebooting. The device side runs the shell
// commands of the phone; the sim side only ever touches processes it started itself.
#include <string>
#include <string_view>
#include <sys/types.h>

namespace voiced {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;

  // fork + execv(path, {argv0}); the child's pid, or 0 when it could not be created.
  virtual pid_t spawn(const std::string& path, const std::string& argv0) = 0;
  // "killall -9 NAME"
  virtual void kill_all_9(std::string_view name) = 0;
  // "killall NAME" (SIGTERM)
  virtual void kill_all(std::string_view name) = 0;
  // "PATH &": start a program in the background and do not wait for it.
  virtual void start_background(const std::string& path) = 0;
  // "reboot"
  virtual void reboot() = 0;
  // Collect children that have ended, so restarts never leave zombies behind.
  virtual void reap() = 0;
};

}  // namespace voiced
