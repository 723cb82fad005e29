// The phone's platform: the real device nodes and the shell commands of the phone.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/platform.h"
#include "platform/poll_pacer.h"
#include "platform/unique_fd.h"

namespace voiced {
namespace {

// True once the child has been collected (now, or by someone else before).
bool ended(pid_t pid) {
  const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

constexpr uint32_t kDevicePassUs = 10000;

class DeviceHook final : public HookDevice {
 public:
  explicit DeviceHook(std::string path) : path_(std::move(path)) {}
  void open() override { fd_.reset(::open(path_.c_str(), O_RDWR | O_CLOEXEC)); }
  int read_tick(uint32_t& ticks) override {
    if (fd_.get() < 0) return -1;
    return ::ioctl(fd_.get(), 3, &ticks);
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

class DeviceTimer final : public TimerRegion {
 public:
  explicit DeviceTimer(std::string path) : path_(std::move(path)) {}
  volatile uint32_t* map_region(uint32_t physical_address, uint32_t length) override {
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
    if (fd.get() < 0) return nullptr;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), physical_address);
    if (p == MAP_FAILED) return nullptr;
    // The mapping outlives the descriptor and stays for the life of the process.
    return static_cast<volatile uint32_t*>(p);
  }

 private:
  std::string path_;
};

class DeviceProcesses final : public ProcessControl {
 public:
  pid_t spawn(const std::string& path, const std::string& argv0) override {
    pid_t pid = ::fork();
    if (pid < 0) return 0;
    if (pid == 0) {
      prepare_child_for_exec();
      char* const argv[] = {const_cast<char*>(argv0.c_str()), nullptr};
      ::execv(path.c_str(), argv);
      ::_exit(0);
    }
    spawned_.push_back(pid);
    return pid;
  }
  void kill_all_9(std::string_view name) override { run("killall -9 " + std::string(name)); }
  void kill_all(std::string_view name) override { run("killall " + std::string(name)); }
  void start_background(const std::string& path) override { run(path + " &"); }
  void reboot() override { run("reboot"); }
  void reap() override {
    // Only what spawn() started: other children of the daemon (a URL fetcher) are collected by
    // their owners, which must never see their pid taken and perhaps reused behind their back.
    std::erase_if(spawned_, [](pid_t pid) { return ended(pid); });
  }

 private:
  std::vector<pid_t> spawned_;
  static void run(const std::string& command) {
    // Results are not checked: a companion that is not running is not an error. Not system():
    // the shell and what it starts must not inherit the daemon's descriptors or its ignored
    // SIGPIPE.
    run_shell(command);
  }
};

class DeviceDsp final : public DspDriver {
 public:
  explicit DeviceDsp(std::string path) : path_(std::move(path)) {}
  int open() override { return ::open(path_.c_str(), O_RDWR | O_CLOEXEC); }
  void close(int fd) override {
    if (fd > 0) ::close(fd);
  }
  int read(int fd, std::span<uint8_t> record, std::span<uint8_t>) override {
    ssize_t r = ::read(fd, record.data(), record.size());
    return r < 0 ? -1 : static_cast<int>(r);
  }
  int write(int fd, std::span<const uint8_t> record, std::span<const uint8_t>) override {
    ssize_t r = ::write(fd, record.data(), record.size());
    return r < 0 ? -1 : static_cast<int>(r);
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<Platform> make_device_platform(const PlatformOptions& options) {
  auto p = std::make_unique<Platform>();
  p->paths = Paths(options.root);
  p->kind = PlatformKind::device;
  p->hook = std::make_unique<DeviceHook>(p->paths("/dev/hook/0"));
  p->timer = std::make_unique<DeviceTimer>(p->paths("/dev/mem"));
  p->processes = std::make_unique<DeviceProcesses>();
  p->dsp = std::make_unique<DeviceDsp>(p->paths("/dev/dsp/0"));
  // The phone's 1 us sleep yields for one 10 ms scheduler tick; the same pace, with the check of
  // the FIFOs and sockets and the idle wait in the one call.
  p->pacer = std::make_unique<PollPacer>(kDevicePassUs);
  p->sleep_us = sleep_microseconds;
  return p;
}

}  // namespace voiced
