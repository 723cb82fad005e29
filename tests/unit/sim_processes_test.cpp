// Process control on a PC: only the daemon's own companions are touched, no shell is used,
// nothing is left as a zombie, and "reboot" leaves a marker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "daemon_process.h"
#include "platform/platform.h"
#include "platform/sim/sim_processes.h"

namespace voiced {
namespace {

using test::TempRoot;
using test::write_file;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool zombie(pid_t pid) {
  std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(SimProcesses, StartsFromUnderTheRootAndKillsOnlyItsOwn) {
  TempRoot root("voiced-proc");
  write_file(root / "phone/bin/linphonec", "#!/bin/sh\nexec sleep 600\n", true);
  SimProcesses procs{Paths(root.path())};

  // A process of the same name that this daemon did not start.
  pid_t stranger = ::fork();
  if (stranger == 0) {
    ::execl((root / "phone/bin/linphonec").c_str(), "linphonec", nullptr);
    ::_exit(1);
  }
  procs.start_background(root / "phone/bin/linphonec");
  ASSERT_EQ(procs.running(), 1u);
  procs.kill_all_9("linphonec");
  EXPECT_EQ(procs.running(), 0u);
  EXPECT_TRUE(alive(stranger)) << "a process the daemon did not start is never signalled";
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST(SimProcesses, MissingProgramIsNotStarted) {
  TempRoot root("voiced-proc");
  SimProcesses procs{Paths(root.path())};
  EXPECT_EQ(procs.spawn(root / "phone/bin/kelvui", "kelvui"), 0);
  EXPECT_EQ(procs.running(), 0u);
}

TEST(SimProcesses, RestartsLeaveNoZombies) {
  TempRoot root("voiced-proc");
  write_file(root / "phone/bin/kelvui", "#!/bin/sh\nexit 0\n", true);
  SimProcesses procs{Paths(root.path())};
  std::vector<pid_t> pids;
  for (int i = 0; i < 5; ++i) pids.push_back(procs.spawn(root / "phone/bin/kelvui", "kelvui"));
  // The children end on their own; reaping collects them.
  for (int tries = 0; tries < 100 && procs.running() > 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    procs.reap();
  }
  EXPECT_EQ(procs.running(), 0u);
  for (pid_t p : pids) EXPECT_FALSE(alive(p) && zombie(p)) << p;
}

// A child the daemon started for something else (the URL fetcher) is left to its owner: were the
// companion reaper to collect it, its pid could be reused and the owner would signal a stranger.
TEST(ProcessReaper, CollectsOnlyTheCompanionsOnBothPlatforms) {
  for (PlatformKind kind : {PlatformKind::sim, PlatformKind::device}) {
    SCOPED_TRACE(kind == PlatformKind::sim ? "sim" : "device");
    TempRoot root("voiced-proc");
    write_file(root / "phone/bin/kelvui", "#!/bin/sh\nexit 0\n", true);
    PlatformOptions options;
    options.root = root.path();
    std::unique_ptr<ProcessControl> procs;
    if (kind == PlatformKind::device) {
      procs = std::move(make_device_platform(options)->processes);
    } else {
      procs = std::make_unique<SimProcesses>(Paths(root.path()));
    }
    const pid_t companion = procs->spawn(root / "phone/bin/kelvui", "kelvui");
    ASSERT_GT(companion, 0);
    const pid_t other = ::fork();
    if (other == 0) ::_exit(0);
    ASSERT_GT(other, 0);
    // Both have ended once the companion is gone and the other one is a zombie.
    for (int tries = 0; tries < 200 && !zombie(other); ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int tries = 0; tries < 200 && alive(companion) && !zombie(companion); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    procs->reap();
    EXPECT_FALSE(zombie(companion)) << "the companion is collected";
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), other) << "the other child is still its owner's to collect";
  }
}

TEST(SimProcesses, RebootLeavesAMarkerInsteadOfRebooting) {
  TempRoot root("voiced-proc");
  write_file(root / "tmp/.keep", "");
  SimProcesses procs{Paths(root.path())};
  procs.reboot();
  EXPECT_TRUE(test::file_exists(root / "tmp/reboot-requested"));
}

}  // namespace
}  // namespace voiced
