// The main loop's pass-time watchdog on a fake clock: which passes count as slow, the longest kept,
// the worst reported at most once a second, and what the line says ran.
#include <gtest/gtest.h>

#include <string>

#include "core/pass_watchdog.h"

namespace voiced {
namespace {

struct PassCase {
  const char* what;
  int64_t start_us;
  int64_t length_us;
  const char* line;  // the start of the line printed at the end of this pass; "" for none
  uint64_t slow_after;
  int64_t longest_after;
};

TEST(PassWatchdog, CountsEverySlowPassAndReportsTheWorstAtMostOnceASecond) {
  // One watchdog through these passes, in order; the clock is the table's.
  const PassCase cases[] = {
      {"a usual pass", 0, 400, "", 0, 400},
      {"exactly the limit is not slow", 10'000, 30'000, "", 0, 30'000},
      {"the first slow pass: reported at once", 50'000, 30'400, "slow pass: 30 ms, ran: ui command 3", 1, 30'400},
      {"slow again within the second: counted, kept", 100'000, 120'000, "", 2, 120'000},
      {"a usual pass within the second", 300'000, 9'000, "", 2, 120'000},
      {"a shorter slow pass within the second: counted", 1'000'000, 45'000, "", 3, 120'000},
      {"a usual pass a second after the line: the worst since", 1'080'400, 400, "slow pass: 120 ms, ran: ui command 4",
       3, 120'000},
      {"slow, within the second of that line", 1'200'000, 31'000, "", 4, 120'000},
      {"a second later", 2'100'000, 400, "slow pass: 31 ms, ran: ui command 8", 4, 120'000},
      {"nothing pending: nothing printed", 3'500'000, 400, "", 4, 120'000},
  };
  PassWatchdog watchdog;
  int32_t command = 0;
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.what);
    watchdog.begin(c.start_us);
    watchdog.work().ui_command = ++command;  // tells the passes apart in the lines
    const std::string line = watchdog.end(c.start_us + c.length_us);
    if (*c.line == '\0') {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_EQ(line.rfind(std::string(c.line) + ";", 0), 0u) << line;
    }
    EXPECT_EQ(watchdog.slow_passes(), c.slow_after);
    EXPECT_EQ(watchdog.longest_us(), c.longest_after);
  }
}

TEST(PassWatchdog, TheLineSaysHowLongAndWhatRan) {
  PassWatchdog watchdog;
  watchdog.begin(5'000'000);
  watchdog.end(5'050'000);  // an earlier slow pass: in the totals of the next line
  watchdog.begin(7'000'000);
  PassWork& work = watchdog.work();
  EXPECT_EQ(work.sip_command, -1) << "begin() clears the notes";
  work.sip_command = 103;
  work.channel(1);
  work.channel(4);
  work.status_write = true;
  EXPECT_EQ(watchdog.end(7'087'400),
            "slow pass: 87 ms, ran: sip command 103, channels 1 4, status write; 2 over 30 ms so far, longest 87 ms\n");
}

TEST(PassWatchdog, EveryKindOfWorkIsNamed) {
  struct WorkCase {
    const char* what;
    PassWork work;
    const char* said;
  };
  PassWork nothing;
  PassWork ui;
  ui.ui_command = 10;
  ui.heartbeat = true;
  ui.paging = true;
  PassWork crowded;
  for (uint32_t ch = 1; ch <= 10; ++ch) crowded.channel(ch);
  PassWork one;
  one.channel(3);
  const WorkCase cases[] = {
      {"an empty pass", nothing, "nothing noted"},
      {"a command, the heartbeat, a paging", ui, "ui command 10, heartbeat check, paging"},
      {"one channel", one, "channel 3"},
      {"more channels than are named", crowded, "channels 1 2 3 4 5 6 7 8 and 2 more"},
  };
  for (const WorkCase& c : cases) EXPECT_EQ(describe(c.work), c.said) << c.what;
}

}  // namespace
}  // namespace voiced
