#pragma once
// Runs the real voiced binary on a temporary root with the simulated platform, for integration
// tests: provisioning, start, output watching, signals and exit status.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace voiced::test {

// A scratch directory, removed when the test ends (kept when VOICED_KEEP_TEST_ROOT is set).
class TempRoot {
 public:
  explicit TempRoot(const std::string& tag = "voiced");
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes `text` to ROOT/rel (creating directories), optionally executable.
void write_file(const std::string& path, const std::string& text, bool executable = false);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Whether a process has a file whose path contains `name` mapped.
bool maps_file(pid_t pid, const std::string& name);

// The main-loop watchdog's slow-pass lines in a daemon's output that name command `code` as run
// in the pass.
std::vector<std::string> slow_passes_running(const std::string& output, uint32_t code);

// Runs `voicectl provision ROOT [args]`; true on success.
bool provision(const std::string& root, const std::vector<std::string>& args = {});

class DaemonProcess {
 public:
  DaemonProcess(std::string root, std::vector<std::string> extra_args = {},
                std::map<std::string, std::string> env = {});
  ~DaemonProcess();  // SIGKILL if still running
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Standard descriptors (0, 1, 2) the daemon is started without; call before start().
  void start_with_closed(std::vector<int> fds) { closed_ = std::move(fds); }
  bool start();
  pid_t pid() const { return pid_; }
  const std::string& log_path() const { return log_path_; }
  std::string output() const;
  // True once the output contains `text` (polled), false on timeout or when the daemon died first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // Count of occurrences of `text` in the output so far.
  size_t count_output(const std::string& text) const;
  // Waits until start-up has reached the main loop (DSP set up and FIFOs created).
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void signal(int sig);
  // The exit status once it has exited, nullopt while it is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

 private:
  std::string root_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
  std::vector<int> closed_;
  std::string log_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace voiced::test
