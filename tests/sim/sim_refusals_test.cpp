// What the simulated DSP refuses or reports because the real one would not understand it: coder
// numbers it has no codec for, packets whose payload type is not the channel's codec, and a packet
// read into a buffer too small for it.
#include "sim_dsp_fixture.h"

namespace voiced::test {
namespace {

using namespace voiced::dsp;

class SimRefusalsTest : public SimDspTest {
 protected:
  void SetUp() override { make(); }

  // The activation block of `ch` with `coder` in both coder fields, written under `code`.
  int write_coder(uint32_t ch, uint32_t code, int32_t coder) {
    ChannelRecord r = get_channel(ch);
    r.activation_block().set_i32<60>(coder);
    r.activation_block().set_i32<64>(coder);
    if (code == SET_CHANNEL_CMD_E) {
      r.set_header(SET_CHANNEL_CMD_E, ch);
      return write(static_cast<Record<kChannelSize>&>(r));
    }
    return write(r.block_record<kActivationBlockOffset, kActivationBlockSize>(code, ch));
  }

  std::vector<TraceLine> packet_summaries(uint32_t ch) {
    std::vector<TraceLine> out;
    for (TraceLine& line : read_trace())
      if (line.count("event") && line.at("event") == "\"packets\"" && line.at("ch") == std::to_string(ch))
        out.push_back(std::move(line));
    return out;
  }
};

TEST_F(SimRefusalsTest, UnknownCoderNumbersAreRefusedWhereverTheyWouldReachTheChannel) {
  struct Case {
    const char* name;
    uint32_t code;
    int32_t coder;
  } cases[] = {
      {"activation with 0", ACTIVE_REGULAR_CHANNEL_CMD_E, 0},
      {"activation with 5", ACTIVE_REGULAR_CHANNEL_CMD_E, 5},
      {"activation with a payload type (18)", ACTIVE_REGULAR_CHANNEL_CMD_E, 18},
      {"coder update with 99", UPDATE_REGULAR_CHANNEL_CMD_E, 99},
      {"coder update with -1", UPDATE_REGULAR_CHANNEL_CMD_E, -1},
      {"whole record changing the coder to 2", SET_CHANNEL_CMD_E, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    open_call(0, 27, 0, 0);  // G.729
    errno = 0;
    EXPECT_EQ(write_coder(0, c.code, c.coder), -1);
    EXPECT_EQ(errno, EINVAL);
    const TraceLine last = read_trace().back();
    EXPECT_EQ(last.at("result"), "-1");
    EXPECT_EQ(last.at("error"), "\"EINVAL\"");
    EXPECT_EQ(last.at("reason"), "\"unknown coder\"");
    EXPECT_EQ(last.at("coder"), std::to_string(c.coder));
    // Nothing was stored and the channel keeps running its codec.
    EXPECT_EQ(get_channel(0).activation_block().i32<64>(), 27);
    EXPECT_EQ(dsp_->channel(0).coder_in_use(), 27);
  }
}

TEST_F(SimRefusalsTest, AFreshChannelCannotBeActivatedWithoutAKnownCoder) {
  // The defaults hold coder 0: activating without writing a coder is a daemon mistake.
  ChannelRecord r = get_channel(1);
  ASSERT_EQ(write(r.block_record<kOpenBlockOffset, kOpenBlockSize>(OPEN_CHANNEL_CMD_E, 1)), 0);
  errno = 0;
  EXPECT_EQ(write(r.block_record<kActivationBlockOffset, kActivationBlockSize>(ACTIVE_REGULAR_CHANNEL_CMD_E, 1)), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(dsp_->channel(1).active());
}

TEST_F(SimRefusalsTest, WholeRecordReadBackAndWrittenKeepsWorking) {
  // Echo cancellation writes back the record it read: the unchanged coder is not looked at again.
  open_call(0, 4, 0, 0);
  ChannelRecord r = get_channel(0);
  r.open_block().set_i32<76>(1);
  r.set_header(SET_CHANNEL_CMD_E, 0);
  EXPECT_EQ(write(static_cast<Record<kChannelSize>&>(r)), 0);
  // Nor is the default coder 0 of a channel never activated.
  ChannelRecord idle = get_channel(2);
  idle.set_header(SET_CHANNEL_CMD_E, 2);
  EXPECT_EQ(write(static_cast<Record<kChannelSize>&>(idle)), 0);
}

TEST_F(SimRefusalsTest, PacketsWithAnotherPayloadTypeAreCountedAndTracedOncePerSummary) {
  open_call(0, 4, 0, 0);  // PCMU: payload type 0
  const std::vector<uint8_t> frame(160, 0xFF);
  uint16_t seq = 100;
  uint32_t ts = 1000;
  auto send = [&](uint8_t pt) {
    EXPECT_EQ(send_packet(0, rtp_packet(pt, seq++, ts, frame)), 0);
    ts += 160;
  };
  for (int i = 0; i < 5; ++i) send(0);
  send(8);  // PCMA on a PCMU channel
  send(8);
  send(18);
  for (int i = 0; i < 3; ++i) send(0);
  advance_ms(1000);
  send(9);
  advance_ms(1000);
  take_packets();

  std::vector<TraceLine> mismatches;
  for (const TraceLine& line : read_trace())
    if (line.count("reason") && line.at("reason") == "\"payload type\"") mismatches.push_back(line);
  ASSERT_EQ(mismatches.size(), 2u) << "one line per summary period that had any";
  EXPECT_EQ(mismatches[0].at("name"), "\"SEND_PACKET_CMD_E\"");
  EXPECT_EQ(mismatches[0].at("result"), "0");
  EXPECT_EQ(mismatches[0].at("pt"), "8");
  EXPECT_EQ(mismatches[0].at("coder"), "4");
  EXPECT_EQ(mismatches[1].at("pt"), "9");

  const std::vector<TraceLine> summaries = packet_summaries(0);
  ASSERT_GE(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].at("wrong_pt"), "3");
  EXPECT_EQ(summaries[0].at("from_net"), "11");
  EXPECT_EQ(summaries[1].at("wrong_pt"), "1");
}

TEST_F(SimRefusalsTest, MatchingPacketsLeaveNoTrace) {
  open_call(0, 27, 0, 0);  // G.729: payload type 18
  const std::vector<uint8_t> frames(20, 0x11);
  for (uint16_t i = 0; i < 20; ++i) ASSERT_EQ(send_packet(0, rtp_packet(18, i, 160u * i, frames)), 0);
  advance_ms(1000);
  for (const TraceLine& line : read_trace()) EXPECT_EQ(line.count("reason"), 0u) << "reason " << line.at("reason");
  const std::vector<TraceLine> summaries = packet_summaries(0);
  ASSERT_FALSE(summaries.empty());
  EXPECT_EQ(summaries[0].at("wrong_pt"), "0");
}

TEST_F(SimRefusalsTest, APacketTooBigForTheBufferFailsOnceAndTheNextOneIsRead) {
  open_call(0, 4, 0, 0);
  advance_ms(30);  // three PCMU packets of 92 bytes waiting

  dsp::MediaPacketRecord r;
  r.set_header(GET_PACKET_CMD_E, 0);
  r.f().set_u32<8>(1);
  r.f().set_u32<16>(1);
  std::array<uint8_t, 64> small{};
  errno = 0;
  EXPECT_EQ(dsp_->read(fd_, r.raw, small), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(read_trace().back().at("reason"), "\"packet buffer too small\"");

  const std::vector<TakenPacket> rest = take_packets();
  ASSERT_EQ(rest.size(), 2u) << "the packet that did not fit is gone, the others are still there";
  EXPECT_EQ(rest[1].seq(), static_cast<uint16_t>(rest[0].seq() + 1));
}

}  // namespace
}  // namespace voiced::test
