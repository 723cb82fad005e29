// Tone, DTMF and conference records: every byte of the signal and conference records, the stop
// forms, and the conference state that suppresses repeated requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "captured_stdout.h"
#include "dsp/signals.h"
#include "record_bytes.h"
#include "recording_driver.h"

namespace voiced {
namespace {

using test::CapturedStdout;
using test::ExpectedBytes;
using test::FakeDsp;
using test::SameBytes;
using testing::HasSubstr;

// Opens all four channels, so a refusal in a test comes from what that test changed. Opening
// leaves the driver's call list empty, which the checks for no calls depend on.
struct SignalDsp : FakeDsp {
  SignalDsp() {
    for (int ch = 0; ch < 4; ++ch) open_channel(ch);
  }
};

TEST(SetTone, WritesTheSignalRecord) {
  const struct {
    int ch, tone, duration, flag;
    uint32_t code, route;
  } cases[] = {
      {0, 2, 3000, 0, 16, 0},
      {3, 14, 100, 0, 16, 0},
      {1, 5, 500, 7, 16, 1},
      {0, 3, 0, 0, 15, 0},  // a stop names the tone with duration 0
  };
  // A duration of 0 turns the request into a stop, code 15 instead of 16, and the tone number is
  // still written. The flag value 7 arrives as route 1, so it is not copied through as it is.
  for (const auto& c : cases) {
    SCOPED_TRACE("tone " + std::to_string(c.tone) + " duration " + std::to_string(c.duration));
    SignalDsp d;
    EXPECT_EQ(set_tone(d.dsp, c.ch, c.tone, c.duration, c.flag), 0);
    ASSERT_EQ(d.driver.writes().size(), 1u);
    const auto& w = d.driver.last_write();
    EXPECT_EQ(w.fd, d.dsp.dsp_fd[c.ch]);
    // The record starts as 132 zero bytes and is compared whole, so a stray value at an offset not
    // listed here fails the test too. The duration appears twice, at 24 and 44.
    const auto expected = ExpectedBytes(132, 0)
                              .i32(0, c.code)
                              .i32(8, c.ch)
                              .i32(12, c.route)
                              .i32(16, 1)
                              .i32(20, 1)
                              .i32(24, c.duration)
                              .i32(40, c.tone)
                              .i32(44, c.duration)
                              .i32(48, 6);
    EXPECT_TRUE(SameBytes(expected, w.record));
  }
}

// A closed channel gives -2 without a message, while a channel out of range and a failed write
// both give -1; only the failed write prints.
TEST(SetTone, RefusalsAndFailure) {
  const struct {
    int ch;
    bool fd_closed, write_fails;
    int result;
    const char* text;
  } cases[] = {
      {-1, false, false, -1, ""},
      {4, false, false, -1, ""},
      {2, true, false, -2, ""},
      {1, false, true, -1, "error at write SEND_EXTENDED_IBS_STRING_CMD_E \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ch);
    SignalDsp d;
    // Only the row with channel 2 sets fd_closed, so the out-of-range channels -1 and 4 do not
    // index the descriptor array.
    if (c.fd_closed) d.dsp.dsp_fd[c.ch] = 0;
    if (c.write_fails) d.driver.fail_code(dsp::SEND_EXTENDED_IBS_STRING_CMD_E);
    CapturedStdout out;
    EXPECT_EQ(set_tone(d.dsp, c.ch, 1, 100, 0), c.result);
    EXPECT_EQ(out.text(), c.text);
    // A failing write still reaches the driver, so an empty call list is expected only from
    // requests refused beforehand.
    if (!c.write_fails) {
      EXPECT_TRUE(d.driver.calls().empty());
    }
  }
}

TEST(SetDtmfTone, WritesTheSignalRecord) {
  const struct {
    int kind, digit, duration, net;
    uint32_t code, route, kind36, mode48;
  } cases[] = {
      {0, 5, 120, 0, 16, 0, 6, 1},   // local start
      {0, 11, 120, 1, 16, 2, 6, 1},  // '#' towards the network
      {1, 10, 120, 0, 16, 0, 0, 6},  // another kind
      {0, 5, 0, 0, 15, 0, 0, 0},     // stop
      {0, 5, 0, 1, 15, 2, 0, 0},
  };
  // Towards the network the route is 2, not the 1 that set_tone writes for its flag. Kind 0 gives
  // 6 at offset 36 and 1 at 48, kind 1 gives 0 and 6, and a stop clears both whatever the route.
  for (const auto& c : cases) {
    SCOPED_TRACE("digit " + std::to_string(c.digit) + " duration " + std::to_string(c.duration) + " net " +
                 std::to_string(c.net));
    SignalDsp d;
    EXPECT_EQ(set_dtmf_tone(d.dsp, 1, c.kind, c.digit, c.duration, c.net), 0);
    ASSERT_EQ(d.driver.writes().size(), 1u);
    // Unlike in the tone record, offset 24 holds a fixed 100, even for a stop; the requested
    // duration is found only at 44.
    const auto expected = ExpectedBytes(132, 0)
                              .i32(0, c.code)
                              .i32(8, 1)
                              .i32(12, c.route)
                              .i32(16, 1)
                              .i32(20, 1)
                              .i32(24, 100)
                              .i32(36, c.kind36)
                              .i32(40, c.digit)
                              .i32(44, c.duration)
                              .i32(48, c.mode48);
    EXPECT_TRUE(SameBytes(expected, d.driver.last_write().record));
  }
}

TEST(SetDtmfTone, RefusalsAndFailure) {
  const struct {
    int ch;
    bool fd_closed, write_fails;
    const char* text;
  } cases[] = {
      {-1, false, false, ""},
      {4, false, false, ""},
      {0, true, false, "open /dev/dsp/0\r\n"},
      {0, false, true, "error at write SEND_EXTENDED_IBS_STRING_CMD_E \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ch);
    SignalDsp d;
    if (c.fd_closed) d.dsp.dsp_fd[c.ch] = 0;
    if (c.write_fails) d.driver.fail_code(dsp::SEND_EXTENDED_IBS_STRING_CMD_E);
    CapturedStdout out;
    // Every refusal is -1 here. A closed channel is told from one out of range only by the printed
    // line, whereas set_tone returns -2 for it.
    EXPECT_EQ(set_dtmf_tone(d.dsp, c.ch, 0, 1, 120, 0), -1);
    EXPECT_EQ(out.text(), c.text);
  }
}

// Builds the 36 bytes expected for a join (mode 1) or a part (mode 0). The two payload types are
// single bytes at 20 and 21, unlike the 32-bit fields around them, and the ones at 28 and 32 stay
// the same in both modes.
ExpectedBytes conference_record(int conf_ch, int other, uint32_t mode, uint8_t pt_conf, uint8_t pt_other) {
  return ExpectedBytes(36, 0)
      .i32(0, 21)
      .i32(8, conf_ch)
      .i32(12, other)
      .i32(16, mode)
      .u8(20, pt_conf)
      .u8(21, pt_other)
      .i32(28, 1)
      .i32(32, 1);
}

TEST(Conf3way, JoinAndPartWriteTheConferenceRecord) {
  SignalDsp d;
  {
    CapturedStdout out;
    EXPECT_EQ(conf3way(d.dsp, 0, 1, 1, 18, 8), 0);
    EXPECT_EQ(out.text(),
              "---------------------------confChannel = 0 - 1\n"
              "---------------------------payloadtype1 = 18 - 8\n"
              "mode = 1\n");
  }
  EXPECT_EQ(Get_Conf_Stat(d.dsp), 1u);
  ASSERT_EQ(d.driver.writes().size(), 1u);
  EXPECT_EQ(d.driver.last_write().fd, d.dsp.dsp_fd[0]);
  EXPECT_TRUE(SameBytes(conference_record(0, 1, 1, 18, 8), d.driver.last_write().record));

  // Repeating the join succeeds without a second record, because the stored state already equals
  // the requested mode.
  EXPECT_EQ(conf3way(d.dsp, 0, 1, 1, 18, 8), 0);  // already joined
  EXPECT_EQ(d.driver.writes().size(), 1u);

  EXPECT_EQ(conf3way(d.dsp, 0, 1, 0, 0, 9), 0);
  EXPECT_EQ(Get_Conf_Stat(d.dsp), 0u);
  ASSERT_EQ(d.driver.writes().size(), 2u);
  // The payload types given with a part are written as passed, 0 and 9, not those of the earlier
  // join.
  EXPECT_TRUE(SameBytes(conference_record(0, 1, 0, 0, 9), d.driver.last_write().record));
}

TEST(Conf3way, PartAtStartWritesNothing) {
  SignalDsp d;
  // The state starts at 0, so a part before any join counts as a repeat: it succeeds and the
  // driver is not called.
  EXPECT_EQ(conf3way(d.dsp, 0, 1, 0, 0, 0), 0);
  EXPECT_TRUE(d.driver.calls().empty());
  EXPECT_EQ(Get_Conf_Stat(d.dsp), 0u);
}

TEST(Conf3way, FailedWriteKeepsTheRequestedState) {
  SignalDsp d;
  d.driver.fail_code(dsp::SET_3WAYCONF_CMD_E);
  {
    CapturedStdout out;
    EXPECT_EQ(conf3way(d.dsp, 1, 0, 1, 0, 0), -1);
    EXPECT_THAT(out.text(), HasSubstr("error at write SET_3WAYCONF_CMD_E \r\n"));
  }
  // The state takes the requested mode even though the write failed. The same join again is
  // therefore treated as done: it returns 0 and the record count stays at 1.
  EXPECT_EQ(Get_Conf_Stat(d.dsp), 1u);
  EXPECT_EQ(conf3way(d.dsp, 1, 0, 1, 0, 0), 0);
  EXPECT_EQ(d.driver.count(dsp::SET_3WAYCONF_CMD_E), 1u);
}

TEST(Conf3way, UnopenedConferenceChannelIsRefusedAndStateUnchanged) {
  // Channel 1 is valid but has its descriptor cleared, 7 and -1 are out of range. The refusal
  // comes before the state changes, so it stays 0 and a later join would not be mistaken for a
  // repeat.
  for (int conf_ch : {1, 7, -1}) {
    SCOPED_TRACE(conf_ch);
    SignalDsp d;
    if (conf_ch == 1) d.dsp.dsp_fd[1] = 0;
    CapturedStdout out;
    EXPECT_EQ(conf3way(d.dsp, conf_ch, 0, 1, 0, 0), -1);
    // Only the end of the output is matched, since the channel and payload lines are printed
    // before the refusal.
    EXPECT_THAT(out.text(), HasSubstr("mode = 1\nopen /dev/dsp/0\r\n"));
    EXPECT_EQ(Get_Conf_Stat(d.dsp), 0u);
    EXPECT_TRUE(d.driver.calls().empty());
  }
}

}  // namespace
}  // namespace voiced
