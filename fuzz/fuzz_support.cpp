#include "fuzz_support.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "audio/dsp_port.h"
#include "config/gain_model.h"
#include "config/voice_settings.h"
#include "dsp/dsp_boot.h"
#include "platform/sim/sim_dsp.h"

// Present when a sanitizer runtime is linked (the libFuzzer build); the seed replays of the plain
// test build have none.
#pragma weak __sanitizer_symbolize_pc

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

// Ends a pass at once and reports every descriptor ready, as a pacer that cannot tell does. An
// idle daemon asking to sleep over several passes gets one: the input decides how many pass.
class NoWaitPacer final : public PassPacer {
 protected:
  uint32_t wait(std::span<const int>, std::span<uint8_t> ready, uint32_t) override {
    for (uint8_t& r : ready) r = 1;
    return 1;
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

namespace {

namespace fs = std::filesystem;

// Paths inside the private root that clear_private_root() leaves alone: `kept` with their
// contents, `emptied` as empty directories.
std::vector<std::string> kept;
std::vector<std::string> emptied;

[[noreturn]] void refuse_private_root(const char* what) {
  std::fprintf(stderr, "fuzz: cannot make a private root (%s: %s); run as root or under 'unshare -rmn'. "
                       "Refusing to let fuzzed commands create files on the host.\n",
               what, std::strerror(errno));
  std::abort();
}

std::string normal_absolute(const std::string& cwd, std::string_view p) {
  fs::path path = p.empty() || p[0] != '/' ? fs::path(cwd) / p : fs::path(p);
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A host path to bind into the private root at the same path, held open (in the new mount
// namespace) from before the tmpfs covers anything.
struct Bind {
  std::string path;
  int fd = -1;
  bool dir = false;
};

void open_bind(Bind& b) {
  b.fd = ::open(b.path.c_str(), O_PATH | O_CLOEXEC);
  if (b.fd < 0) return;  // a missing corpus or dict: libFuzzer says so itself
  struct stat st;
  if (::fstat(b.fd, &st) != 0) refuse_private_root(b.path.c_str());
  b.dir = S_ISDIR(st.st_mode);
}

bool has_prefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_ancestor(const std::string& dir, const std::string& path) {
  return dir == "/" ? path.size() > 1 : has_prefix(path, dir + "/");
}

void clear_dir(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e.path());
  for (const fs::path& e : entries) {
    const std::string p = e.string();
    if (std::find(kept.begin(), kept.end(), p) != kept.end()) continue;
    bool holds_kept = std::find(emptied.begin(), emptied.end(), p) != emptied.end();
    for (const auto* list : {&kept, &emptied}) {
      for (const std::string& k : *list) holds_kept = holds_kept || is_ancestor(p, k);
    }
    if (holds_kept && fs::is_directory(fs::symlink_status(e, ec))) {
      clear_dir(e);
    } else {
      fs::remove_all(e, ec);
    }
  }
}

}  // namespace

void isolate_filesystem(int argc, char** argv) {
  char cwd_buf[4096];
  if (!::getcwd(cwd_buf, sizeof cwd_buf)) refuse_private_root("getcwd");
  const std::string cwd = cwd_buf;

  std::vector<Bind> binds;
  bool artifacts = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.empty()) continue;
    if (a[0] != '-') {
      binds.push_back({normal_absolute(cwd, a)});  // a corpus directory or an input to run
    } else if (has_prefix(a, "-artifact_prefix=") || has_prefix(a, "-exact_artifact_path=")) {
      const std::string_view v = a.substr(a.find('=') + 1);
      const size_t slash = v.rfind('/');
      if (slash == std::string_view::npos) {
        std::fprintf(stderr, "fuzz: %s must name a directory: the working directory is not kept\n", argv[i]);
        std::abort();
      }
      const std::string dir = normal_absolute(cwd, v.substr(0, slash + 1));
      struct stat st;
      if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "fuzz: the artifact directory of %s does not exist\n", argv[i]);
        std::abort();
      }
      binds.push_back({dir});
      artifacts = true;
    } else if (has_prefix(a, "-dict=")) {
      binds.push_back({normal_absolute(cwd, a.substr(6))});
    }
  }
  if (!artifacts) {
    std::fprintf(stderr, "fuzz: give -artifact_prefix=DIR/ (or -exact_artifact_path=): this target runs in a "
                         "private root and a finding written to the working directory would be lost\n");
    std::abort();
  }

  // Starts the symbolizer now, while it can still see the binaries, for the reports of findings.
  char symbol[256];
  if (__sanitizer_symbolize_pc != nullptr)
    __sanitizer_symbolize_pc(reinterpret_cast<void*>(&isolate_filesystem), "%F", symbol, sizeof symbol);

  if (::unshare(CLONE_NEWNS) != 0) refuse_private_root("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse_private_root("private /");
  for (Bind& b : binds) open_bind(b);
  // Covering /tmp in this namespace leaves no mount point behind on the host.
  const std::string top = "/tmp";
  if (::mount("voiced-fuzz", top.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,nr_inodes=16384,mode=0755") != 0)
    refuse_private_root("tmpfs");
  std::error_code ec;
  auto bind = [&](const std::string& source, const std::string& path, bool dir, bool read_only = false) {
    const std::string target = top + path;
    fs::create_directories(fs::path(target).parent_path(), ec);
    if (dir) {
      fs::create_directories(target, ec);
    } else if (FILE* f = std::fopen(target.c_str(), "we")) {
      std::fclose(f);
    }
    // Without MS_REC where the kernel allows it, so that a read-only /proc has no writable mounts
    // below it.
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 &&
        ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      refuse_private_root(path.c_str());
    if (read_only &&
        ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
      refuse_private_root(path.c_str());
    kept.push_back(path);
  };
  for (Bind& b : binds) {
    if (b.fd < 0) continue;
    bind("/proc/self/fd/" + std::to_string(b.fd), b.path, b.dir);
    ::close(b.fd);
  }
  // The sanitizers read /proc; a recording named /proc/sysrq-trigger or /proc/self/mem must not
  // write there.
  bind("/proc", "/proc", true, true);
  bind("/dev/null", "/dev/null", false);
  kept.push_back("/dev");
  fs::create_directories(top + cwd, ec);
  fs::create_directories(top + "/tmp", ec);
  emptied = {cwd, "/tmp"};
  if (::chdir(top.c_str()) != 0 || ::chroot(".") != 0 || ::chdir(cwd.c_str()) != 0) refuse_private_root("chroot");
  ::setenv("TMPDIR", "/tmp", 1);
  kept.push_back(scratch_root());
}

void clear_private_root() { clear_dir("/"); }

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
