// Rules of one main-loop pass, run pass by pass on a daemon with a real RTP session: the 701-pass
// counter of the heartbeat check stands still while a call has a session, and the activity marker
// exists exactly while some channel has one. An idle loop that sleeps over passes keeps the same
// pass counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "captured_stdout.h"
#include "channel/channel_release.h"
#include "core/daemon_run.h"
#include "core/idle_wait.h"
#include "daemon_process.h"
#include "rtp_call_fixture.h"

namespace voiced {
namespace {

// The hook driver's tick: one per read, so each pass moves the clock by one tick.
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

// Counts what the loop asks of the companions; the heartbeat check reaps children each time.
class CountingProcesses final : public ProcessControl {
 public:
  pid_t spawn(const std::string&, const std::string&) override { return 0; }
  void kill_all_9(std::string_view name) override { kills += name == "linphonec"; }
  void kill_all(std::string_view) override {}
  void start_background(const std::string&) override {}
  void reboot() override {}
  void reap() override { ++checks; }
  int kills = 0;
  int checks = 0;
};

// Time passing without waiting: each wait lasts all the passes the loop allows, as when no input
// comes. Records what each wait was allowed.
class SleepThrough final : public PassPacer {
 public:
  std::vector<uint32_t> allowed;

 protected:
  uint32_t wait(std::span<const int>, std::span<uint8_t> ready, uint32_t max_passes) override {
    for (auto& r : ready) r = 0;
    allowed.push_back(max_passes);
    return max_passes;
  }
};

class MainLoopPass : public test::RtpCallTest {
 protected:
  void SetUp() override {
    test::write_file(root_ / "tmp/.keep", "");
    platform_.paths = Paths(root_.path());
    platform_.hook = std::make_unique<TickPerRead>();
    auto procs = std::make_unique<CountingProcesses>();
    procs_ = procs.get();
    platform_.processes = std::move(procs);
    // Empty command FIFOs stand in for the companions'.
    for (int* fd : {&d.main_struct.s2d_fd, &d.main_struct.u2d_fd}) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
      *fd = fds[0];
      pipes_.emplace_back(fds[0]);
      pipes_.emplace_back(fds[1]);
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    d.day = local.tm_mday;  // no day change during the test
    begin_loop(d, loop_);
  }

  void passes(int n) {
    test::CapturedStdout out;
    for (int i = 0; i < n; ++i) ASSERT_EQ(run_pass(d, loop_), -1);
  }
  // Runs the loop as the daemon does, each pass ended by the pacer, until `n` passes have gone
  // by; returns the pass numbers (counted from 1 here) at which the heartbeat check ran.
  std::vector<uint32_t> sleeping_passes(uint32_t n) {
    test::CapturedStdout out;
    std::vector<uint32_t> checks_at;
    uint32_t pass = 0;
    for (;;) {
      ++pass;
      const int before = procs_->checks;
      EXPECT_EQ(run_pass(d, loop_), -1);
      if (procs_->checks != before) checks_at.push_back(pass);
      if (pass >= n) break;
      pass += end_pass(d, loop_) - 1;
    }
    EXPECT_EQ(pass, n) << "a wait never reaches past a check";
    return checks_at;
  }
  // A routed call with an RTP session towards `peer_`.
  void start_call(uint32_t num) {
    test::CapturedStdout out;
    start_rtp(routed_call(num, 0), peer_);
  }
  void free_call(uint32_t num) {
    test::CapturedStdout out;
    Free_Channel(d, num);
  }
  bool marker() const { return test::file_exists(root_ / "tmp/rtp_start.cfg"); }

  test::TempRoot root_{"voiced-pass"};
  test::UdpPeer peer_;
  CountingProcesses* procs_ = nullptr;
  LoopState loop_;
  std::vector<UniqueFd> pipes_;
};

TEST_F(MainLoopPass, TheHeartbeatCounterStandsStillDuringACall) {
  d.Sip_alive_Fg = 1;
  passes(400);
  start_call(1);
  passes(2000);
  EXPECT_EQ(procs_->checks, 0) << "no heartbeat check while a session exists";
  free_call(1);
  // The count goes on from 400, where it stood: the check comes 301 passes after the call.
  passes(300);
  EXPECT_EQ(procs_->checks, 0);
  passes(1);
  EXPECT_EQ(procs_->checks, 1);
  EXPECT_EQ(procs_->kills, 0) << "a heartbeat had arrived";
  // The next check finds none since and restarts the SIP agent.
  passes(701);
  EXPECT_EQ(procs_->checks, 2);
  EXPECT_EQ(procs_->kills, 1);
}

TEST_F(MainLoopPass, AnIdleLoopSleepsUntilTheHeartbeatCheckAndKeepsItsPassCounts) {
  auto pacer = std::make_unique<SleepThrough>();
  SleepThrough& waits = *pacer;
  platform_.pacer = std::move(pacer);
  d.Sip_alive_Fg = 1;
  passes(400);
  // Idle from pass 400 on: the check comes at pass 701 as when every pass ran, then every 701.
  EXPECT_EQ(sleeping_passes(301 + 2 * 701), (std::vector<uint32_t>{301, 301 + 701, 301 + 1402}));
  EXPECT_EQ(procs_->checks, 3);
  EXPECT_EQ(procs_->kills, 2) << "no heartbeat after the first check: the SIP agent restarted at each later one";
  EXPECT_EQ(waits.allowed, (std::vector<uint32_t>{300, 701, 701})) << "one wait from one check to the next";

  // A call needs every pass: the waits are one pass each, and the count stands still.
  waits.allowed.clear();
  start_call(1);
  EXPECT_TRUE(sleeping_passes(1000).empty());
  EXPECT_EQ(waits.allowed, std::vector<uint32_t>(999, 1));
  free_call(1);
  // The count goes on from where it stood (0 after the last check).
  waits.allowed.clear();
  EXPECT_EQ(sleeping_passes(701), (std::vector<uint32_t>{701}));
  EXPECT_EQ(waits.allowed, (std::vector<uint32_t>{700}));

  // A channel without a session still has its pass every 10 ms (timers, tones, DSP frames).
  {
    test::CapturedStdout out;
    routed_call(2, 0);
  }
  waits.allowed.clear();
  sleeping_passes(5);
  EXPECT_EQ(waits.allowed, std::vector<uint32_t>(4, 1));
}

TEST_F(MainLoopPass, TheActivityMarkerExistsWhileSomeChannelHasASession) {
  {
    test::CapturedStdout out;
    routed_call(2, 0);  // a channel without a session
  }
  passes(3);
  EXPECT_FALSE(marker());
  start_call(1);
  passes(1);
  EXPECT_TRUE(marker()) << "written at the first pass that sees the session";
  EXPECT_EQ(test::read_file(root_ / "tmp/rtp_start.cfg"), "1\n");
  start_call(3);
  free_call(1);
  passes(2);
  EXPECT_TRUE(marker()) << "another call still has one";
  free_call(3);
  passes(1);
  EXPECT_FALSE(marker()) << "deleted at the first pass without one";
  start_call(4);
  passes(1);
  EXPECT_TRUE(marker()) << "and written again for the next call";
}

}  // namespace
}  // namespace voiced
