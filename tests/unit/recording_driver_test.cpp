// The recording fake driver behaves like the real one where DSP tests rely on it: reads return
// what block writes set, malformed calls fail, and injected faults run out when told to.
#include <gtest/gtest.h>

#include <vector>

#include "dsp/records.h"
#include "recording_driver.h"

namespace voiced {
namespace {

using test::RecordingDriver;

TEST(RecordingDriver, ChannelReadReturnsWhatBlockAndWholeWritesSet) {
  RecordingDriver d;
  const int fd = d.open();
  dsp::ChannelRecord source;
  source.raw.fill(0x11);
  // Cuts the codec block out of the 0x11-filled source and addresses it to channel 2, so the
  // driver must merge a partial write into its stored channel record.
  auto codec = source.block_record<dsp::kCodecBlockOffset, dsp::kCodecBlockSize>(dsp::CODEC_CNFG_CMD_E, 2);
  ASSERT_EQ(d.write(fd, codec.span()), 0);

  dsp::ChannelRecord read;
  // The header of the buffer passed to read selects the command and the channel, so it has to be
  // set before the call.
  read.set_header(dsp::GET_CHANNEL_CMD_E, 2);
  ASSERT_EQ(d.read(fd, read.span()), 0);
  EXPECT_EQ(read.code(), static_cast<int32_t>(dsp::GET_CHANNEL_CMD_E));
  EXPECT_EQ(read.codec_block().i32<0>(), 0x11111111);
  EXPECT_EQ(read.open_block().i32<0>(), 0);  // untouched block
  EXPECT_EQ(d.channel_record(3).codec_block().i32<0>(), 0);  // other channels untouched

  // The buffer just read is changed in one field and sent back whole under the SET code, the
  // read-modify-write sequence that relies on reads returning complete records.
  read.open_block().set_i32<72>(42);
  read.set_header(dsp::SET_CHANNEL_CMD_E, 2);
  ASSERT_EQ(d.write(fd, read.span()), 0);
  EXPECT_EQ(d.channel_record(2).open_block().i32<72>(), 42);
  EXPECT_EQ(d.malformed(), 0u);
}

TEST(RecordingDriver, MalformedCallsFail) {
  RecordingDriver d;
  const int fd = d.open();
  dsp::CodecCnfgRecord codec;
  codec.set_header(dsp::CODEC_CNFG_CMD_E, 0);
  // This record carries the codec command's code but has another command's type, so its size does
  // not match its code.
  dsp::OpenChannelRecord wrong_size;
  wrong_size.set_header(dsp::CODEC_CNFG_CMD_E, 0);
  dsp::CodecCnfgRecord bad_channel;
  // Channel 4 is out of range; the routing tests expect DSP_Control to refuse the same number.
  bad_channel.set_header(dsp::CODEC_CNFG_CMD_E, 4);
  dsp::ChannelRecord read_as_write;
  read_as_write.set_header(dsp::GET_CHANNEL_CMD_E, 0);

  EXPECT_EQ(d.write(fd + 1, codec.span()), -1);  // descriptor never opened
  EXPECT_EQ(d.write(fd, wrong_size.span()), -1);
  EXPECT_EQ(d.write(fd, bad_channel.span()), -1);
  EXPECT_EQ(d.write(fd, read_as_write.span()), -1);
  EXPECT_EQ(d.malformed(), 4u);
  EXPECT_EQ(d.write(fd, codec.span()), 0);
  d.close(fd);
  EXPECT_EQ(d.write(fd, codec.span()), -1);  // closed
  // Four rejected writes, one accepted and one after the close make six: failed writes are logged
  // too, while open and close are not.
  EXPECT_EQ(d.calls().size(), 6u);
}

TEST(RecordingDriver, FaultsRunOutAsTold) {
  RecordingDriver d;
  const int fd = d.open();
  dsp::CodecCnfgRecord codec;
  codec.set_header(dsp::CODEC_CNFG_CMD_E, 0);
  dsp::DefaultsRecord defaults;
  defaults.f().set_u32<0>(dsp::DEFAULTS_DSP_CMD_E);

  // This fault is tied to one command code and a count: two codec writes return -5, the third
  // succeeds and the defaults write is never affected.
  d.fail_next(dsp::CODEC_CNFG_CMD_E, 2, -5);
  std::vector<int> results;
  for (int i = 0; i < 3; ++i) results.push_back(d.write(fd, codec.span()));
  results.push_back(d.write(fd, defaults.span()));
  EXPECT_EQ(results, (std::vector<int>{-5, -5, 0, 0}));

  // This fault hits the next call whatever its code, returning -1 with errno set to EIO.
  d.fail_next_calls(1);
  EXPECT_EQ(d.write(fd, defaults.span()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(d.write(fd, defaults.span()), 0);

  d.fail_opens(1);
  EXPECT_EQ(d.open(), -1);
  // The failed open uses up the fault, and the next one hands out a higher descriptor than the
  // first.
  EXPECT_GT(d.open(), fd);
}

}  // namespace
}  // namespace voiced
