// Codec change (command 11 and the internal mode 0) and the silencing of a call's local audio.
#include <gtest/gtest.h>

#include "audio/codec_change.h"
#include "audio/dtmf.h"
#include "audio/routing.h"
#include "audio/tones.h"
#include "audio_path_checks.h"
#include "channel/channel.h"
#include "client/payloads.h"
#include "control/events.h"
#include "daemon_fixture.h"
#include "dsp/records.h"
#include "media/playback.h"

namespace voiced {
namespace {

using test::DaemonFixture;

// Checks how a codec change moves through a call, its DSP port and the records written to the
// driver. DspCodecChange is given a payload type and a mode: mode 1 also records the type in
// payload_init, the negotiated codec, while mode 0 leaves that field alone. Most tests first route
// a call, clear the driver's log, and then compare the log and both payload fields with what the
// change should have touched. The later tests cover what a change or a silencing does to
// recordings, tones, queued digits and playback.
class CodecChange : public ::testing::Test, public DaemonFixture {
 protected:
  // A PCMU call on DSP channel 0 playing the ringback tone.
  handle_channel& routed_call_with_tone() {
    handle_channel& call = channel(1);
    Set_connect_direct(d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
    DspPlay_Tone(d, {1, 2, 0, 50, 0});
    // Non-zero values let a test tell a reset of the sequence number and timestamp from a port
    // that was left alone.
    d.main_struct.dsp_port[0].net2dsp_seq = 77;
    d.main_struct.dsp_port[0].net2dsp_ts = 12345;
    // Drops the writes made by routing and by starting the tone, so later counts cover only the
    // step under test.
    driver.forget_calls();
    return call;
  }
};

TEST_F(CodecChange, NewTypeOnAnOpenChannelStopsTheToneAndUpdatesTheCoder) {
  handle_channel& call = routed_call_with_tone();
  // Kept from before the change, since the test needs the old value to show that the new frame
  // layout does not alter it.
  const uint32_t budget = call.playout_budget;
  ASSERT_EQ(DspCodecChange(d, 1, 18, 1), 0);

  EXPECT_EQ(test::signal_writes(driver), (std::vector{test::tone_stop(0, 2)}));
  EXPECT_EQ(call.tone_type, 0u);
  EXPECT_EQ(call.tone_timer, 0);
  EXPECT_EQ(driver.count(dsp::UPDATE_CHANNEL_CMD_E), 1u);
  EXPECT_EQ(driver.count(dsp::UPDATE_REGULAR_CHANNEL_CMD_E), 1u);
  EXPECT_EQ(driver.count(dsp::OPEN_CHANNEL_CMD_E), 0u) << "changed in place, not re-opened";
  EXPECT_EQ(driver.channel_record(0).activation_block().i32<64>(), 27);
  EXPECT_EQ(call.payload, 18u);
  EXPECT_EQ(call.payload_init, 18u);
  EXPECT_EQ(call.frame_size, 10u);
  // 80 samples at 8 kHz are 10 ms, the length of one G.729 frame of 10 bytes, so one frame per
  // packet gives this step and size.
  EXPECT_EQ(call.ts_step, 80u);
  EXPECT_EQ(call.dsp_pack_frames, 1);
  EXPECT_EQ(call.playout_budget, budget) << "the playout budget stays";
  const DspPort& port = d.main_struct.dsp_port[0];
  EXPECT_EQ(port.payload, 18);
  // The fixture set these to 77 and 12345, so zeros prove that the change restarts the stream's
  // numbering.
  EXPECT_EQ(port.net2dsp_seq, 0);
  EXPECT_EQ(port.net2dsp_ts, 0u);
}

TEST_F(CodecChange, G7231FrameLayout) {
  handle_channel& call = routed_call_with_tone();
  DspCodecChange(d, 1, 4, 1);
  // A G.723.1 frame lasts 30 ms, which is 240 samples at 8 kHz, and takes 24 bytes at the higher
  // rate.
  EXPECT_EQ(call.ts_step, 240u);
  EXPECT_EQ(call.frame_size, 24u);
  EXPECT_EQ(call.dsp_pack_frames, 1);
  EXPECT_EQ(driver.channel_record(0).activation_block().i32<64>(), 26);
}

TEST_F(CodecChange, SameTypeOnlyRecordsTheNegotiatedCodec) {
  handle_channel& call = routed_call_with_tone();
  // The call runs type 0 while 8 is recorded as negotiated. Asking for 0 therefore needs no DSP
  // work, but payload_init still has to move from 8 to 0.
  call.payload_init = 8;
  ASSERT_EQ(DspCodecChange(d, 1, 0, 1), 0);
  EXPECT_TRUE(driver.calls().empty());
  EXPECT_EQ(call.payload_init, 0u);
  EXPECT_EQ(call.tone_type, 2u) << "the tone keeps playing";
  EXPECT_EQ(call.tone_timer, 1);
  EXPECT_EQ(d.main_struct.dsp_port[0].net2dsp_seq, 77);
}

TEST_F(CodecChange, WithoutDspChannelBothFieldsChangeAndNothingIsWritten) {
  handle_channel& call = channel(1);
  ASSERT_EQ(DspCodecChange(d, 1, 9, 1), 0);
  EXPECT_EQ(call.payload, 9u);
  EXPECT_EQ(call.payload_init, 9u);
  // The second request uses mode 0, so payload goes from 9 to 4 and payload_init stays at 9.
  ASSERT_EQ(DspCodecChange(d, 1, 4, 0), 0);
  EXPECT_EQ(call.payload, 4u);
  EXPECT_EQ(call.payload_init, 9u) << "mode 0 keeps the negotiated codec";
  EXPECT_TRUE(driver.calls().empty());
}

TEST_F(CodecChange, ModeZeroKeepsTheNegotiatedCodec) {
  handle_channel& call = routed_call_with_tone();
  call.payload_init = 0;
  DspCodecChange(d, 1, 8, 0);
  EXPECT_EQ(call.payload, 8u);
  EXPECT_EQ(call.payload_init, 0u);
  // Mode 0 differs only in what it records: the open port is still switched to the new type.
  EXPECT_EQ(d.main_struct.dsp_port[0].payload, 8);
}

TEST_F(CodecChange, ClosedPortLeavesThePayload) {
  handle_channel& call = channel(1);
  call.dsp_channel = 1;  // bound to a port that is not open
  ASSERT_EQ(DspCodecChange(d, 1, 18, 1), 0);
  // With a bound but closed port the request still returns 0 and records 18 as negotiated, yet
  // payload keeps the old type because no DSP channel was changed.
  EXPECT_EQ(call.payload, 0u);
  EXPECT_EQ(call.payload_init, 18u);
  EXPECT_TRUE(driver.calls().empty());
}

// A recording file is frames of one coder without a header: it ends where the coder changes,
// reported as at the end of its time, and goes on through a change that changes nothing.
TEST_F(CodecChange, ARecordingEndsWhereTheCoderChanges) {
  const struct {
    const char* name;
    int32_t payload;
    bool refused;
    bool ends;
  } cases[] = {
      {"PCMU to G.729", 18, false, true},
      {"the type already in use", 0, false, false},
      {"a change the DSP refuses", 18, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fixture of its own, apart from the test's, so events, driver writes and an
    // armed failure cannot reach the next row.
    DaemonFixture f;
    f.listen_for_events();
    handle_channel& call = f.channel(1);
    Set_connect_direct(f.d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
    // The recording is set up by hand: a running timer, a deadline, a source, the report flag and
    // an open file. The file belongs to the call from here on.
    call.rec_timer = 1;
    call.rec_deadline = 5'000'000;
    call.rec_source = kRecordFromMic;
    call.rec_report_fg = 1;
    call.rec_file.reset(std::tmpfile());
    // Only the update record is made to fail, and only once. The routing above is already done, so
    // the failure meets the codec change.
    if (c.refused) f.driver.fail_next(dsp::UPDATE_REGULAR_CHANNEL_CMD_E, 1);
    testing::internal::CaptureStdout();
    DspCodecChange(f.d, 1, c.payload, 1);
    testing::internal::GetCapturedStdout();
    // Timer and file must agree: both cleared when the recording ends, both kept when it goes on.
    // A refused change has to look like no change here, with no end event sent.
    EXPECT_EQ(call.rec_timer == 0, c.ends);
    EXPECT_EQ(call.rec_file == nullptr, c.ends);
    const std::vector<test::SentEvent> want =
        c.ends ? std::vector<test::SentEvent>{{1, kEventRecordEnd}} : std::vector<test::SentEvent>{};
    EXPECT_EQ(f.events(), want);
  }
}

TEST_F(CodecChange, UnknownChannel) {
  EXPECT_EQ(DspCodecChange(d, 3, 18, 1), -1);
  EXPECT_TRUE(driver.calls().empty());
}

TEST_F(CodecChange, StopchannelMicSilencesToneDigitsAndPlayback) {
  handle_channel& call = routed_call_with_tone();
  // The queue ends at its first NUL, so the later check of element 0 is enough to show that no
  // digit is left to send.
  call.dtmf_queue = {'1', '2', '\0'};
  call.dtmf_timer = 1;
  call.dtmf_deadline = 5;
  call.play_voc.PlayTimes = 3;
  call.play_voc.ItemList = std::make_unique<PLAYDATA>();
  // CurItem is a plain pointer into the list that ItemList owns, so the two must be cleared
  // together or CurItem would dangle.
  call.play_voc.CurItem = call.play_voc.ItemList.get();

  EXPECT_EQ(Stopchannel_mic(d, call), 0);
  EXPECT_EQ(test::signal_writes(driver), (std::vector{test::tone_stop(0, 2)}));
  EXPECT_EQ(call.tone_type, 0u);
  EXPECT_EQ(call.tone_timer, 0);
  EXPECT_EQ(call.tone_time, 0u);
  EXPECT_EQ(call.dtmf_queue[0], '\0');
  EXPECT_EQ(call.dtmf_timer, 0);
  EXPECT_EQ(call.play_voc.PlayTimes, 0);
  EXPECT_FALSE(call.play_voc.playing());
}

TEST_F(CodecChange, StopchannelMicWithoutToneWritesNothing) {
  handle_channel& call = channel(1);
  Set_connect_direct(d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
  // Without this the writes from routing would remain in the log and the empty check below would
  // fail.
  driver.forget_calls();
  Stopchannel_mic(d, call);
  EXPECT_TRUE(driver.calls().empty());
}

// Local playback sets the call's payload type to PCMU before asking the DSP for the change: when
// the DSP refuses it, the call must go back to what its DSP channel still runs (G.729 here), or
// its frames are labelled wrongly and the refused change is never tried again.
TEST_F(CodecChange, ARefusedChangeForLocalPlaybackLeavesTheCallOnItsCoder) {
  handle_channel& call = routed_call_with_tone();
  ASSERT_EQ(DspCodecChange(d, 1, 18, 1), 0);
  // Armed after the change to 18 has succeeded. Any earlier and the failure would hit that change,
  // leaving the call on PCMU with nothing to go back to.
  driver.fail_next(dsp::UPDATE_REGULAR_CHANNEL_CMD_E, 1);
  client::PlayParams p;
  p.channel = 1;
  p.mode = 2;  // local
  p.times = 1;
  p.source = "/no/such/file.wav";
  // The vector is named so that its bytes outlive the span passed to the parser.
  const std::vector<uint8_t> bytes = client::play_payload(p);
  ParsePlay_VOC(d, Payload(std::span<const uint8_t>(bytes)));
  EXPECT_EQ(d.main_struct.dsp_port[0].payload, 18) << "the DSP refused the change";
  EXPECT_EQ(call.payload, 18u) << "the call says what its DSP channel runs";
}

}  // namespace
}  // namespace voiced
