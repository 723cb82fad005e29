// Downlink, DSP side: frames written from the ring to the DSP (recording fake driver) in
// RTP-framed packets, paced per pass, with loss signalling and silence for short slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_stdout.h"
#include "rtp/downlink.h"
#include "rtp_call_fixture.h"

namespace voiced {
namespace {

// Each test fills the downlink ring by hand, calls SendMeiaPackToDSP for one pass at a time and
// compares what the fake driver recorded with the ring and port state left behind.
class DspPlayoutTest : public test::RtpCallTest {
 protected:
  // A routed call whose session has started and received: the state the playout runs in.
  handle_channel& playing_call(uint32_t num, uint32_t payload) {
    handle_channel& ch = routed_call(num, payload);
    ch.rtp_recv_state = 2;
    // The depth is counted in ring slots. With rtp_recv_state at 2 it does not hold playout back:
    // tests below play four waiting frames although the depth is 8.
    ch.jitter_depth = payload == 4 ? 5 : 8;
    return ch;
  }
  // A frame in the downlink ring as the network receive stores it.
  void queue_rx(handle_channel& ch, size_t len, int32_t ts, uint8_t fill = 0x2A) {
    std::vector<uint8_t> frame(len, fill);
    // The slot is filled before the write index moves on, so a frame counts as pending only once
    // its bytes, payload type and timestamp step are in place.
    ring_fill_slot(ch.net2dsp_ring, frame, static_cast<int32_t>(ch.payload), ts);
    MediaPack_Jump(&ch.net2dsp_ring.write);
  }
  // The list grows over the whole test, so loops that run several cases note its size first and
  // look only at what came after.
  const std::vector<test::SentPacket>& to_dsp() { return driver().sent_packets(); }
};

// Takes the byte at `at` as the high one, so 0x01 0x02 reads as 0x0102. There is no range check:
// at + 1 must lie inside the packet.
uint16_t be16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t be32(const std::vector<uint8_t>& b, size_t at) { return get_be32(&b[at]); }

TEST_F(DspPlayoutTest, FramesGoToTheDspInRtpFramedPackets) {
  handle_channel& ch = playing_call(1, 0);
  // Each frame is filled with its own number, which lets the payload checks below prove the order
  // of the frames as well as their count.
  for (uint8_t k = 0; k < 4; ++k) queue_rx(ch, 80, 80, k);
  EXPECT_EQ(SendMeiaPackToDSP(d, &ch), 1);
  ASSERT_EQ(to_dsp().size(), 2u) << "the first write may take 4 frames";
  for (size_t p = 0; p < 2; ++p) {
    const auto& b = to_dsp()[p].bytes;
    // A 4-byte prefix, a 12-byte RTP header and two 80-byte frames make 176 bytes, so audio starts
    // at offset 16 and the second frame at 96.
    ASSERT_EQ(b.size(), 4u + 12 + 160);
    EXPECT_EQ(to_dsp()[p].channel, 0u);
    EXPECT_EQ(be32(b, 0), 0u);
    EXPECT_EQ(b[4], 0x80);
    EXPECT_EQ(b[5], 0);
    EXPECT_EQ(be16(b, 6), p + 1);
    EXPECT_EQ(be32(b, 8), 80u + 160u * p) << "the timestamp after the packet's first frame";
    EXPECT_EQ(be32(b, 12), 0u);
    EXPECT_EQ(b[16], 2 * p);
    EXPECT_EQ(b[16 + 80], 2 * p + 1);
  }
  EXPECT_EQ(port(0).net2dsp_seq, 2);
  // Four steps of 80 give 320: the port's timestamp covers all frames taken, while the last packet
  // carries 240, the value after its first frame.
  EXPECT_EQ(port(0).net2dsp_ts, 320u);
  EXPECT_EQ(ring_pending(ch.net2dsp_ring), 0);
}

TEST_F(DspPlayoutTest, OneOrTwoLostFramesAreSignalledByASequenceGap) {
  // The ts values are steps from frame to frame. For G.711 a normal step is 80 and a packet holds
  // two frames, so 240 means 160 missing, one packet, and 400 means 320 missing, two packets. Only
  // the single loss is expected to show as a gap; larger or backward steps play on with
  // consecutive numbers.
  const struct {
    std::string name;
    uint32_t payload;
    std::vector<int32_t> ts;
    bool loss;
  } cases[] = {
      {"G.711, one packet lost", 0, {80, 80, 240, 80, 80, 80}, true},
      {"G.711, two packets lost", 0, {80, 80, 400, 80, 80, 80}, false},
      {"G.711, reordered", 0, {80, 80, -160, 80, 80, 80}, false},
      {"G.723.1, one frame lost", 4, {240, 480, 240, 240}, true},
      {"G.729, one frame lost", 18, {80, 160, 80, 80}, true},
  };
  uint32_t num = 1;
  for (const auto& c : cases) {
    handle_channel& ch = playing_call(num++, c.payload);
    // All cases play on port 0, so its record is written afresh; a sequence number or gap marker
    // from the previous case would otherwise enter this one.
    port(0) = DspPort{&ch, -1, -1, static_cast<int32_t>(c.payload), 0, 0, 0, 1};
    const size_t before = to_dsp().size();
    for (int32_t ts : c.ts) queue_rx(ch, ch.frame_size, ts);
    const uint16_t per = ch.dsp_pack_frames;
    ch.dsp_frames_in = 4;  // budget for all the frames in each pass
    test::CapturedStdout out;
    // A signalled loss costs one pass without a write, so more passes are run than the frames
    // alone would need.
    for (int pass = 0; pass < 4; ++pass) {
      SendMeiaPackToDSP(d, &ch);
      ch.dsp_frames_in = 4;
    }
    std::vector<uint16_t> seqs;
    for (size_t i = before; i < to_dsp().size(); ++i) seqs.push_back(be16(to_dsp()[i].bytes, 6));
    ASSERT_EQ(seqs.size(), c.ts.size() / per) << c.name << ": every frame is played";
    // A loss skips exactly one sequence number: packets numbered 1 and 3 are a gap, 1 and 2 are
    // not.
    const bool gap = seqs[1] == seqs[0] + 2;
    EXPECT_EQ(gap, c.loss) << c.name;
    EXPECT_EQ(out.text().find("pack loss....................\n") != std::string::npos, c.loss) << c.name;
    for (size_t i = 2; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << c.name << ": one gap only";
  }
}

TEST_F(DspPlayoutTest, AfterASignalledLossTheNextWriteWaitsAPass) {
  handle_channel& ch = playing_call(1, 0);
  for (int32_t ts : {80, 80, 240, 80, 80, 80, 80, 80}) queue_rx(ch, 80, ts);
  test::CapturedStdout out;
  // First pass: 4 frames allowed; the second packet shows the loss.
  EXPECT_EQ(SendMeiaPackToDSP(d, &ch), 1);
  EXPECT_EQ(to_dsp().size(), 2u);
  EXPECT_EQ(port(0).net2dsp_gap, 0xFF02);
  EXPECT_EQ(ch.pack_loss, 2u);
  // Next pass: the marker drops to 1, the loop sees it and stops without writing.
  ch.dsp_frames_in = 2;
  // Nothing is written although four frames are waiting and the budget is 2; this pass only clears
  // the marker and pack_loss.
  EXPECT_EQ(SendMeiaPackToDSP(d, &ch), 0);
  EXPECT_EQ(to_dsp().size(), 2u);
  EXPECT_EQ(port(0).net2dsp_gap, 0);
  EXPECT_EQ(ch.pack_loss, 0u);
  ch.dsp_frames_in = 2;
  EXPECT_EQ(SendMeiaPackToDSP(d, &ch), 1);
  EXPECT_EQ(to_dsp().size(), 3u);
  // The numbers run 1, 3, 4: the waiting pass uses up no sequence number.
  EXPECT_EQ(be16(to_dsp()[2].bytes, 6), 4);
  EXPECT_EQ(out.text(), "pack loss....................\nhandle_channel->pack_loss ................\n");
}

TEST_F(DspPlayoutTest, ShortSlotsAreFilledWithSilenceAndLongOnesCut) {
  const struct {
    uint32_t payload;
    size_t slot_bytes;
    uint8_t filler;
  } cases[] = {{0, 40, 0xFF}, {8, 40, 0xD5}, {9, 1, 0x00}, {18, 4, 0x00}, {4, 20, 0x00}, {0, 200, 0}};
  uint32_t num = 1;
  for (const auto& c : cases) {
    handle_channel& ch = routed_call(num++, c.payload);
    const size_t before = to_dsp().size();
    for (uint16_t k = 0; k < ch.dsp_pack_frames; ++k) queue_rx(ch, c.slot_bytes, static_cast<int32_t>(ch.ts_step), 0x42);
    ch.playout_started = 0;
    SendMeiaPackToDSP(d, &ch);
    ASSERT_EQ(to_dsp().size(), before + 1) << "payload " << c.payload;
    const auto& b = to_dsp().back().bytes;
    // The packet keeps its full size however short the slots are. With 40-byte G.711 mu-law slots,
    // bytes 0 to 39 of a frame are data and 40 to 79 are 0xFF.
    ASSERT_EQ(b.size(), 16 + ch.dsp_pack_frames * ch.frame_size) << "payload " << c.payload;
    for (size_t i = 0; i < ch.frame_size; ++i) {
      const uint8_t want = i < c.slot_bytes ? 0x42 : c.filler;
      ASSERT_EQ(b[16 + i], want) << "payload " << c.payload << " byte " << i;
    }
  }
}

TEST_F(DspPlayoutTest, WithoutAnOpenDspChannelNothingIsWritten) {
  EXPECT_EQ(SendMeiaPackToDSP(d, nullptr), -1);
  handle_channel& ch = routed_call(1, 0);
  for (int k = 0; k < 4; ++k) queue_rx(ch, 80, 80);
  // Both refusals return 0, so only the ring count tells them apart: a closed port keeps the four
  // frames, a call without a channel loses them.
  port(0).state = 0;
  EXPECT_EQ(SendMeiaPackToDSP(d, &ch), 0);
  EXPECT_EQ(ring_pending(ch.net2dsp_ring), 4) << "a closed port keeps the frames";
  ch.dsp_channel = -1;
  EXPECT_EQ(SendMeiaPackToDSP(d, &ch), 0);
  EXPECT_EQ(ring_pending(ch.net2dsp_ring), 0) << "no DSP channel: the ring is emptied";
  EXPECT_TRUE(to_dsp().empty());
}

TEST_F(DspPlayoutTest, WithoutEverAnRtpStartPlayoutWaitsForTheTargetDepth) {
  handle_channel& ch = routed_call(1, 0);
  ch.rtp_recv_state = 0;
  ch.jitter_depth = 6;
  ch.playout_started = 1;
  for (int k = 0; k < 5; ++k) queue_rx(ch, 80, 80);
  EXPECT_EQ(SendMeiaPackToDSP(d, &ch), 0);
  EXPECT_TRUE(to_dsp().empty());
  // The sixth frame reaches the depth of 6 and releases playout; five were not enough. The
  // underrun count is set to 7 only to show that starting clears it.
  queue_rx(ch, 80, 80);
  ch.underrun_count = 7;
  EXPECT_EQ(SendMeiaPackToDSP(d, &ch), 1);
  EXPECT_EQ(to_dsp().size(), 1u) << "paced as if the DSP had produced 2 frames";
  EXPECT_EQ(ch.underrun_count, 0u);
}

TEST_F(DspPlayoutTest, ARingResetRequestEmptiesTheRingBeforeTheNextWrite) {
  handle_channel& ch = playing_call(1, 0);
  for (int k = 0; k < 6; ++k) queue_rx(ch, 80, 80);
  ch.ring_reset_fg = 1;
  // The result is 1 even though no packet goes out, so it cannot be read as a count of writes.
  // Both indices return to 0 instead of read catching up with write at 6.
  EXPECT_EQ(SendMeiaPackToDSP(d, &ch), 1);
  EXPECT_TRUE(to_dsp().empty());
  EXPECT_EQ(ch.ring_reset_fg, 0u);
  EXPECT_EQ(ch.net2dsp_ring.read, 0u);
  EXPECT_EQ(ch.net2dsp_ring.write, 0u);
}

TEST_F(DspPlayoutTest, EachPassWritesWhatTheDspProduced) {
  handle_channel& ch = playing_call(1, 0);
  ch.playout_started = 1;
  for (int k = 0; k < 20; ++k) queue_rx(ch, 80, 80);
  for (int pass = 0; pass < 3; ++pass) {
    ch.dsp_frames_in = 2;
    SendMeiaPackToDSP(d, &ch);
  }
  EXPECT_EQ(to_dsp().size(), 3u) << "one DSP packet of 2 frames per pass";
  // Three passes of two frames take 6 of the 20, leaving 14; a full ring does not make a pass
  // write more than its budget.
  EXPECT_EQ(ring_pending(ch.net2dsp_ring), 14);
}

}  // namespace
}  // namespace voiced
