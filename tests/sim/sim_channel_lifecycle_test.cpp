// A DSP channel's packets over its life: RTP framing from the coder, a coder update, the microphone
// timeline shared by every channel, and silence after the close.
#include <fstream>

#include "platform/sim/test_signals.h"
#include "platform/sim/voice_codec.h"
#include "signal_analysis.h"
#include "sim_dsp_fixture.h"

namespace voiced::test {
namespace {

using namespace voiced::dsp;

// Reads a big-endian header field; in an RTP packet offset 4 is the timestamp and 8 the SSRC. Each
// byte is widened before its shift, as a byte of 128 or more shifted by 24 would not fit an int.
// The caller makes sure that four bytes follow `at`.
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

class SimChannelLifecycleTest : public SimDspTest {
 protected:
  // Empties the queue after each 10 ms step, so long runs don't hit its limit of 64 packets.
  // Packets of all open channels come back in one list; callers tell them apart by `ch`.
  std::vector<TakenPacket> run_ticks(int ticks) {
    std::vector<TakenPacket> all;
    for (int i = 0; i < ticks; ++i) {
      advance_ms(10);
      for (TakenPacket& p : take_packets()) all.push_back(std::move(p));
    }
    return all;
  }
};

TEST_F(SimChannelLifecycleTest, PacketsCarryTheCodersFramingAndACoderUpdateSwitchesIt) {
  make();
  open_call(0, 4, 0, 5);
  std::vector<TakenPacket> pcmu = run_ticks(10);
  ASSERT_EQ(pcmu.size(), 10u);
  for (size_t i = 0; i < pcmu.size(); ++i) {
    EXPECT_EQ(pcmu[i].bytes[0], 0x80);
    EXPECT_EQ(pcmu[i].payload_type(), 0);
    EXPECT_EQ(pcmu[i].bytes.size(), 12u + 80u);
    // The cast makes the expected number wrap at 65536 as the 16-bit field does.
    EXPECT_EQ(pcmu[i].seq(), static_cast<uint16_t>(pcmu[0].seq() + i));
    EXPECT_EQ(be32(pcmu[i].bytes, 4), be32(pcmu[0].bytes, 4) + 80 * i);
  }

  // The daemon's coder update: the activation block with the new coder under code 11.
  struct Update {
    int32_t coder;
    uint8_t payload_type;
    size_t frame_bytes;
    uint32_t ts_step;
    // 300 ms divided by the frame length: 30 packets for 80 samples (10 ms), 10 for 240 samples
    // (30 ms).
    size_t packets_in_300_ms;
  } updates[] = {{27, 18, 10, 80, 30}, {26, 4, 24, 240, 10}, {56, 9, 80, 80, 30}, {3, 8, 80, 80, 30}};
  for (const Update& u : updates) {
    SCOPED_TRACE(u.coder);
    // Starting from the channel's current record leaves the block's other fields as they were. The
    // rows run on one open call, so each switches away from the coder of the row before.
    ChannelRecord r = get_channel(0);
    r.activation_block().set_i32<60>(u.coder);
    r.activation_block().set_i32<64>(u.coder);
    ASSERT_EQ(write(r.block_record<kActivationBlockOffset, kActivationBlockSize>(UPDATE_REGULAR_CHANNEL_CMD_E, 0)), 0);
    const std::vector<TakenPacket> packets = run_ticks(30);
    // The exact count also shows that no packet of the previous coder was left over, and it
    // guarantees that packets[0] and packets[1] exist below.
    ASSERT_EQ(packets.size(), u.packets_in_300_ms);
    for (const TakenPacket& p : packets) {
      EXPECT_EQ(p.payload_type(), u.payload_type);
      EXPECT_EQ(p.payload().size(), u.frame_bytes);
    }
    EXPECT_EQ(be32(packets[1].bytes, 4) - be32(packets[0].bytes, 4), u.ts_step);
    EXPECT_EQ(be32(packets[0].bytes, 8), be32(pcmu[0].bytes, 8)) << "same stream, same SSRC";
  }
}

TEST_F(SimChannelLifecycleTest, EveryChannelCapturesTheSameTimelineWheneverItOpened) {
  const std::vector<int16_t> speech = voiced::sim::make_speech_like(3.0, 5);
  write_microphone("mic-handsfree.wav", speech);
  make();
  open_call(0, 4, 2, 5, RouteGains{32, 0, 32, 18});
  // The result is thrown away on purpose: without channel 0's first 730 ms, both lists below start
  // at the same moment.
  run_ticks(73);  // the second channel opens 730 ms later
  open_call(1, 4, 2, 5, RouteGains{32, 0, 32, 18});
  // One decoder can serve both channels because G.711 codes each sample by itself; a coder with
  // memory between frames would need one per channel.
  auto codec = voiced::sim::make_codec(4);
  std::vector<int16_t> first, second;
  for (const TakenPacket& p : run_ticks(100)) codec->decode(p.payload(), p.ch == 0 ? first : second);
  ASSERT_EQ(first.size(), 8000u);
  ASSERT_EQ(second.size(), 8000u);
  EXPECT_EQ(first, second) << "both captured the microphone from 730 ms on";
  // 730 ms at 8 samples per ms is sample 5840, where the capture must start exactly, hence lag 0.
  const Alignment a = aligned_snr_db(std::span(speech).subspan(730 * 8, 8000), first, 100);
  EXPECT_EQ(a.lag, 0);
  EXPECT_GT(a.value, 30.0);
}

TEST_F(SimChannelLifecycleTest, ACloseStopsPacketsAndForgetsWhatWaited) {
  make();
  open_call(2, 4, 5, 5);
  advance_ms(50);  // five packets waiting
  ASSERT_EQ(close_channel(2), 0);
  EXPECT_TRUE(run_ticks(20).empty());
  EXPECT_FALSE(dsp_->channel(2).busy());
  // Opened again, it starts a new stream.
  open_call(2, 4, 5, 5);
  // A packet surviving from the first call would make this more than five.
  EXPECT_EQ(run_ticks(5).size(), 5u);
}

TEST_F(SimChannelLifecycleTest, UnreadPacketsAreDroppedOldestFirstAndCounted) {
  make();
  open_call(0, 4, 5, 5);
  advance_ms(1000);  // 100 packets, the queue holds 64
  const std::vector<TakenPacket> packets = take_packets();
  ASSERT_EQ(packets.size(), 64u);
  // 64 packets spanning 63 steps leave no gap, so what was dropped came off one end of the stream.
  EXPECT_EQ(static_cast<uint16_t>(packets.back().seq() - packets.front().seq()), 63);
  // Summed over the trace, since the count may be spread over several events; 100 encoded less 64
  // kept gives 36.
  int64_t unread = 0;
  for (const TraceLine& line : read_trace())
    if (line.count("event") && line.at("event") == "\"packets\"") unread += std::stoll(line.at("unread"));
  EXPECT_EQ(unread, 36);
}

TEST_F(SimChannelLifecycleTest, AnUnreadableMicrophoneIsSilenceAndSaysWhy) {
  std::ofstream(dir_.file("mic-headset.wav")) << "not a wave file";
  // 800 samples last 100 ms, so the 200 ms captured below need the file twice.
  write_microphone("mic-handset.wav", std::vector<int16_t>(800, 9000));
  make();
  // Read before any channel opens: the error must be reported as soon as the DSP is made.
  const std::vector<TraceLine> trace = read_trace();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[1].at("event"), "\"microphone\"");
  EXPECT_NE(trace[1].at("error").find("mic-headset.wav"), std::string::npos);

  open_call(0, 4, 1, 5, RouteGains{32, 0, 32, 18});  // headset input: the unreadable file
  open_call(1, 4, 0, 5, RouteGains{32, 0, 32, 18});  // handset input: a constant, looped
  auto codec = voiced::sim::make_codec(4);
  std::vector<int16_t> headset, handset;
  for (const TakenPacket& p : run_ticks(20)) codec->decode(p.payload(), p.ch == 0 ? headset : handset);
  EXPECT_EQ(rms(headset), 0.0);
  // The margin covers mu-law rounding: 9000 decodes as 8828.
  EXPECT_NEAR(rms(handset), 9000.0, 300.0);
}

}  // namespace
}  // namespace voiced::test
