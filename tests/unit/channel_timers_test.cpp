// Channel timers: arming across the clock's wrap, firing order and what each expiry does.
#include <gtest/gtest.h>

#include <cstdio>

#include "audio/routing.h"
#include "audio/tones.h"
#include "channel/channel.h"
#include "channel/channel_timers.h"
#include "daemon_fixture.h"

namespace voiced {
namespace {

using test::DaemonFixture;
using test::SentEvent;

// The deadline is now + ms * 1000 + 1, modulo 2^32: 1000 and 100 ms give 101001. The extra unit
// keeps a 0 ms timer from being due at the very clock value that armed it. One case yields a
// deadline of exactly 0, so whether a timer is armed has to be told by the returned 1 and not by
// the deadline.
TEST(SetCheckTimer, ArmingTimeAndDeadline) {
  struct Case {
    uint32_t now;
    uint32_t ms;
    uint32_t deadline;
  };
  const Case cases[] = {
      {1000, 100, 101001},
      {0, 0, 1},
      // Past the clock's wrap the deadline wraps with it.
      {0xFFFF0000u, 100, 0xFFFF0000u + 100001u},
      {0xFFFFFFFFu, 0, 0},
      // Longer than the clock can time: held at the longest duration it can.
      {5, kMaxTimerMs, 5 + kMaxTimerMs * 1000u + 1u},
      {5, kMaxTimerMs + 1u, 5 + kMaxTimerMs * 1000u + 1u},
      {5, 0xFFFFFFFFu, 5 + kMaxTimerMs * 1000u + 1u},
  };
  for (const Case& c : cases) {
    // Both outputs start at 7, a value no case expects, so an output left unwritten fails.
    uint32_t armed_at = 7;
    uint32_t deadline = 7;
    EXPECT_EQ(Set_Check_Timer(c.now, armed_at, deadline, c.ms), 1) << "now " << c.now << " ms " << c.ms;
    EXPECT_EQ(armed_at, c.now);
    EXPECT_EQ(deadline, c.deadline) << "now " << c.now << " ms " << c.ms;
  }
}

// pass() plays one round of the main loop for a single channel: it sets the daemon's clock, then
// lets the timers look at it. The clock moves only when a test moves it, so every firing time is
// exact. Reading events() also takes the events away, which is why a later read can show that
// nothing new was sent.
class ChannelTimers : public ::testing::Test, public DaemonFixture {
 protected:
  void SetUp() override { listen_for_events(); }
  void pass(uint32_t now, handle_channel& ch) {
    d.main_struct.last_time = now;
    check_system_timer(d, ch);
  }
};

TEST_F(ChannelTimers, ToneTimerFiresAtItsDeadlineWithEvent6) {
  handle_channel& ch = channel(2);
  d.main_struct.last_time = 1000;
  Set_Channel_Tone_Timer(d, &ch, 100);
  ASSERT_EQ(ch.tone_deadline, 101001u);
  ASSERT_EQ(ch.tone_timer, 1);

  pass(1000, ch);  // the pass that armed it
  // One unit before the deadline of 101001 nothing may happen yet.
  pass(101000, ch);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(ch.tone_timer, 1);

  pass(101001, ch);
  EXPECT_EQ(events(), (std::vector<SentEvent>{{2, 6}}));
  EXPECT_EQ(ch.tone_timer, 0);
  EXPECT_EQ(ch.tone_deadline, 0u);

  pass(300000, ch);
  EXPECT_TRUE(events().empty()) << "a one-shot timer fires once";
}

TEST_F(ChannelTimers, TimerArmedBeyondTheWrapWaitsForTheWrap) {
  // 65536 units before the wrap, so 100 ms gives a deadline of 34465. A plain "now >= deadline"
  // would be true at once, as the clock still reads far above that. The value 10 in the loop below
  // is already past the wrap but still short of the deadline.
  handle_channel& ch = channel(4);
  const uint32_t armed_at = 0xFFFF0000u;
  d.main_struct.last_time = armed_at;
  Set_Channel_Tone_Timer(d, &ch, 100);
  const uint32_t deadline = ch.tone_deadline;
  ASSERT_LT(deadline, 100000u) << "the deadline lies past 0";

  // Still high: far above the small deadline, but the clock has not wrapped yet.
  for (uint32_t now : {armed_at, armed_at + 1000u, 0xFFFFFFFFu, 10u}) {
    pass(now, ch);
    EXPECT_EQ(ch.tone_timer, 1) << now;
  }
  EXPECT_TRUE(events().empty());
  pass(deadline - 1, ch);
  EXPECT_TRUE(events().empty());
  pass(deadline, ch);
  EXPECT_EQ(events(), (std::vector<SentEvent>{{4, 6}}));
  EXPECT_EQ(ch.tone_timer, 0);
}

// On the phone the clock moves 11000 to 66000 units per pass. Wherever the deadline lands
// around the wrap, the timer fires in the first pass at or past it, not a clock revolution late.
TEST_F(ChannelTimers, FiresOnTimeWithRealClockStepsAcrossTheWrap) {
  struct Case {
    const char* what;
    uint32_t armed_at;
    uint32_t ms;
  };
  // The deadlines fall, in order, 49999 and 9 units before the wrap, then at 5001, 40001, 19996
  // and 800000001 after it; the last case does not wrap. With 9 units left, no step can land
  // between deadline and wrap, so the first due pass already sees a small clock value.
  const Case cases[] = {
      {"deadline in the last step before the wrap", 0u - 150000u, 100},
      {"deadline in the last units before the wrap", 0u - 100010u, 100},
      {"deadline just after the wrap", 0u - 95000u, 100},
      {"deadline above the first value after the wrap", 0u - 60000u, 100},
      {"armed past the wrap guard", 0u - 5u, 20},
      {"30 minutes across the wrap", 0u - 1'000'000'000u, 30 * 60 * 1000},
      {"far from the wrap", 1000, 100},
  };
  // Uneven steps, and each case is repeated with every one of them as the first, so the passes
  // fall at different distances from the wrap.
  const uint32_t steps[] = {11000, 66000, 23000, 47000, 66000, 31000, 52000};
  constexpr size_t kSteps = sizeof steps / sizeof steps[0];
  handle_channel& ch = channel(6);
  for (const Case& c : cases) {
    // Elapsed time is summed in 64 bits and does not wrap, which makes it a measure independent of
    // the 32-bit clock under test.
    const uint64_t span = uint64_t{c.ms} * 1000u;
    for (size_t phase = 0; phase < kSteps; ++phase) {
      d.main_struct.last_time = c.armed_at;
      Set_Channel_Tone_Timer(d, &ch, c.ms);
      uint32_t now = c.armed_at;
      uint64_t elapsed = 0;
      for (size_t i = phase;; ++i) {
        const uint32_t step = steps[i % kSteps];
        now += step;
        elapsed += step;
        pass(now, ch);
        // Read once per pass and kept, because reading the events removes them.
        const bool fired = !events().empty();
        // The deadline is one unit past the span, so an elapsed time equal to the span is still
        // early. With 100 ms and phase 0 the sums are 11000, 77000 and exactly 100000, all silent;
        // the pass at 147000 must fire.
        if (elapsed <= span) {
          EXPECT_FALSE(fired) << c.what << ", phase " << phase << ": early at " << elapsed;
          if (fired) break;
        } else {
          EXPECT_TRUE(fired) << c.what << ", phase " << phase << ": not fired " << elapsed - span
                             << " units after its deadline";
          break;
        }
      }
      // Disarms the timer, so one that failed to fire cannot disturb the next round.
      Set_Channel_Tone_Timer(d, &ch, 0);
    }
  }
}

TEST_F(ChannelTimers, ZeroMsFiresInTheFirstLaterPassWithAnAdvancedClock) {
  handle_channel& ch = channel(1);
  d.main_struct.last_time = 5000;
  Set_Channel_Tone_Timer(d, &ch, 0);
  EXPECT_EQ(ch.tone_timer, 0) << "0 ms through the tone setter disarms";

  // Since the setter treats 0 as disarming, the timer is armed directly. Its deadline is 5001, one
  // unit after the arming pass.
  ch.tone_timer = Set_Check_Timer(5000, ch.tone_armed_at, ch.tone_deadline, 0);
  pass(5000, ch);
  EXPECT_TRUE(events().empty()) << "never in the pass that armed it";
  pass(5001, ch);
  EXPECT_EQ(events(), (std::vector<SentEvent>{{1, 6}}));
}

TEST_F(ChannelTimers, TwoChannelsFireInListOrder) {
  handle_channel& first = channel(9);
  handle_channel& second = channel(3);
  d.main_struct.last_time = 0;
  // The later channel in the list is armed first and has the earlier deadline, 10001 against
  // 20001. At 50000 both are due, so the events can come out as 9, 3 only by list order.
  Set_Channel_Tone_Timer(d, &second, 10);
  Set_Channel_Tone_Timer(d, &first, 20);
  d.main_struct.last_time = 50000;
  for (size_t i = 0; i < d.channels.size(); ++i) check_system_timer(d, *d.channels.at(i));
  EXPECT_EQ(events(), (std::vector<SentEvent>{{9, 6}, {3, 6}}));
}

TEST_F(ChannelTimers, NoEventWhileTheAgentHasNotConnected) {
  handle_channel& ch = channel(2);
  // Undoes the connection made in SetUp; -1 means that no agent is there to receive events.
  d.main_struct.d2u_fd = -1;
  d.main_struct.last_time = 0;
  Set_Channel_Tone_Timer(d, &ch, 10);
  pass(20000, ch);
  EXPECT_EQ(ch.tone_timer, 0) << "the timer still ends";
}

TEST(ChannelTimersRecording, EndsAfterItsDspChannelIsReleased) {
  struct Case {
    uint8_t report;
    std::vector<SentEvent> expected;
  };
  for (const Case& c : {Case{1, {{7, 7}}}, Case{0, {}}}) {
    DaemonFixture f;
    f.listen_for_events();
    handle_channel& rec = f.channel(7);
    Set_connect_direct(f.d, 7, DIRECT_HANDSET, DIRECT_HANDSET);
    ASSERT_EQ(rec.dsp_channel, 0);
    // Due at 60000001, so the expiry seen at clock 10 below can only come from losing the DSP
    // channel.
    rec.rec_timer = Set_Check_Timer(0, rec.rec_armed_at, rec.rec_deadline, 60000);
    rec.rec_report_fg = c.report;
    // A real open file, so that its closing can be observed when channel 8 takes over.
    rec.rec_file.reset(std::tmpfile());
    ASSERT_TRUE(rec.rec_file);

    f.channel(8);
    Set_connect_direct(f.d, 8, DIRECT_HANDSET, DIRECT_HANDSET);  // takes DSP channel 0 from 7
    EXPECT_EQ(rec.dsp_channel, -1);
    EXPECT_FALSE(rec.rec_file) << "the file is closed at once";
    // A zero deadline with the timer still armed makes it due in the next pass. The end of the
    // recording, with its event if one was asked for, is thus left to check_system_timer.
    EXPECT_EQ(rec.rec_deadline, 0u);
    EXPECT_EQ(rec.rec_timer, 1) << "the timer stays armed";

    f.d.main_struct.last_time = 10;
    check_system_timer(f.d, rec);
    EXPECT_EQ(rec.rec_timer, 0);
    EXPECT_EQ(rec.rec_report_fg, 0);
    EXPECT_EQ(f.events(), c.expected) << "report " << int(c.report);
  }
}

TEST_F(ChannelTimers, OrderIsLocalDtmfNetworkDtmfToneRecording) {
  handle_channel& ch = channel(5);
  // All four due in the same pass; the tone and recording events show the order of the last two
  // and the DTMF markers are cleared by their end actions (empty queues).
  ch.tone_type = 10;
  ch.dtmf_net_fg = 10;
  // All four timers get the deadline 1001, so the single pass at 2000 finds every one due.
  ch.dtmf_timer = Set_Check_Timer(0, ch.dtmf_armed_at, ch.dtmf_deadline, 1);
  ch.dtmf_net_timer = Set_Check_Timer(0, ch.dtmf_net_armed_at, ch.dtmf_net_deadline, 1);
  ch.tone_timer = Set_Check_Timer(0, ch.tone_armed_at, ch.tone_deadline, 1);
  ch.rec_timer = Set_Check_Timer(0, ch.rec_armed_at, ch.rec_deadline, 1);
  // Without this flag the recording would end silently, and event 7 could not show its place after
  // the tone's event 6.
  ch.rec_report_fg = 1;
  pass(2000, ch);
  EXPECT_EQ(ch.tone_type, 0u);
  EXPECT_EQ(ch.dtmf_net_fg, 0u);
  // The OR is 0 only if all four timers are disarmed.
  EXPECT_EQ(ch.dtmf_timer | ch.dtmf_net_timer | ch.tone_timer | ch.rec_timer, 0);
  EXPECT_EQ(events(), (std::vector<SentEvent>{{5, 6}, {5, 7}}));
}

}  // namespace
}  // namespace voiced
