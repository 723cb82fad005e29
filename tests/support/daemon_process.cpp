/*
 * Runs the daemon as a child process and watches it from outside, through its log file and exit
 * status. The root directory has to exist before start(), as the child opens its log there.
 * Waiting is done by polling: the log is read afresh each time, while running() collects the exit
 * status and stores it. Once it is stored, the pid is no longer signalled or waited for, since the
 * system may reuse the number.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace voiced::test {
namespace fs = std::filesystem;

TempRoot::TempRoot(const std::string& tag) {
  std::string tmpl = (fs::temp_directory_path() / (tag + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
  // the template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempRoot::~TempRoot() {
  if (std::getenv("VOICED_KEEP_TEST_ROOT")) return;
  std::error_code ec;
  // With an error_code, a failed removal is not thrown out of the destructor, which would end the
  // program.
  fs::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& text, bool executable) {
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner scope closes the stream, and so writes out its buffer, before the mode is set.
    // Linux also refuses to execute a file that is still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (executable) ::chmod(path.c_str(), 0755);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string, so a log can be polled before it exists.
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> slow_passes_running(const std::string& output, uint32_t code) {
  std::vector<std::string> found;
  const std::string named = " command " + std::to_string(code);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("slow pass:", 0) != 0) continue;
    const size_t at = line.find(named);
    // The character after the number must not be a digit, or code 1 would also match " command
    // 12". When the number ends the line, the index equals the line's size and reads a null
    // character, which passes.
    if (at != std::string::npos && !std::isdigit(static_cast<unsigned char>(line[at + named.size()])))
      found.push_back(line);
  }
  return found;
}

bool maps_file(pid_t pid, const std::string& name) {
  return read_file("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// Gives the exit code, 127 when exec fails, and -1 when fork fails or a signal ended the child.
int run_and_wait(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool provision(const std::string& root, const std::vector<std::string>& args) {
  std::vector<std::string> argv{VOICECTL_BINARY, "provision", root};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_and_wait(argv) == 0;
}

DaemonProcess::DaemonProcess(std::string root, std::vector<std::string> extra_args,
                             std::map<std::string, std::string> env)
    : root_(std::move(root)), args_(std::move(extra_args)), env_(std::move(env)) {
  log_path_ = root_ + "/voiced.log";
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool DaemonProcess::start() {
  std::vector<std::string> argv{VOICED_BINARY, "--root", root_, "--platform", "sim"};
  argv.insert(argv.end(), args_.begin(), args_.end());
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // Closing comes after the log is in place. Done earlier, open() could return a freed number,
    // and dup2 would fill the descriptors again.
    for (int closed : closed_) ::close(closed);
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // True means only that fork worked. A failed exec shows up later as exit status 127.
  return true;
}

std::string DaemonProcess::output() const { return read_file(log_path_); }

size_t DaemonProcess::count_output(const std::string& text) const {
  std::string out = output();
  size_t n = 0;
  for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + text.size())) ++n;
  return n;
}

bool DaemonProcess::running() {
  if (status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // A child can be reaped only once, so the result is kept. Death by signal 9 is stored as 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

bool DaemonProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    // The daemon may have written the text and exited after the read above, so the log is read
    // once more.
    if (!running()) return output().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool DaemonProcess::wait_ready(std::chrono::milliseconds timeout) {
  // Device setup reports "passed" just before the remaining start-up steps and the loop.
  if (!wait_for_output("passed", timeout)) return false;
  // The pause gives a failure in those remaining steps time to end the process, which running()
  // then reports.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return running();
}

void DaemonProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

}  // namespace voiced::test
