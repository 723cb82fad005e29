#include "fuzz_support.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "audio/dsp_port.h"
#include "config/gain_model.h"
#include "config/voice_settings.h"
#include "dsp/dsp_boot.h"
#include "platform/sim/sim_dsp.h"

namespace voiced::fuzz {
namespace {

class TickPerRead final : public HookDevice {
 public:
  void open() override {}
  int read_tick(uint32_t& ticks) override {
    ticks = ++ticks_;
    return 0;
  }

 private:
  uint32_t ticks_ = 0;
};

// Companions are never started, killed or rebooted for: the fuzzer is one process.
class NoProcesses final : public ProcessControl {
 public:
  pid_t spawn(const std::string&, const std::string&) override { return 0; }
  void kill_all_9(std::string_view) override {}
  void kill_all(std::string_view) override {}
  void start_background(const std::string&) override {}
  void reboot() override {}
  void reap() override {}
};

// Ends a pass at once and reports every descriptor ready, as a pacer that cannot tell does.
class NoWaitPacer final : public PassPacer {
 public:
  void end_pass(std::span<const int>, std::span<uint8_t> ready) override {
    for (uint8_t& r : ready) r = 1;
  }
};

}  // namespace

void quiet_stdout() {
  const char* verbose = std::getenv("VOICED_FUZZ_VERBOSE");
  if (verbose && std::strcmp(verbose, "1") == 0) return;
  std::fflush(stdout);
  if (!std::freopen("/dev/null", "w", stdout)) std::fprintf(stderr, "cannot silence standard output\n");
}

void isolate_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "fuzz: cannot make a private network namespace (%s); run as root or under "
                         "'unshare -rn'. Refusing to send fuzzed traffic on the host's network.\n",
                 std::strerror(errno));
    std::abort();
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr)) != 0) {
    std::fprintf(stderr, "fuzz: cannot bring up the private loopback (%s)\n", std::strerror(errno));
    std::abort();
  }
  ::close(s);
}

InputFile::InputFile() {
  fd_ = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd_ < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void InputFile::assign(std::span<const uint8_t> bytes) {
  if (::ftruncate(fd_, 0) != 0) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

const std::string& scratch_root() {
  static const std::string root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/voiced-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::filesystem::create_directories(pattern + "/tmp");
    return pattern;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_root(), ec);
    });
    return true;
  }();
  (void)cleanup;
  return root;
}

FuzzDaemon::FuzzDaemon(const std::string& root) : platform(std::make_unique<Platform>()) {
  Platform& p = *platform;
  p.paths = Paths(root);
  p.kind = PlatformKind::sim;
  p.hook = std::make_unique<TickPerRead>();
  p.processes = std::make_unique<NoProcesses>();
  p.pacer = std::make_unique<NoWaitPacer>();
  p.sleep_us = [](uint64_t) {};
  sim::SimDspOptions options;  // no sim_dir: no microphones, receivers or trace files
  options.now_ns = [t = int64_t{0}]() mutable { return t += 1'000'000; };
  p.dsp = std::make_unique<sim::SimDsp>(std::move(options));

  d = std::make_unique<Daemon>(p);
  InitVOICE_Global_data(d->voice_data);
  Init_global_gain(d->gain, d->voice_data);
  for (DspPort& port : d->main_struct.dsp_port) Init_Port_Dital(port);
  // A boot marker makes set-up skip the firmware download, as after a restart of the daemon.
  if (FILE* f = std::fopen(p.paths(kBootMarkerPath).c_str(), "w")) std::fclose(f);
  setup_dsp(d->dsp, p.paths, d->voice_data);
  d->Sip_alive_Fg = 1;
  begin_loop(*d, loop);
}

}  // namespace voiced::fuzz
