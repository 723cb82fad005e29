// Echo cancellation: which canceller each path gets, the records written for each, and the
// once-per-loudspeaker-stay rule of the acoustic canceller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "captured_stdout.h"
#include "dsp/dsp_channel.h"
#include "dsp/echo_cancel.h"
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

// Any 32-bit word left untouched reads as 0x3C3C3C3C, which differs from each value the
// expectations below set, so a field that was skipped or overwritten by mistake shows up in the
// byte comparison.
constexpr uint8_t kFill = 0x3C;
// Byte offsets of blocks inside the 3968-byte channel record. kOpen is 12 because three 32-bit
// header words come first; a field's position is block plus offset, so the speaker selection at
// kCodec + 80 is byte 3736.
constexpr size_t kOpen = 12, kAdvanced = 300, kCodec = 3656, kAec = 3768;
const std::string kStopLine = ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> STOP EC <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n";
// The tail added when the system error is reported: the message text ends in its own line break,
// so the colon starts a new line. Messages compared without this tail are printed without the
// errno text.
const std::string kIoError = std::string(": ") + std::strerror(EIO) + "\n";

// Four opened channels over records full of kFill. The fill is what lets record_as_read describe a
// record by its few known words and expect the rest back unchanged.
struct EchoDsp : FakeDsp {
  EchoDsp() {
    driver.fill_channel_records(kFill);
    for (int ch = 0; ch < 4; ++ch) open_channel(ch);
  }
  // What the codec output selection leaves in the driver: loudspeaker or not.
  void select_speaker(int ch, bool on) {
    auto codec = driver.channel_record(ch).codec_block();
    // Bytes 80 to 83 of the codec block; startEchoCancel finds the value in the record it reads,
    // so this must be called before it.
    codec.set_i32<80>(on ? 1 : 0);
  }
  // Keeps the order of writing, so with code 19 index 0 is stopEC's record and index 1 the one
  // startAec writes after it.
  std::vector<DriverCall> writes_of(uint32_t code) const {
    std::vector<DriverCall> out;
    for (const auto& c : driver.writes())
      if (c.code == code) out.push_back(c);
    return out;
  }
};

// The whole channel record as the driver returns it (header = the read request).
ExpectedBytes record_as_read(int ch) {
  // The header words are command, 0 and channel. The 17 belongs to the read; an expected write
  // starts from this record and replaces it with 19.
  ExpectedBytes e(3968, kFill);
  e.i32(0, 17).i32(4, 0).i32(8, ch);
  return e;
}

// Changes the record passed in and returns the same reference, so it can be used inside a
// comparison. All other bytes stay as the caller left them.
ExpectedBytes& plain_ec_fields(ExpectedBytes& e) { return e.i32(kOpen + 60, 0).i32(kOpen + 76, 1).i32(kOpen + 264, 0); }

ExpectedBytes& acoustic_fields(ExpectedBytes& e) {
  // The word at kOpen + 60 tells the cancellers apart: 3 here, 0 for the plain one. The other two
  // words are the same in both.
  e.i32(kOpen + 60, 3).i32(kOpen + 76, 1).i32(kOpen + 264, 0);
  const struct {
    size_t off;
    int32_t v;
  } advanced[] = {{72, 1},  {76, 1},  {84, 1},  {88, 1},  {92, 0}, {96, 1},
                  {100, 0}, {104, 0}, {108, 1}, {112, 0}, {124, 1}};
  // Offsets 80, 116 and 120 are absent from the table on purpose of the comparison: they must come
  // back as read, still holding the fill.
  for (const auto& a : advanced) e.i32(kAdvanced + a.off, a.v);
  // SupportedMode .. IntensiveMode.
  const int32_t aec[17] = {0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 49, 0, 15, 1, 1, 1};
  // Seventeen words of four bytes cover record bytes 3768 to 3835, the same 68 bytes that also go
  // to the driver alone under code 27.
  for (size_t i = 0; i < 17; ++i) e.i32(kAec + 4 * i, aec[i]);
  return e;
}

// A channel outside 0 to 2 gives -2 and a closed descriptor gives -1. Both are decided before the
// first read, hence the empty call list.
TEST(StartEchoCancel, RefusesChannelThreeAndUnopenedDescriptorWithoutDriverTraffic) {
  const struct {
    int ch;
    bool fd_closed;
    int result;
  } cases[] = {{3, false, -2}, {-1, false, -2}, {4, false, -2}, {1, true, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ch);
    EchoDsp d;
    // Zero counts as closed. Only the row with channel 1 sets the flag, so the index stays inside
    // the array.
    if (c.fd_closed) d.dsp.dsp_fd[c.ch] = 0;
    CapturedStdout out;
    EXPECT_EQ(startEchoCancel(d.dsp, c.ch), c.result);
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(d.driver.calls().empty());
  }
}

TEST(StartEchoCancel, LoudspeakerSetsUpTheAcousticCanceller) {
  EchoDsp d;
  // Without this the word would still hold the fill, which is not 1, and the plain canceller would
  // be chosen.
  d.select_speaker(1, true);
  CapturedStdout out;
  EXPECT_EQ(startEchoCancel(d.dsp, 1), 0);
  EXPECT_EQ(d.dsp.aec_on[1], 1u);
  EXPECT_THAT(out.text(), HasSubstr("setupChannel.SetupChannelAttr.CodecConfiguration.SpeakerSelect = 1\n"));
  EXPECT_THAT(out.text(), HasSubstr(kStopLine));
  // stopEC first (on its own read), then the acoustic block, then the whole record.
  EXPECT_THAT(d.driver.write_codes(), ElementsAre(19u, 27u, 19u));

  const auto sets = d.writes_of(19);
  auto stopped = record_as_read(1);
  // stopEC zeroes four words, one of them in the advanced block at 300 + 84 = 384. The speaker
  // selection set below must survive that write.
  stopped.i32(0, 19).i32(kOpen + 60, 0).i32(kOpen + 76, 0).i32(kOpen + 264, 0).i32(kAdvanced + 84, 0);
  stopped.i32(kCodec + 80, 1);
  EXPECT_TRUE(SameBytes(stopped, sets[0].record));

  const DriverCall aec = d.writes_of(27).at(0);
  // 12 header bytes plus the 68-byte block; the block is compared separately from the header
  // words.
  ASSERT_EQ(aec.record.size(), 80u);
  EXPECT_EQ(aec.i32(0), 27);
  EXPECT_EQ(aec.i32(4), 0);
  EXPECT_EQ(aec.i32(8), 1);
  auto expected_aec_block = ExpectedBytes(68, 0);
  const int32_t fields[17] = {0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 49, 0, 15, 1, 1, 1};
  for (size_t i = 0; i < 17; ++i) expected_aec_block.i32(4 * i, fields[i]);
  EXPECT_TRUE(SameBytes(expected_aec_block, test::block_of(aec.record)));

  // The record read before stopEC, with the acoustic values: what stopEC cleared is set again.
  auto acoustic = record_as_read(1);
  acoustic.i32(0, 19).i32(kCodec + 80, 1);
  EXPECT_TRUE(SameBytes(acoustic_fields(acoustic), sets[1].record));
  EXPECT_EQ(d.driver.malformed(), 0u);
}

TEST(StartEchoCancel, OtherPathsGetThePlainCanceller) {
  // Only the exact value 1 means loudspeaker. 2 and -1 are nonzero and still get the plain
  // canceller, so a plain truth test would fail here.
  for (int32_t speaker : {0, 2, -1}) {
    SCOPED_TRACE(speaker);
    EchoDsp d;
    d.driver.channel_record(0).codec_block().set_i32<80>(speaker);
    // Starts as if the acoustic canceller were on, to show that the plain path clears the flag.
    d.dsp.aec_on[0] = 1;
    EXPECT_EQ(startEchoCancel(d.dsp, 0), 0);
    EXPECT_EQ(d.dsp.aec_on[0], 0u);
    // A single write also proves that stopEC did not run on this path, since it would add a 19 of
    // its own.
    ASSERT_THAT(d.driver.write_codes(), ElementsAre(19u));
    auto expected = record_as_read(0);
    expected.i32(0, 19).i32(kCodec + 80, speaker);
    EXPECT_TRUE(SameBytes(plain_ec_fields(expected), d.driver.last_write().record));
  }
}

TEST(StartEchoCancel, AcousticCancellerIsWrittenOncePerLoudspeakerStay) {
  // Routing drives the speaker selection through the codec output, as the audio path does.
  const struct {
    int out_user;
    size_t acoustic_writes;  // ACOUSTIC_EC_CNFG_CMD_E records so far
    uint32_t aec_on;
  } steps[] = {{3, 1, 1}, {3, 1, 1}, {0, 1, 0}, {3, 2, 1}, {1, 2, 0}};
  // One object for all steps, because the rule lives in the flag carried between calls. Output
  // user 3 turns it on and writes once, the second 3 writes nothing, 0 clears it, and the next 3
  // brings the count to 2.
  EchoDsp d;
  for (const auto& s : steps) {
    SCOPED_TRACE("output user " + std::to_string(s.out_user));
    ASSERT_EQ(set_codec_io(d.dsp, 0, s.out_user, 1, 4, 0), 0);
    EXPECT_EQ(startEchoCancel(d.dsp, 0), 0);
    EXPECT_EQ(d.driver.count(dsp::ACOUSTIC_EC_CNFG_CMD_E), s.acoustic_writes);
    EXPECT_EQ(d.dsp.aec_on[0], s.aec_on);
  }
}

TEST(StartEchoCancel, FailedAcousticSetUpIsNotRetriedWhileOnTheLoudspeaker) {
  EchoDsp d;
  d.select_speaker(0, true);
  d.driver.fail_code(dsp::ACOUSTIC_EC_CNFG_CMD_E);
  {
    CapturedStdout out;
    // The result is 0 although the acoustic write failed: startEchoCancel reports the failure only
    // through the printed text.
    EXPECT_EQ(startEchoCancel(d.dsp, 0), 0);
    EXPECT_THAT(out.text(), HasSubstr("error at write ADVANCE_CHANNEL_CNFG_CMD_E \r\n" + kIoError));
  }
  // The flag is set regardless of startAec's result, so the second call takes the canceller as
  // running and adds no attempt. The count of 1 is the failed write itself.
  EXPECT_EQ(d.dsp.aec_on[0], 1u);
  EXPECT_EQ(startEchoCancel(d.dsp, 0), 0);
  EXPECT_EQ(d.driver.count(dsp::ACOUSTIC_EC_CNFG_CMD_E), 1u);
}

TEST(StartEchoCancel, ChannelTwoOnTheLoudspeakerOnlyStopsTheCanceller) {
  EchoDsp d;
  d.select_speaker(2, true);
  EXPECT_EQ(startEchoCancel(d.dsp, 2), 0);
  // startAec ran stopEC on channel 2, then refused the channel.
  EXPECT_THAT(d.driver.write_codes(), ElementsAre(19u));
  EXPECT_EQ(d.driver.last_write().i32(kOpen + 60), 0);
  // startAec's -2 is not passed on and the flag is set all the same, as after a failed set-up.
  EXPECT_EQ(d.dsp.aec_on[2], 1u);
}

TEST(StartEchoCancel, FailedReadReportsWithTheSystemError) {
  EchoDsp d;
  d.driver.fail_code(dsp::GET_CHANNEL_CMD_E);
  CapturedStdout out;
  EXPECT_EQ(startEchoCancel(d.dsp, 0), -1);
  EXPECT_THAT(out.text(), HasSubstr("error at read GET_CHANNEL_CMD_E\r\n" + kIoError));
  // With no record read there is nothing to base a write on, so the call ends before touching the
  // driver's settings.
  EXPECT_TRUE(d.driver.writes().empty());
}

TEST(StartAec, ResultsAndMessages) {
  const struct {
    int ch;
    uint32_t failing;  // 0: none
    int result;
    const char* text;
  } cases[] = {
      {0, 0, 0, ""},
      {2, 0, -2, ""},
      {0, dsp::ACOUSTIC_EC_CNFG_CMD_E, -1, "error at write ADVANCE_CHANNEL_CNFG_CMD_E \r\n"},
      {1, dsp::SET_CHANNEL_CMD_E, -1, "error at write SET_CHANNEL_CMD_E \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ch);
    EchoDsp d;
    dsp::ChannelRecord record;
    // startAec works on a record supplied by the caller, so the read comes first, before any
    // failure is armed.
    ASSERT_EQ(read_channel_record(d.dsp, c.ch, record), 0);
    d.dsp.aec_on[c.ch] = 1;
    if (c.failing == dsp::SET_CHANNEL_CMD_E) {
      // A failed write in stopEC does not end startAec. Failing just one would hit stopEC's write
      // and let startAec's own succeed, giving 0 instead of -1.
      d.driver.fail_next(c.failing, 2);  // stopEC's write and startAec's own
    } else if (c.failing != 0) {
      d.driver.fail_code(c.failing);
    }
    CapturedStdout out;
    EXPECT_EQ(startAec(d.dsp, c.ch, record), c.result);
    EXPECT_EQ(d.dsp.aec_on[c.ch], 0u);  // stopEC cleared it; only startEchoCancel sets it
    // An empty text means the output is not checked; searching for it joined to kIoError would
    // demand an error message from a row that has none.
    if (*c.text != '\0') {
      EXPECT_THAT(out.text(), HasSubstr(c.text + kIoError));
    }
  }
}

TEST(StartEC, WritesTheWholeRecordWithPlainFields) {
  EchoDsp d;
  dsp::ChannelRecord record;
  ASSERT_EQ(read_channel_record(d.dsp, 1, record), 0);
  EXPECT_EQ(startEC(d.dsp, 1, record), 0);
  auto expected = record_as_read(1);
  expected.i32(0, 19);
  EXPECT_TRUE(SameBytes(plain_ec_fields(expected), d.driver.last_write().record));

  d.driver.fail_code(dsp::SET_CHANNEL_CMD_E);
  CapturedStdout out;
  EXPECT_EQ(startEC(d.dsp, 1, record), -1);
  // Compared whole, so the text must end without the system error, unlike startAec's messages.
  EXPECT_EQ(out.text(), "error at write OPEN_CHANNEL_CMD_E \r\n");
}

TEST(StopEC, ClearsTheCancellerFieldsAndTheFlag) {
  EchoDsp d;
  d.dsp.aec_on[3] = 1;
  CapturedStdout out;
  // Channel 3 can be stopped although startEchoCancel refuses it.
  EXPECT_EQ(stopEC(d.dsp, 3), 0);
  EXPECT_EQ(out.text(), kStopLine);
  EXPECT_EQ(d.dsp.aec_on[3], 0u);
  auto expected = record_as_read(3);
  expected.i32(0, 19).i32(kOpen + 60, 0).i32(kOpen + 76, 0).i32(kOpen + 264, 0).i32(kAdvanced + 84, 0);
  EXPECT_TRUE(SameBytes(expected, d.driver.last_write().record));
}

TEST(StopEC, RefusalsAndFailures) {
  const struct {
    int ch;
    bool fd_closed;
    uint32_t failing;
    const std::string text;  // after the STOP EC line
  } cases[] = {
      {4, false, 0, ""},
      {-1, false, 0, ""},
      {2, true, 0, ""},
      {1, false, dsp::GET_CHANNEL_CMD_E, "error at read GET_CHANNEL_CMD_E\r\n" + kIoError},
      {1, false, dsp::SET_CHANNEL_CMD_E, "error at write OPEN_CHANNEL_CMD_E \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ch);
    EchoDsp d;
    if (c.fd_closed) d.dsp.dsp_fd[c.ch] = 0;
    if (c.failing != 0) d.driver.fail_code(c.failing);
    // The rows with channels 4 and -1 have no flag to set, and indexing with them would leave the
    // array.
    if (c.ch >= 0 && c.ch < 4) d.dsp.aec_on[c.ch] = 1;
    CapturedStdout out;
    EXPECT_EQ(stopEC(d.dsp, c.ch), -1);
    // The STOP EC line comes out even for a refused channel, so it is printed ahead of the checks.
    EXPECT_EQ(out.text(), kStopLine + c.text);
    if (c.ch >= 0 && c.ch < 4) {
      // The flag is cleared for a closed descriptor and for failed driver calls too; it does not
      // depend on the fields having been written.
      EXPECT_EQ(d.dsp.aec_on[c.ch], 0u);
    }
    // Rows without an armed failure are the refusals, which must end before the driver is called.
    if (c.failing == 0) {
      EXPECT_TRUE(d.driver.calls().empty());
    }
  }
}

}  // namespace
}  // namespace voiced
