// Starting a companion, on the phone's side and on the PC's, by fork/exec and through the shell:
// the program gets none of the daemon's descriptors and not its ignored SIGPIPE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "daemon_process.h"
#include "platform/platform.h"
#include "platform/sim/sim_processes.h"
#include "platform/unique_fd.h"

namespace voiced {
namespace {

using namespace std::chrono_literals;
using test::TempRoot;

// What each descriptor of a process above the standard streams refers to ("pipe:[123]", a path).
std::set<std::string> open_objects(pid_t pid) {
  std::set<std::string> objects;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::stoi(e.path().filename().string()) <= 2) continue;
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(e.path(), link_ec);
    if (!link_ec) objects.insert(target.string());
  }
  return objects;
}

bool has_descriptors(pid_t pid) {
  std::error_code ec;
  return std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec) !=
         std::filesystem::directory_iterator();
}

// The "SigIgn" mask of /proc/PID/status.
uint64_t ignored_signals(pid_t pid) {
  std::istringstream status(test::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return ~0ull;
}

// The stand-in companion leaves its pid behind and becomes `sleep`, which opens nothing itself.
struct StandIn {
  explicit StandIn(const TempRoot& root)
      : program(root / "phone/bin/linphonec"), pid_file(root / "tmp/linphonec.pid") {
    test::write_file(root / "tmp/.keep", "");
    test::write_file(program, "#!/bin/sh\necho $$ > '" + pid_file + "'\nexec sleep 30\n", true);
  }
  // The pid once the program runs as `sleep`, else 0.
  pid_t wait_running() const {
    for (int i = 0; i < 500; ++i) {
      const std::string text = test::read_file(pid_file);
      if (!text.empty() && text.back() == '\n') {
        const pid_t pid = std::stoi(text);
        if (test::read_file("/proc/" + std::to_string(pid) + "/cmdline").rfind("sleep", 0) == 0) return pid;
      }
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }
  std::string program, pid_file;
};

struct StartCase {
  const char* name;
  PlatformKind side;
  // How the daemon starts it: fork/exec (the UI agent) or "PATH &" through the shell (linphonec).
  bool through_shell;
};

TEST(CompanionStart, InheritsNoDescriptorAndNoIgnoredSigpipe) {
  const StartCase cases[] = {
      {"phone, fork and exec", PlatformKind::device, false},
      {"phone, through the shell", PlatformKind::device, true},
      {"PC, fork and exec", PlatformKind::sim, false},
      {"PC, in the background", PlatformKind::sim, true},
  };
  // What the daemon has when it starts a companion: descriptors without close-on-exec (the RTP
  // library's sockets are made that way) and SIGPIPE ignored.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd leak_r(fds[0]), leak_w(fds[1]);
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);

  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root("voiced-start");
    StandIn stand_in(root);
    PlatformOptions options;
    options.root = root.path();
    options.kind = c.side;
    std::unique_ptr<ProcessControl> procs;
    if (c.side == PlatformKind::device) {
      procs = std::move(make_device_platform(options)->processes);
    } else {
      procs = std::make_unique<SimProcesses>(Paths(root.path()));
    }
    if (c.through_shell) {
      procs->start_background(stand_in.program);
    } else {
      ASSERT_GT(procs->spawn(stand_in.program, "linphonec"), 0);
    }
    const pid_t pid = stand_in.wait_running();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(has_descriptors(pid)) << "/proc shows the program's descriptors";
    // None of ours above the standard streams. Compared by what they refer to, not by number:
    // `sleep` itself may hold a file of its own open for a moment while it starts (its locale).
    const std::set<std::string> ours = open_objects(::getpid());
    for (const std::string& held : open_objects(pid)) {
      EXPECT_EQ(ours.count(held), 0u) << "the program holds " << held << ", one of the starter's descriptors";
    }
    EXPECT_EQ(ignored_signals(pid) & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE back to its default";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);  // not our child when the shell started it
    procs->reap();
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace voiced
