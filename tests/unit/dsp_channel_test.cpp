// DSP channel configuration: the exact blocks each operation writes back, per DSP channel and per
// codec user, and the refusals that must leave the driver untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "captured_stdout.h"
#include "dsp/dsp_channel.h"
#include "record_bytes.h"
#include "recording_driver.h"

namespace voiced {
namespace {

using test::CapturedStdout;
using test::DriverCall;
using test::ExpectedBytes;
using test::FakeDsp;
using test::SameBytes;
using testing::ElementsAre;
using testing::HasSubstr;

// A non-zero pattern lets a field written as 0 be told apart from one never written. A 32-bit
// field left alone reads back as 0xA5A5A5A5, so a stray write and a forgotten one both show up as
// a mismatch.
constexpr uint8_t kFill = 0xA5;  // what the driver returns in every field nobody sets

// off counts bytes from the start of the block, not of the record. A record has a 12-byte header
// in front, so block offset 248 is record offset 260.
struct Word {
  size_t off;
  int32_t value;
};
using Words = std::vector<Word>;

// Both ends are inclusive and the step is one 32-bit word: 200 to 216 adds the five offsets 200,
// 204, 208, 212 and 216. The list is taken by value, so the caller's own list stays as it was.
Words with_range(Words words, size_t first, size_t last, int32_t v) {
  for (size_t off = first; off <= last; off += 4) words.push_back({off, v});
  return words;
}

// Builds the whole expected block, not just the named fields. Offsets missing from words stay at
// kFill, which makes each comparison also prove that the operation kept those fields as the driver
// returned them.
ExpectedBytes block(size_t size, const Words& words) {
  ExpectedBytes e(size, kFill);
  for (const auto& w : words) e.i32(w.off, w.value);
  return e;
}

// These three words form the 12 bytes in front of each block: command code, zero, DSP channel. The
// checks are EXPECTs, so a wrong header still lets the block comparison after it run and report.
void expect_header(const DriverCall& call, uint32_t code, int ch) {
  EXPECT_EQ(call.u32(0), code);
  EXPECT_EQ(call.u32(4), 0u);
  EXPECT_EQ(call.i32(8), ch);
}

// Four DSP channels with open descriptors; the driver's records are full of a pattern.
struct OpenedDsp : FakeDsp {
  // Several tests expect calls() to be empty straight after construction, so opening the channels
  // here must not count as recorded driver traffic.
  OpenedDsp() {
    driver.fill_channel_records(kFill);
    for (int ch = 0; ch < 4; ++ch) open_channel(ch);
  }
  // Returns the first write with this code, so a test that runs two operations has to call
  // forget_calls() between them or it will inspect the older record. The reference points into the
  // driver's own list and is good only while that call is kept.
  const DriverCall& write_of(uint32_t code) {
    for (const auto& c : driver.calls())
      if (c.op == test::DriverOp::Write && c.code == code) return c;
    ADD_FAILURE() << "no write with code " << code;
    // A miss is reported as a non-fatal failure, yet a reference still has to be returned. The
    // static empty call outlives the function, so the caller's checks run on valid storage.
    static const DriverCall none;
    return none;
  }
};

// The fixed open values every opened channel gets after its own ones.
const Words kFixedOpen = {{20, 3},  {92, 7},   {164, 15}, {224, 0}, {236, 0}, {240, 0},
                          {248, 30}, {252, 220}, {260, 1},  {264, 0}, {268, 0}};

// Payload types 3, 96 and -1 have no entry of their own and get coder 4, the same as payload type
// 0, so the mapping gives a usable coder even for a negative number.
TEST(CoderForPayload, MapsEveryPayloadTypeAndTreatsOthersAsPcmu) {
  const struct {
    int payload_type, coder;
  } cases[] = {{0, 4}, {4, 26}, {8, 3}, {9, 56}, {18, 27}, {3, 4}, {96, 4}, {-1, 4}};
  for (const auto& c : cases) EXPECT_EQ(coder_for_payload(c.payload_type), c.coder) << c.payload_type;
}

// Channels differ in two ways. Only 0 and 1 get the codec write, and channel 1 leaves offsets 200
// to 216 and 244 as read while the others set them. A field absent from a row is therefore an
// expectation too: it must still hold kFill.
TEST(SetChannel, WritesAdvancedOpenActivationAndCodecBlocksPerChannel) {
  const struct {
    int ch;
    Words open;
    bool codec;
  } cases[] = {
      {0, with_range({{76, 0}, {224, 0}, {244, 0}, {276, 0}}, 200, 216, 2), true},
      {1, {{76, 0}, {224, 0}, {276, 1}}, true},
      {2, with_range({{60, 0}, {76, 3}, {224, 0}, {244, 0}, {276, 0}}, 200, 216, 2), false},
      {3, with_range({{76, 1}, {224, 0}, {244, 0}, {276, 0}}, 200, 216, 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("DSP channel " + std::to_string(c.ch));
    OpenedDsp d;
    // The two coders differ on purpose: 27 must arrive at offset 64 and 26 at offset 60 of the
    // activation block, so swapping the arguments would fail the comparison.
    EXPECT_EQ(set_channel(d.dsp, c.ch, 27, 26), 0);

    const auto& calls = d.driver.calls();
    ASSERT_FALSE(calls.empty());
    // The current settings have to be read before anything is written, because the blocks sent
    // back are the read ones with some fields changed. The request names its channel at offset 8,
    // as the writes do.
    EXPECT_EQ(calls[0].code, dsp::GET_CHANNEL_CMD_E);
    EXPECT_EQ(calls[0].i32(8), c.ch);
    if (c.codec) {
      // The order matters as much as the set: 7 advanced, 8 open, 10 activation and 6 codec last,
      // once the channel is active.
      EXPECT_THAT(d.driver.write_codes(), ElementsAre(7u, 8u, 10u, 6u));
    } else {
      EXPECT_THAT(d.driver.write_codes(), ElementsAre(7u, 8u, 10u));
    }
    for (const auto& w : d.driver.writes()) expect_header(w, w.code, c.ch);

    // An empty word list means the advanced block goes back exactly as it was read.
    EXPECT_TRUE(SameBytes(block(144, {}), test::block_of(d.write_of(7).record)));
    Words open = c.open;
    // Offset 224 appears both in the channel's row and in kFixedOpen, with 0 in each, so it makes
    // no difference which entry is applied last.
    open.insert(open.end(), kFixedOpen.begin(), kFixedOpen.end());
    EXPECT_TRUE(SameBytes(block(288, open), test::block_of(d.write_of(8).record)));
    // Offsets 124 and 125 are single bytes, so they are set with u8. Writing a 32-bit word at 124
    // would also overwrite bytes 126 and 127, which must keep the value read.
    EXPECT_TRUE(SameBytes(block(256, {{36, 102}, {60, 26}, {64, 27}, {104, 0}}).u8(124, 96).u8(125, 96),
                          test::block_of(d.write_of(10).record)));
    if (c.codec) {
      EXPECT_TRUE(SameBytes(block(112, {{96, 0}, {16, 0}, {12, 1}}), test::block_of(d.write_of(6).record)));
    }
    EXPECT_EQ(d.driver.malformed(), 0u);
  }
}

// Coder 56 reverses the pair seen with the other coders: offset 16 becomes 1 and offset 12 becomes
// 0, where coders 27 and 26 give 0 and 1.
TEST(SetChannel, G722CoderSetsTheWidebandFlags) {
  OpenedDsp d;
  ASSERT_EQ(set_channel(d.dsp, 0, 56, 56), 0);
  EXPECT_TRUE(SameBytes(block(112, {{96, 0}, {16, 1}, {12, 0}}), test::block_of(d.write_of(6).record)));
}

// The two refusals can be told apart by result: -1 with a message for a channel outside 0 to 3,
// and a silent -2 for a descriptor that is not open. Both come before the initial read, hence no
// calls at all.
TEST(SetChannel, RefusesBadChannelAndUnopenedDescriptorWithoutDriverTraffic) {
  const struct {
    int ch;
    bool close_fd;
    int result;
    const char* text;
  } cases[] = {
      {4, false, -1, "channel must be between 0 to 1\r\n"},
      {-1, false, -1, "channel must be between 0 to 1\r\n"},
      {1, true, -2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ch);
    OpenedDsp d;
    // Descriptor 0 stands for "not open". The array is indexed only when close_fd is set, and
    // those rows use a valid channel, so 4 and -1 never reach it.
    if (c.close_fd) d.dsp.dsp_fd[c.ch] = 0;
    CapturedStdout out;
    EXPECT_EQ(set_channel(d.dsp, c.ch, 4, 4), c.result);
    EXPECT_EQ(out.text(), c.text);
    EXPECT_TRUE(d.driver.calls().empty());
  }
}

// Each row fails one command code, with 17 being the read. The attempted writes include the
// failing one and nothing after it: if 8 fails, 7 and 8 were tried while 10 and 6 were not.
// Earlier writes are not undone.
TEST(SetChannel, StopsAtTheFirstFailedDriverCallAndKeepsTheDescriptor) {
  const struct {
    uint32_t failing;
    std::vector<uint32_t> attempted_writes;
    const char* text;
  } cases[] = {
      {17, {}, "error at read GET_CHANNEL_CMD_E\r\n"},
      {7, {7}, "error at write ADVANCE_CHANNEL_CNFG_CMD_E \r\n"},
      {8, {7, 8}, "error at write OPEN_CHANNEL_CMD_E \r\n"},
      {10, {7, 8, 10}, "error at write ACTIVE_REGULAR_CHANNEL_CMD_E \r\n"},
      {6, {7, 8, 10, 6}, "error at write CODEC_CNFG_CMD_E \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    OpenedDsp d;
    const int fd = d.dsp.dsp_fd[0];
    d.driver.fail_code(c.failing);
    CapturedStdout out;
    EXPECT_EQ(set_channel(d.dsp, 0, 4, 4), -1);
    EXPECT_THAT(out.text(), HasSubstr(c.text));
    EXPECT_EQ(d.driver.write_codes(), c.attempted_writes);
    // A failed configuration does not close the channel. The same descriptor number stays stored
    // and open, so the caller can try again without reopening.
    EXPECT_EQ(d.dsp.dsp_fd[0], fd);
    EXPECT_TRUE(d.driver.is_open(fd));
  }
}

// The open block goes out as code 9 here, not 8, and activation as 11, not 10. The codec write 6
// is made for channels 0 and 1, and the last write, 19, for channels 0 to 2. Channel 0 also
// differs in its values: offset 224 and the range 200 to 216 are 0, against 1 and 2 elsewhere.
TEST(UpdateChannel, WritesOpenCodecActivationThenStartsEchoCancellation) {
  const struct {
    int ch;
    Words open;
    std::vector<uint32_t> writes;
  } cases[] = {
      {0, with_range({{76, 0}, {224, 0}, {244, 0}, {276, 0}}, 200, 216, 0), {9, 6, 11, 19}},
      {1, with_range({{76, 0}, {224, 1}, {244, 0}, {276, 0}}, 200, 216, 2), {9, 6, 11, 19}},
      {2, with_range({{76, 3}, {224, 1}, {244, 0}, {276, 0}}, 200, 216, 2), {9, 11, 19}},
      // Echo cancellation does not serve DSP channel 3.
      {3, with_range({{76, 3}, {224, 1}, {244, 0}, {276, 0}}, 200, 216, 2), {9, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("DSP channel " + std::to_string(c.ch));
    OpenedDsp d;
    CapturedStdout out;
    // As with set_channel, the first coder lands at offset 64 and the second at 60, here 18 and
    // 17.
    EXPECT_EQ(update_channel(d.dsp, c.ch, 18, 17), 0);
    EXPECT_THAT(out.text(), HasSubstr("#####################################################  update_channel " +
                                      std::to_string(c.ch) + " 18 17\r\n"));
    EXPECT_THAT(out.text(), HasSubstr("*--------------------------------------------- update_channel\n"));
    EXPECT_EQ(d.driver.write_codes(), c.writes);
    EXPECT_TRUE(SameBytes(block(288, c.open), test::block_of(d.write_of(9).record)));
    // Only the coders change in the activation block.
    EXPECT_TRUE(SameBytes(block(256, {{60, 17}, {64, 18}}), test::block_of(d.write_of(11).record)));
    if (c.ch < 2) {
      // Offset 96 becomes 8 here, where set_channel writes 0. Offset 12 is not listed, so it has
      // to come back as read.
      EXPECT_TRUE(SameBytes(block(112, {{96, 8}, {16, 0}}), test::block_of(d.write_of(6).record)));
    }
    for (const auto& w : d.driver.writes()) expect_header(w, w.code, c.ch);
  }
}

// Unlike set_channel, which writes offset 12 for each coder tested, an update changes only 96 and
// 16. The comparison expects kFill at offset 12 even for coder 56.
TEST(UpdateChannel, G722CoderSetsFlagAndLeavesOffset12AsRead) {
  OpenedDsp d;
  ASSERT_EQ(update_channel(d.dsp, 1, 56, 56), 0);
  EXPECT_TRUE(SameBytes(block(112, {{96, 8}, {16, 1}}), test::block_of(d.write_of(6).record)));
}

// An out-of-range channel gives -1 without printing anything, unlike set_channel, which prints a
// message. The first part has its own scope so that its capture of stdout ends before the loop
// starts new ones.
TEST(UpdateChannel, RefusalsAndFailures) {
  {
    OpenedDsp d;
    CapturedStdout out;
    EXPECT_EQ(update_channel(d.dsp, 4, 4, 4), -1);
    EXPECT_EQ(out.text(), "");
    d.dsp.dsp_fd[2] = 0;
    EXPECT_EQ(update_channel(d.dsp, 2, 4, 4), -2);
    EXPECT_TRUE(d.driver.calls().empty());
  }
  const struct {
    uint32_t failing;
    std::vector<uint32_t> attempted_writes;
    const char* text;
  } cases[] = {
      {17, {}, "error at read GET_CHANNEL_CMD_E\r\n"},
      {9, {9}, "error at write OPEN_CHANNEL_CMD_E \r\n"},
      {6, {9, 6}, "error at write CODEC_CNFG_CMD_E \r\n"},
      {11, {9, 6, 11}, "error at write ACTIVE_REGULAR_CHANNEL_CMD_E \r\n"},
  };
  // Channel 0 is used because it goes through the codec step, which makes a failure of code 6
  // reachable. That failure must stop the sequence before activation, 11.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    OpenedDsp d;
    d.driver.fail_code(c.failing);
    CapturedStdout out;
    EXPECT_EQ(update_channel(d.dsp, 0, 4, 4), -1);
    EXPECT_THAT(out.text(), HasSubstr(c.text));
    EXPECT_EQ(d.driver.write_codes(), c.attempted_writes);
  }
}

// Depends on the driver returning a channel's last written values on the next read. The update
// sends only part of the fields itself, so the rest must come from that read and not from
// defaults.
TEST(UpdateChannel, StartsFromWhatSetChannelWrote) {
  OpenedDsp d;
  ASSERT_EQ(set_channel(d.dsp, 0, 4, 4), 0);
  // set_channel and update_channel both write code 6. Without this, write_of(6) would find the
  // older record and the last check would pass whatever the update did.
  d.driver.forget_calls();
  ASSERT_EQ(update_channel(d.dsp, 0, 3, 3), 0);
  const auto& open = d.write_of(9);
  // Fixed open values written by set_channel come back through the driver and stay.
  EXPECT_EQ(open.i32(12 + 248), 30);
  EXPECT_EQ(open.i32(12 + 252), 220);
  // set_channel's codec offset 12 (1 for a narrowband coder) survives the update.
  EXPECT_EQ(d.write_of(6).i32(12 + 12), 1);
}

// At most one of the four source fields is 1: user 0 selects offset 56, user 1 offset 60, user 2
// offset 52 and user 4 offset 48. User 5 clears all four, which is how the inputs are turned off.
// The gain, 11 here, goes to offset 100.
TEST(SetCodecIo, InputUsersSelectTheirSourceWithTheAnalogGain) {
  const struct {
    int user;
    int32_t s48, s52, s56, s60;
  } cases[] = {{0, 0, 0, 1, 0}, {1, 0, 0, 0, 1}, {2, 0, 1, 0, 0}, {4, 1, 0, 0, 0}, {5, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("input user " + std::to_string(c.user));
    OpenedDsp d;
    EXPECT_EQ(set_codec_io(d.dsp, 1, c.user, 0, 11, 1), 0);
    ASSERT_THAT(d.driver.write_codes(), ElementsAre(6u));
    const auto& w = d.driver.last_write();
    expect_header(w, 6, 1);
    EXPECT_TRUE(SameBytes(block(112, {{0, 0}, {12, 0}, {100, 11}, {48, c.s48}, {52, c.s52}, {56, c.s56}, {60, c.s60}}),
                          test::block_of(w.record)));
  }
}

// Unlike the input side, each output user writes its own set of fields. User 0 leaves 72 as read,
// user 1 leaves 76, and users 4 and 5 leave 64. The gain goes to offset 96, and only user 3 takes
// the internal amplifier setting at offset 8; the others put 0 there.
TEST(SetCodecIo, OutputUsersSelectTheirSinkWithTheAnalogGain) {
  const int32_t kAmpOff = 2, kAmpOn = 3;
  const struct {
    int user;
    bool amp_on;
    Words fields;  // fields the table names; the rest keep the value read
  } cases[] = {
      {0, false, {{8, 0}, {64, 6}, {68, 7}, {76, 1}, {80, 0}, {84, 0}, {88, 0}, {92, 1}}},
      {1, false, {{8, 0}, {64, 6}, {68, 7}, {72, 1}, {80, 0}, {84, 0}, {88, 1}, {92, 0}}},
      {3, false, {{8, kAmpOff}, {64, 7}, {68, 7}, {72, 0}, {76, 0}, {80, 1}, {84, 0}, {88, 0}, {92, 0}}},
      {3, true, {{8, kAmpOn}, {64, 7}, {68, 7}, {72, 0}, {76, 0}, {80, 1}, {84, 0}, {88, 0}, {92, 0}}},
      {4, false, {{8, 0}, {68, 7}, {72, 0}, {76, 0}, {80, 0}, {84, 1}, {88, 0}, {92, 0}}},
      {5, false, {{8, 0}, {68, 7}, {72, 0}, {76, 0}, {80, 0}, {84, 0}, {88, 0}, {92, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("output user " + std::to_string(c.user) + (c.amp_on ? " amp on" : ""));
    OpenedDsp d;
    // The amplifier setting is stored in the DSP state and picked up by the next set_codec_io
    // call, so it has to be set first.
    set_internal_amp_gain(d.dsp, c.amp_on ? 1 : 0);
    EXPECT_EQ(set_codec_io(d.dsp, 0, c.user, 1, 5, 0), 0);
    ASSERT_THAT(d.driver.write_codes(), ElementsAre(6u));
    Words fields = c.fields;
    // Each output user gets these three as well: zeros at offsets 0 and 12, and the analog gain 5
    // passed above.
    fields.insert(fields.end(), {{0, 0}, {12, 0}, {96, 5}});
    EXPECT_TRUE(SameBytes(block(112, fields), test::block_of(d.driver.last_write().record)));
  }
}

// Direction 2 writes 1 and direction 3 writes 0, at offset 40 for user 0 and 36 for user 1. The
// gain of 9 passed in must appear nowhere: offsets 96 and 100 keep the value read.
TEST(SetCodecIo, FlagDirectionsSetAndClearTheUserFlags) {
  const struct {
    int user, direction;
    size_t off;
    int32_t value;
  } cases[] = {{0, 2, 40, 1}, {1, 2, 36, 1}, {0, 3, 40, 0}, {1, 3, 36, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.user) + "/" + std::to_string(c.direction));
    OpenedDsp d;
    EXPECT_EQ(set_codec_io(d.dsp, 0, c.user, c.direction, 9, 0), 0);
    EXPECT_TRUE(
        SameBytes(block(112, {{0, 0}, {12, 0}, {c.off, c.value}}), test::block_of(d.driver.last_write().record)));
  }
}

// A user valid in one direction may be refused in another: 3 exists only as an output, 2 only as
// an input, and the flags take neither 2 nor 5. Some of these refusals are silent, so the result
// is the only sign of them.
TEST(SetCodecIo, RefusedRequestsWriteNothing) {
  const struct {
    int ch, user, direction;
    bool fd_closed;
    int result;
    const char* text;
  } cases[] = {
      {2, 0, 0, false, -1, "channel must be between 0 to 1\r\n"},
      {-1, 0, 0, false, -1, "channel must be between 0 to 1\r\n"},
      {1, 0, 0, true, -2, ""},
      {0, 0, 4, false, -1, "wrong direction\r\n"},
      {0, 0, -1, false, -1, "wrong direction\r\n"},
      {0, 6, 0, false, -1, "wrong user\r\n"},
      {0, -1, 1, false, -1, "wrong user\r\n"},
      {0, 3, 0, false, -1, "wrong\r\n"},  // no input user 3
      {0, 2, 1, false, -1, ""},           // no output user 2
      {0, 2, 2, false, -1, ""},           // only users 0 and 1 have flags
      {0, 5, 3, false, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ch) + "/" + std::to_string(c.user) + "/" + std::to_string(c.direction));
    OpenedDsp d;
    if (c.fd_closed) d.dsp.dsp_fd[c.ch] = 0;
    CapturedStdout out;
    EXPECT_EQ(set_codec_io(d.dsp, c.ch, c.user, c.direction, 3, 0), c.result);
    EXPECT_EQ(out.text(), c.text);
    // Only writes are ruled out here, not reads, so a request may be refused after the channel's
    // settings have been fetched.
    EXPECT_TRUE(d.driver.writes().empty());
  }
}

// The text is compared in full, so a failing call must print its own error line and nothing else.
TEST(SetCodecIo, FailedReadOrWriteReports) {
  const struct {
    uint32_t failing;
    const char* text;
  } cases[] = {{17, "error at read GET_CHANNEL_CMD_E\r\n"}, {6, "error at write CODEC_CNFG_CMD_E \r\n"}};
  for (const auto& c : cases) {
    OpenedDsp d;
    d.driver.fail_code(c.failing);
    CapturedStdout out;
    EXPECT_EQ(set_codec_io(d.dsp, 0, 0, 0, 3, 0), -1);
    EXPECT_EQ(out.text(), c.text);
  }
}

// Output gain goes to offset 72 and input gain to offset 80, and both also set offset 76 to 3. The
// gains 0 and 63 are the two ends of the accepted range.
TEST(DigitalGain, OutAndInGainWriteTheOpenBlock) {
  const struct {
    bool input;
    int ch, gain;
    size_t off;
  } cases[] = {{false, 1, 63, 72}, {false, 0, 0, 72}, {true, 0, 63, 80}, {true, 1, 17, 80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input ? "in" : "out") + " ch " + std::to_string(c.ch));
    OpenedDsp d;
    CapturedStdout out;
    const int r = c.input ? in_gain(d.dsp, c.ch, c.gain) : out_gain(d.dsp, c.ch, c.gain);
    EXPECT_EQ(r, 0);
    ASSERT_THAT(d.driver.write_codes(), ElementsAre(9u));
    expect_header(d.driver.last_write(), 9, c.ch);
    EXPECT_TRUE(SameBytes(block(288, {{c.off, c.gain}, {76, 3}}), test::block_of(d.driver.last_write().record)));
    if (c.input) {
      // in_gain prints a line naming the descriptor even on success. The descriptor is taken from
      // the DSP state because its number is chosen when the channel is opened.
      EXPECT_EQ(out.text(), "in_gain  >>>>>>>>>>>>> dspFd = " + std::to_string(d.dsp.dsp_fd[c.ch]) +
                                ",InputGain=" + std::to_string(c.gain) + "\n");
    }
  }
}

// 64 and -1 lie just outside the accepted 0 to 63, and channel 2 is refused although its
// descriptor is open. The closed in_gain row expects no text, so its trace line may be printed
// only after the checks have passed.
TEST(DigitalGain, RefusedRequestsWriteNothing) {
  const struct {
    bool input;
    int ch, gain;
    bool fd_closed;
    int result;
    const char* text;
  } cases[] = {
      {false, 0, 64, false, -1, "wrong gain\r\n"},   {false, 0, -1, false, -1, "wrong gain\r\n"},
      {true, 1, 64, false, -1, "wrong gain\r\n"},    {false, 2, 10, false, -1, "channel must be between 0 to 3\r\n"},
      {true, -1, 10, false, -1, "channel must be between 0 to 3\r\n"},
      {false, 1, 10, true, -2, ""},                  {true, 0, 10, true, -2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input ? "in" : "out") + " ch " + std::to_string(c.ch) + " gain " +
                 std::to_string(c.gain));
    OpenedDsp d;
    if (c.fd_closed) d.dsp.dsp_fd[c.ch] = 0;
    CapturedStdout out;
    EXPECT_EQ(c.input ? in_gain(d.dsp, c.ch, c.gain) : out_gain(d.dsp, c.ch, c.gain), c.result);
    EXPECT_EQ(out.text(), c.text);
    EXPECT_TRUE(d.driver.calls().empty());
  }
}

// The exact match also shows that out_gain, unlike in_gain, prints no trace line before it writes.
TEST(DigitalGain, FailedWriteReports) {
  OpenedDsp d;
  d.driver.fail_code(9);
  CapturedStdout out;
  EXPECT_EQ(out_gain(d.dsp, 0, 20), -1);
  EXPECT_EQ(out.text(), "error at write OPEN_CHANNEL_CMD_E \r\n");
}

// Any non-zero argument counts as on, so 7 gives 3 and not 7. A new DSP state starts at 2, the
// same value that switching off restores.
TEST(InternalAmpGain, OnGivesThreeOffGivesTwo) {
  FakeDsp d;
  EXPECT_EQ(d.dsp.internal_amp_gain, 2);
  set_internal_amp_gain(d.dsp, 7);
  EXPECT_EQ(d.dsp.internal_amp_gain, 3);
  set_internal_amp_gain(d.dsp, 0);
  EXPECT_EQ(d.dsp.internal_amp_gain, 2);
}

// Opening is idempotent: the second call succeeds by keeping the stored descriptor. Opening again
// would overwrite that number and leave the first descriptor with no owner to close it.
TEST(OpenAc494, OpensOnceAndKeepsTheDescriptor) {
  FakeDsp d;
  EXPECT_EQ(open_ac494(d.dsp, 2), 0);
  const int fd = d.dsp.dsp_fd[2];
  EXPECT_GT(fd, 0);
  EXPECT_EQ(open_ac494(d.dsp, 2), 0);
  EXPECT_EQ(d.dsp.dsp_fd[2], fd);
  EXPECT_EQ(d.driver.opened_fds().size(), 1u);
}

// A failed open stores -1, while a closed channel holds 0, so code testing for an open channel has
// to treat both as not open. An illegal channel also returns -1 but is told apart by its message.
TEST(OpenAc494, FailureLeavesMinusOneAndIllegalChannelDoesNothing) {
  FakeDsp d;
  d.driver.fail_opens(1);
  {
    CapturedStdout out;
    EXPECT_EQ(open_ac494(d.dsp, 1), -1);
    EXPECT_EQ(out.text(), "open /dev/dsp/0 fail\r\n");
  }
  EXPECT_EQ(d.dsp.dsp_fd[1], -1);
  for (int ch : {4, -1}) {
    CapturedStdout out;
    EXPECT_EQ(open_ac494(d.dsp, ch), -1);
    EXPECT_EQ(out.text(), "Illegal ch " + std::to_string(ch) + "\n");
  }
  EXPECT_TRUE(d.driver.opened_fds().empty());
}

// The codec is switched off first because those two writes need the channel's open descriptor.
// Code 23, which closes the DSP channel, comes last.
TEST(CloseAc494, TurnsCodecOffClosesDescriptorAndDspChannel) {
  OpenedDsp d;
  const int fd = d.dsp.dsp_fd[0];
  EXPECT_EQ(close_ac494(d.dsp, 0), 0);
  EXPECT_THAT(d.driver.write_codes(), ElementsAre(6u, 6u, 23u));
  const auto writes = d.driver.writes();
  // Input user 5 then output user 5: every input and output off, analog gains 0.
  EXPECT_TRUE(SameBytes(block(112, {{0, 0}, {12, 0}, {100, 0}, {48, 0}, {52, 0}, {56, 0}, {60, 0}}),
                        test::block_of(writes[0].record)));
  EXPECT_EQ(writes[1].i32(12 + 96), 0);
  EXPECT_EQ(writes[1].i32(12 + 84), 0);
  // The close record goes through a descriptor of its own, closed afterwards.
  EXPECT_EQ(writes[2].record.size(), 12u);
  expect_header(writes[2], 23, 0);
  EXPECT_NE(writes[2].fd, fd);
  EXPECT_FALSE(d.driver.is_open(writes[2].fd));
  EXPECT_FALSE(d.driver.is_open(fd));
  // The stored number is reset to 0, the value the other operations take as not open, so later
  // calls on this channel are refused with -2.
  EXPECT_EQ(d.dsp.dsp_fd[0], 0);
}

// The message appears twice because the input and the output request are each refused for channel
// 2. Neither refusal stops the close or changes its result of 0.
TEST(CloseAc494, ChannelTwoSkipsTheCodecButStillCloses) {
  OpenedDsp d;
  const int fd = d.dsp.dsp_fd[2];
  CapturedStdout out;
  EXPECT_EQ(close_ac494(d.dsp, 2), 0);
  EXPECT_EQ(out.text(), "channel must be between 0 to 1\r\nchannel must be between 0 to 1\r\n");
  EXPECT_THAT(d.driver.write_codes(), ElementsAre(23u));
  EXPECT_FALSE(d.driver.is_open(fd));
  EXPECT_EQ(d.dsp.dsp_fd[2], 0);
}

TEST(CloseAc494, IllegalChannelDoesNothing) {
  OpenedDsp d;
  CapturedStdout out;
  EXPECT_EQ(close_ac494(d.dsp, 4), -1);
  EXPECT_EQ(out.text(), "Illegal ch 4\n");
  EXPECT_TRUE(d.driver.calls().empty());
}

// The channels are left unopened here, and channel 3 still succeeds, because close_channel opens a
// descriptor itself and does not use the stored one.
TEST(CloseChannel, RefusalsAndFailures) {
  const struct {
    int ch;
    bool open_fails;
    bool write_fails;
    int result;
    const char* text;
  } cases[] = {
      {4, false, false, -1, "channel must be between 0 to 3\r\n"},
      {1, true, false, -1, "open /dev/dsp/0\r\n"},
      {1, false, true, -1, "error at write AC494_DSP_CloseChannel_STCT \r\n"},
      {3, false, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeDsp d;
    if (c.open_fails) d.driver.fail_opens(1);
    if (c.write_fails) d.driver.fail_code(23);
    CapturedStdout out;
    EXPECT_EQ(close_channel(d.dsp, c.ch), c.result);
    EXPECT_EQ(out.text(), c.text);
    // This holds for the failed write as well, so the descriptor has to be closed on the error
    // path too.
    EXPECT_EQ(d.driver.open_count(), 0u);  // the one-call descriptor never outlives the call
  }
}

}  // namespace
}  // namespace voiced
