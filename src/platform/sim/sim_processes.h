#pragma once
// Process control on a PC: companions run from under ROOT without a shell, and only the
// processes this daemon started are ever signalled. "reboot" leaves a marker file instead.
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process_control.h"

namespace voiced {

class SimProcesses final : public ProcessControl {
 public:
  explicit SimProcesses(Paths paths) : paths_(std::move(paths)) {}
  ~SimProcesses() override;

  pid_t spawn(const std::string& path, const std::string& argv0) override;
  void kill_all_9(std::string_view name) override;
  void kill_all(std::string_view name) override;
  void start_background(const std::string& path) override;
  void reboot() override;
  void reap() override;

  // The companions still running, for tests.
  size_t running() const { return children_.size(); }

 private:
  struct Child {
    pid_t pid;
    std::string name;
  };
  void signal_by_name(std::string_view name, int sig, bool wait);

  Paths paths_;
  std::vector<Child> children_;
};

}  // namespace voiced
