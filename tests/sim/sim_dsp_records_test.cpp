// The simulated DSP as a record store: reads give back what writes set, malformed records and
// unknown descriptors are refused and traced.
#include <cstring>

#include "record_bytes.h"
#include "sim_dsp_fixture.h"

namespace voiced::test {
namespace {

using namespace voiced::dsp;

// Writes records to the simulated DSP, reads them back and compares bytes, then sends it requests
// it must turn down. SetUp gives each test a fresh simulator with an empty fault list and fd_
// already open, so channels start from the defaults. A test fills a record with a pattern,
// overwrites the header and the fields the simulator checks, writes it, and compares the result of
// a later read. Refusals are judged by the return value, errno and the newest trace line, so the
// trace has to be read before the next call adds to it.
class SimRecordsTest : public SimDspTest {
 protected:
  void SetUp() override { make(); }
};

// Fills `bytes` with a pattern that differs per offset and per test value, so a block landing at
// the wrong place or a stale copy shows.
void fill_pattern(std::span<uint8_t> bytes, uint8_t seed) {
  // The step of 7 is odd, so 256 consecutive offsets hold 256 different values before the pattern
  // repeats. The cast wraps the sum: with seed 1 the bytes run 1, 8, 15, and offset 37 gives 260,
  // stored as 4.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
}

struct BlockCase {
  const char* name;
  uint32_t code;
  size_t block_offset;
  size_t block_size;
};

// Compares the whole channel record and not only the block, so a write that spills outside its
// block fails too.
TEST_F(SimRecordsTest, EachBlockWriteLandsInItsPlaceOfTheChannelRecord) {
  const BlockCase cases[] = {
      {"codec", CODEC_CNFG_CMD_E, kCodecBlockOffset, kCodecBlockSize},
      {"advanced", ADVANCE_CHANNEL_CNFG_CMD_E, kAdvancedBlockOffset, kAdvancedBlockSize},
      {"open", OPEN_CHANNEL_CMD_E, kOpenBlockOffset, kOpenBlockSize},
      {"update", UPDATE_CHANNEL_CMD_E, kOpenBlockOffset, kOpenBlockSize},
      {"activate", ACTIVE_REGULAR_CHANNEL_CMD_E, kActivationBlockOffset, kActivationBlockSize},
      {"update coder", UPDATE_REGULAR_CHANNEL_CMD_E, kActivationBlockOffset, kActivationBlockSize},
      {"acoustic ec", ACOUSTIC_EC_CNFG_CMD_E, kAecBlockOffset, kAecBlockSize},
  };
  // Runs on over all cases and channels, 1 to 28. Two codes that share a block, such as open and
  // update, therefore write different bytes, and a write that changed nothing would be noticed.
  uint8_t seed = 1;
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t ch = 0; ch < 4; ++ch) {
      const ChannelRecord before = get_channel(ch);
      std::vector<uint8_t> record(kHeaderSize + c.block_size);
      fill_pattern(record, seed++);
      // Goes in after the fill, which also covered the header bytes.
      const uint32_t header[3] = {c.code, 0, ch};
      std::memcpy(record.data(), header, sizeof header);
      if (c.block_offset == kActivationBlockOffset) {
        // The coder fields must name a coder the DSP has, or the block is refused.
        const int32_t g729[2] = {27, 27};
        // The offsets 60 and 64 count from the start of the block, hence the added header size.
        // The expected bytes are copied from this same record, so they contain the 27s as well.
        std::memcpy(record.data() + kHeaderSize + 60, g729, sizeof g729);
      }
      ASSERT_EQ(dsp_->write(fd_, record), 0);

      ChannelRecord after = get_channel(ch);
      std::vector<uint8_t> expected(before.raw.begin(), before.raw.end());
      // Only the block is replaced. The header bytes of the expected record stay those of the
      // earlier GET on this channel, which the second GET repeats.
      std::copy(record.begin() + kHeaderSize, record.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.block_offset));
      EXPECT_TRUE(SameBytes(expected, after.raw)) << "channel " << ch;
    }
  }
}

TEST_F(SimRecordsTest, SetChannelReplacesTheWholeRecordAndChannelsStayApart) {
  ChannelRecord written;
  fill_pattern(written.raw, 9);
  written.activation_block().set_i32<60>(27);  // a coder the DSP has, or the record is refused
  written.activation_block().set_i32<64>(27);
  // Must follow fill_pattern, which overwrites the whole record including the header.
  written.set_header(SET_CHANNEL_CMD_E, 2);
  ASSERT_EQ(write(written), 0);

  ChannelRecord read = get_channel(2);
  EXPECT_EQ(read.f().u32<0>(), GET_CHANNEL_CMD_E);  // the header is the request's
  EXPECT_EQ(read.f().u32<8>(), 2u);
  EXPECT_TRUE(std::equal(written.raw.begin() + kHeaderSize, written.raw.end(), read.raw.begin() + kHeaderSize));

  ChannelRecord other = get_channel(1);
  EXPECT_FALSE(std::equal(written.raw.begin() + kHeaderSize, written.raw.end(), other.raw.begin() + kHeaderSize));
}

TEST_F(SimRecordsTest, DeviceRecordReadsBackWhatSetupWrote) {
  DeviceRecord get;
  get.set_header(GET_DEVICE_CMD_E, 0);
  ASSERT_EQ(dsp_->read(fd_, get.raw), 0);
  EXPECT_EQ(get.f().i32<device::kNumberOfChannels>(), 4);  // the driver's own default

  DeviceRecord setup;
  fill_pattern(setup.raw, 3);
  setup.f().set_u32<0>(SETUP_DEVICE_CMD_E);
  setup.f().set_u32<4>(0);
  ASSERT_EQ(write(setup), 0);

  DeviceRecord again;
  again.set_header(GET_DEVICE_CMD_E, 0);
  ASSERT_EQ(dsp_->read(fd_, again.raw), 0);
  EXPECT_EQ(again.f().u32<0>(), GET_DEVICE_CMD_E);
  // Compares from byte 8, because code and device number take the first 8 bytes of this record and
  // the code differs between the setup and the read.
  EXPECT_TRUE(std::equal(setup.raw.begin() + 8, setup.raw.end(), again.raw.begin() + 8));

  // Defaults forget it again.
  DefaultsRecord defaults;
  defaults.f().set_u32<0>(DEFAULTS_DSP_CMD_E);
  ASSERT_EQ(write(defaults), 0);
  // The record still carries the GET_DEVICE_CMD_E header checked above, so it can serve as the
  // request again.
  ASSERT_EQ(dsp_->read(fd_, again.raw), 0);
  EXPECT_EQ(again.f().i32<device::kNumberOfChannels>(), 4);
  // The pattern never has four zero bytes in a row, so a 0 here can't be left over from the setup
  // write.
  EXPECT_EQ(again.f().i32<device::kAgc>(), 0);
}

// One request and the reason its trace line must give; `read` picks the call it is sent through.
struct MalformedCase {
  const char* name;
  bool read;
  uint32_t code;
  size_t size;
  uint32_t device;
  uint32_t channel;
  const char* reason;
};

TEST_F(SimRecordsTest, MalformedRecordsAreRefusedAndTraced) {
  const MalformedCase cases[] = {
      {"unknown code", false, 3, 12, 0, 0, "unknown code"},
      {"unknown code 12", false, 12, 300, 0, 0, "unknown code"},
      {"channel record one byte short", true, GET_CHANNEL_CMD_E, kChannelSize - 1, 0, 0, "wrong length"},
      {"codec block too long", false, CODEC_CNFG_CMD_E, kCodecCnfgSize + 4, 0, 0, "wrong length"},
      {"signal record as conference", false, SET_3WAYCONF_CMD_E, kSignalSize, 0, 0, "wrong length"},
      {"device 1", false, OPEN_CHANNEL_CMD_E, kOpenChannelSize, 1, 0, "wrong device"},
      {"device 1 on read", true, GET_DEVICE_CMD_E, kDeviceSize, 1, 0, "wrong device"},
      {"channel 4", false, CODEC_CNFG_CMD_E, kCodecCnfgSize, 0, 4, "wrong channel"},
      {"channel -1", true, GET_CHANNEL_CMD_E, kChannelSize, 0, 0xFFFFFFFF, "wrong channel"},
      {"close channel 7", false, CLOSE_CHANNEL_CMD_E, kCloseChannelSize, 0, 7, "wrong channel"},
      {"write code read", true, CODEC_CNFG_CMD_E, kCodecCnfgSize, 0, 0, "wrong call"},
      {"read code written", false, GET_CHANNEL_CMD_E, kChannelSize, 0, 0, "wrong call"},
      {"too short for a code", false, 0, 2, 0, 0, "wrong length"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> record(c.size, 0);
    const uint32_t header[3] = {c.code, c.device, c.channel};
    // Copies no more than the record holds: the 2-byte case takes 2 of the 12 header bytes, where
    // a full copy would run past its end.
    std::memcpy(record.data(), header, std::min(record.size(), sizeof header));
    // Cleared so that an EINVAL left by the previous row can't satisfy the check.
    errno = 0;
    const int result = c.read ? dsp_->read(fd_, record) : dsp_->write(fd_, record);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, EINVAL);

    const TraceLine last = read_trace().back();
    EXPECT_EQ(last.at("result"), "-1");
    EXPECT_EQ(last.at("error"), "\"EINVAL\"");
    EXPECT_EQ(last.at("reason"), std::string("\"") + c.reason + "\"");
    EXPECT_EQ(last.at("op"), c.read ? "\"read\"" : "\"write\"");
    EXPECT_EQ(last.at("len"), std::to_string(c.size));
  }
  // Nothing refused reached a channel record.
  for (uint32_t ch = 0; ch < 4; ++ch) EXPECT_FALSE(dsp_->channel(ch).is_open());
}

TEST_F(SimRecordsTest, DescriptorsAreOursAndForgottenWhenClosed) {
  const int a = dsp_->open();
  const int b = dsp_->open();
  EXPECT_GE(a, voiced::sim::SimDsp::kFirstDescriptor);
  EXPECT_NE(a, b);
  EXPECT_NE(a, fd_);

  ChannelRecord r;
  r.set_header(GET_CHANNEL_CMD_E, 0);
  EXPECT_EQ(dsp_->read(a, r.raw), 0);
  dsp_->close(a);
  errno = 0;
  EXPECT_EQ(dsp_->read(a, r.raw), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(dsp_->read(3, r.raw), -1);  // a real descriptor number of the process, not ours
  EXPECT_EQ(errno, EBADF);
  // Closing one descriptor leaves the other usable.
  EXPECT_EQ(dsp_->read(b, r.raw), 0);

  const TraceLine last = read_trace().back();
  EXPECT_EQ(last.at("name"), "\"GET_CHANNEL_CMD_E\"");
  // The read on b is the last line, so the refused read on descriptor 3 is the one before it. A
  // DSP call added after that read would shift both positions.
  EXPECT_EQ(read_trace().at(read_trace().size() - 2).at("error"), "\"EBADF\"");
}

TEST_F(SimRecordsTest, ChannelOpensWithOpenAndActivationAndClosesWithClose) {
  EXPECT_FALSE(dsp_->channel(1).active());
  // Puts coder 4 in both coder fields, offsets 60 and 64; the second one is read back after the
  // close.
  open_call(1, 4, 0, 0);
  EXPECT_TRUE(dsp_->channel(1).active());
  EXPECT_EQ(dsp_->channel(1).coder_in_use(), 4);
  EXPECT_EQ(close_channel(1), 0);
  EXPECT_FALSE(dsp_->channel(1).is_open());
  // The configuration survives the close, as the driver keeps it.
  EXPECT_EQ(get_channel(1).activation_block().i32<64>(), 4);
}

}  // namespace
}  // namespace voiced::test
