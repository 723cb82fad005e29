// The pass end both platforms use, on real pipes: one pass when asked for one, a long wait that
// ends at the first pass boundary after input arrives, and the passes it reports.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/poll_pacer.h"
#include "platform/stop_request.h"
#include "platform/unique_fd.h"

namespace voiced {
namespace {

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class PollPacerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
      read_[i].reset(fds[0]);
      write_[i].reset(fds[1]);
    }
    watch_ = {-1, read_[0].get(), read_[1].get()};
  }
  void put(int i) { ASSERT_EQ(::write(write_[i].get(), "x", 1), 1); }

  UniqueFd read_[2];
  UniqueFd write_[2];
  std::vector<int> watch_;
  std::vector<uint8_t> ready_ = std::vector<uint8_t>(3, 7);
};

TEST_F(PollPacerTest, WithoutInputAWaitLastsTheWholePassesItMay) {
  constexpr int64_t kPassNs = 2'000'000;
  PollPacer pacer(2000);
  for (uint32_t max : {1u, 25u}) {
    const int64_t before = now_ns();
    EXPECT_EQ(pacer.end_pass(watch_, ready_, max), max);
    // The wait ends on a boundary, `max` boundaries after the pass that was ending.
    EXPECT_GE(now_ns() / kPassNs - before / kPassNs, static_cast<int64_t>(max));
    EXPECT_EQ(ready_, (std::vector<uint8_t>{0, 0, 0}));
  }
}

TEST_F(PollPacerTest, InputAlreadyWaitingEndsALongWaitAtTheNextBoundary) {
  put(1);
  PollPacer pacer(2000);
  EXPECT_EQ(pacer.end_pass(watch_, ready_, 500), 1u);
  EXPECT_EQ(ready_, (std::vector<uint8_t>{0, 0, 1})) << "only the descriptor with input, never a negative one";
}

TEST_F(PollPacerTest, InputArrivingDuringALongWaitIsTakenUpWithinOnePass) {
  constexpr int64_t kPassNs = 50'000'000;
  PollPacer pacer(50'000);
  int64_t written = 0;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    written = now_ns();
    put(0);
  });
  const int64_t start = now_ns();
  const uint32_t passed = pacer.end_pass(watch_, ready_, 40);
  const int64_t woke = now_ns();
  writer.join();
  EXPECT_EQ(ready_, (std::vector<uint8_t>{0, 1, 0}));
  // Woken at the boundary that follows the write (a busy machine may wake it one pass late).
  const int64_t expected = written / kPassNs + 1 - start / kPassNs;
  EXPECT_GE(static_cast<int64_t>(passed), expected);
  EXPECT_LE(static_cast<int64_t>(passed), expected + 1);
  EXPECT_LE(woke / kPassNs, written / kPassNs + 2);
  EXPECT_LT(passed, 40u);
}

// SIGINT that lands after the loop last looked at the stop request but before the wait begins (the
// loop collects its watch list in between) must still end the wait: an idle wait may otherwise
// last until the next heartbeat check, seven seconds on the phone.
TEST_F(PollPacerTest, AStopAlreadyRequestedEndsALongWaitAtOnce) {
  struct sigaction previous {};
  ::sigaction(SIGINT, nullptr, &previous);
  install_stop_signal();
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(stop_requested());
  PollPacer pacer(2000);
  const uint32_t passed = pacer.end_pass(watch_, ready_, 500);
  clear_stop_request();
  ::sigaction(SIGINT, &previous, nullptr);
  EXPECT_LE(passed, 1u) << "the wait slept through a pending stop";
}

}  // namespace
}  // namespace voiced
