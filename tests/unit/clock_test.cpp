// The daemon's clock: tick steps, the clamp, the fallbacks and the wrap.
#include <gtest/gtest.h>

#include <vector>

#include "core/clock.h"
#include "platform/hook_device.h"
#include "platform/timer_region.h"

namespace voiced {
namespace {

// Feeds the clock functions scripted input and checks the state they leave behind. ScriptedHook
// hands CheckTimer one Reading per read_tick call, and CheckTimer turns it into an advance of
// clock_value and a new last_tick. RecordingRegion backs the timer block with ordinary memory, so
// the words CPUTimer_Init stores can be read back by index. Each test or table row starts from its
// own Clock, so no time carries over.
class ScriptedHook : public HookDevice {
 public:
  struct Reading {
    int result;
    uint32_t ticks;
  };
  explicit ScriptedHook(std::vector<Reading> r) : readings_(std::move(r)) {}
  void open() override {}
  int read_tick(uint32_t& ticks) override {
    // at() throws once the script runs out, so a script of one reading also fails a CheckTimer
    // that reads twice.
    const Reading& r = readings_.at(next_++);
    // A failed read leaves the caller's variable alone, as the -1 row needs.
    if (r.result == 0) ticks = r.ticks;
    return r.result;
  }

 private:
  std::vector<Reading> readings_;
  size_t next_ = 0;
};

TEST(CheckTimer, AdvancesByTicksClampedAndFallsBack) {
  struct Case {
    const char* what;
    uint32_t last_tick;
    ScriptedHook::Reading reading;
    uint32_t expected_advance;
    uint32_t expected_last_tick;
  };
  // One tick is worth 11000, so 106 - 100 = 6 ticks give 66000, the largest step. Beyond that
  // last_tick still takes the new count, so the excess is dropped and not caught up later. A
  // backward count and a failed read both add 33000, but only the backward count replaces
  // last_tick.
  const Case cases[] = {
      {"unchanged", 100, {0, 100}, 0, 100},
      {"one tick", 100, {0, 101}, 11000, 101},
      {"six ticks", 100, {0, 106}, 66000, 106},
      {"seven ticks are clamped", 100, {0, 107}, 66000, 107},
      {"a long stall is clamped", 100, {0, 200}, 66000, 200},
      {"count went backwards", 100, {0, 40}, 33000, 40},
      {"failed read", 100, {-1, 0}, 33000, 100},
  };
  for (const Case& c : cases) {
    Clock clock;
    clock.clock_value = 5000;
    clock.last_tick = c.last_tick;
    ScriptedHook hook({c.reading});
    EXPECT_EQ(CheckTimer(clock, hook), 5000 + c.expected_advance) << c.what;
    EXPECT_EQ(clock.last_tick, c.expected_last_tick) << c.what;
  }
}

TEST(CheckTimer, FirstReadingMovesAtMostTheClamp) {
  Clock clock;
  ScriptedHook hook({{0, 123456}});
  EXPECT_EQ(CheckTimer(clock, hook), 66000u);
}

TEST(CheckTimer, WrapsModulo32Bits) {
  Clock clock;
  clock.clock_value = 0xFFFFFFFFu - 5000;
  clock.last_tick = 10;
  ScriptedHook hook({{0, 11}});
  // 0xFFFFFFFF - 5000 + 11000 passes 2^32 and leaves 5999, which is 11000 - 5001.
  EXPECT_EQ(CheckTimer(clock, hook), 11000u - 5001u);
}

TEST(TimeDifferDSP, CountsAcrossTheWrap) {
  EXPECT_EQ(TimeDifferDSP(10, 5), 5u);
  EXPECT_EQ(TimeDifferDSP(5, 10), 0xFFFFFFFAu);
  EXPECT_EQ(TimeDifferDSP(7, 7), 0u);
  EXPECT_EQ(TimeDifferDSP(3, 0xFFFFFFFEu), 4u);
}

class RecordingRegion : public TimerRegion {
 public:
  volatile uint32_t* map_region(uint32_t phys, uint32_t len) override {
    ++maps;
    last_phys = phys;
    if (fail) return nullptr;
    // The filler is non-zero, so a word later found to be 0 must have been written.
    block.assign(len / 4, 0xDEADBEEF);
    return block.data();
  }
  std::vector<uint32_t> block;
  int maps = 0;
  uint32_t last_phys = 0;
  bool fail = false;
};

TEST(CPUTimerInit, ProgramsTheTimerBlock) {
  Clock clock;
  RecordingRegion region;
  std::vector<uint32_t> ctrl_seen;
  // Samples the control word during the pause, which shows the order of the two writes that the
  // final value 0x8017 hides.
  auto sleep = [&](uint64_t) { ctrl_seen.push_back(region.block[0xC00 / 4]); };
  ASSERT_EQ(CPUTimer_Init(clock, region, sleep), 1);
  EXPECT_EQ(region.last_phys, 0x08610000u);
  EXPECT_EQ(region.block[0xC00 / 4 + 0], 0x8017u);
  EXPECT_EQ(region.block[0xC00 / 4 + 1], 0xFF00u);
  EXPECT_EQ(region.block[0xC00 / 4 + 3], 0u);
  ASSERT_EQ(ctrl_seen.size(), 1u);
  EXPECT_EQ(ctrl_seen[0], 0x8016u) << "the control word is written before the pause, bit 0 after it";
}

TEST(CPUTimerInit, FailsWhenTheRegionCannotBeMapped) {
  Clock clock;
  RecordingRegion region;
  region.fail = true;
  EXPECT_EQ(CPUTimer_Init(clock, region, [](uint64_t) {}), 0);
}

}  // namespace
}  // namespace voiced
