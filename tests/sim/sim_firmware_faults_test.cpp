// Firmware download answers of the simulated DSP and the failures VOICED_SIM_FAIL injects.
#include "platform/sim/fault_injection.h"
#include "platform/sim/firmware_image.h"
#include "platform/sim/voice_codec.h"
#include "sim_dsp_fixture.h"

namespace voiced::test {
namespace {

using namespace voiced::dsp;
using voiced::sim::FaultInjector;

// Downloads made-up firmware images to the simulator, checks its answer and which coders a channel
// may then use, and checks how a fault list makes calls fail. download() passes the image as the
// attachment of the record and returns the result of the write, which is the DSP's answer, so a
// positive number is no system error here. Tests call make() themselves before the first download,
// because the fault list is fixed when the simulator is created. FaultInjector and the image
// functions are also tested directly, without a simulator.
class SimFirmwareTest : public SimDspTest {
 protected:
  int download(std::span<const uint8_t> image) {
    DownloadRecord r;
    r.f().set_u32<0>(DOWNLOAD_DSP_CMD_E);
    r.f().set_u32<4>(0);
    r.f().set_u32<8>(static_cast<uint32_t>(image.size()));
    r.f().set_u32<12>(0x1000);  // the phone's address; the simulator takes the attachment
    return write(r, image);
  }
};

// Flips a single bit, so the byte is certain to change. The image is taken by value, which leaves
// the caller's copy intact, and at() throws if the offset lies outside it.
std::vector<uint8_t> corrupt(std::vector<uint8_t> image, size_t at) {
  image.at(at) ^= 0x40;
  return image;
}

// Answer 1 means booted, 2 an image that is recognised but damaged or of the wrong length, and
// 0x10000 data that is not recognised as an image.
TEST_F(SimFirmwareTest, ImagesGetTheAnswerTheirContentDeserves) {
  make();
  const std::vector<uint8_t> good = voiced::sim::make_firmware_image("494002ce3.580.08 without G.722");
  const std::vector<uint8_t> short_one(good.begin(), good.end() - 1);
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  const std::vector<uint8_t> foreign(4096, 0x5A);

  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    int answer;
  } cases[] = {
      {"valid", good, 1},
      {"flipped body byte", corrupt(good, good.size() - 3), 2},
      {"flipped checksum", corrupt(good, 13), 2},
      {"cut short", short_one, 2},
      {"trailing byte", longer, 2},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 12), 2},
      {"not our image", foreign, 0x10000},
      {"flipped magic", corrupt(good, 0), 0x10000},
      {"empty", {}, 0x10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(download(c.image), c.answer);
    // All rows share one simulator and the valid image comes first, so the second row also shows
    // that a refused download ends the booted state.
    EXPECT_EQ(dsp_->firmware_booted(), c.answer == 1);
    const TraceLine last = read_trace().back();
    EXPECT_EQ(last.at("name"), "\"DOWNLOAD_DSP_CMD_E\"");
    EXPECT_EQ(last.at("result"), std::to_string(c.answer));
    EXPECT_EQ(last.at("image_len"), std::to_string(c.image.size()));
  }
}

// The daemon's three images as provisioning writes them: G.711 everywhere, G.722 only in its own
// image, G.723.1 and G.729 only in the others.
TEST_F(SimFirmwareTest, ABootedImageRunsOnlyTheCodersItCarries) {
  using namespace voiced::sim;
  const std::vector<int> without_g722{kCoderPcmu, kCoderPcma, kCoderG7231, kCoderG729};
  const std::vector<int> with_g722{kCoderPcmu, kCoderPcma, kCoderG722};
  struct Case {
    const char* name;
    std::vector<uint8_t> image;  // empty: nothing downloaded
    std::vector<int> accepted, refused;
  } cases[] = {
      {"G.723/G.729 image", make_firmware_image("494002ce3.580.08", without_g722), without_g722, {kCoderG722}},
      {"G.722 image", make_firmware_image("494002ce8.560.11", with_g722), with_g722, {kCoderG729, kCoderG7231}},
      {"image naming no coders", make_firmware_image("bare"), {}, {kCoderPcmu, kCoderG722, kCoderG729}},
      {"no download", {}, {kCoderPcmu, kCoderPcma, kCoderG722, kCoderG729, kCoderG7231}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator per row, so the image of the row before no longer limits the coders.
    make();
    // Sending the empty image would be answered with 0x10000, as the test above shows, and that is
    // not the same as no download, after which all five coders are accepted.
    if (!c.image.empty()) {
      ASSERT_EQ(download(c.image), 1);
    }
    for (int coder : c.accepted) {
      SCOPED_TRACE(coder);
      open_call(0, coder, 0, 0);
      EXPECT_EQ(dsp_->channel(0).coder_in_use(), coder);
      ASSERT_EQ(close_channel(0), 0);
    }
    for (int coder : c.refused) {
      SCOPED_TRACE(coder);
      ChannelRecord r = get_channel(1);
      r.activation_block().set_i32<60>(coder);
      r.activation_block().set_i32<64>(coder);
      // Succeeds although the record names a coder the image lacks: the refusal comes with the
      // activation block, which carries the coder fields.
      ASSERT_EQ(write(r.block_record<kOpenBlockOffset, kOpenBlockSize>(OPEN_CHANNEL_CMD_E, 1)), 0);
      errno = 0;
      EXPECT_EQ(write(r.block_record<kActivationBlockOffset, kActivationBlockSize>(ACTIVE_REGULAR_CHANNEL_CMD_E, 1)),
                -1);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_FALSE(dsp_->channel(1).active());
      const TraceLine last = read_trace().back();
      EXPECT_EQ(last.at("reason"), "\"coder not in firmware\"");
      EXPECT_EQ(last.at("coder"), std::to_string(coder));
    }
  }
}

TEST(FirmwareImageTest, CarriesItsCoderListAndSkipsWhatIsNoCoder) {
  using namespace voiced::sim;
  // Holds 7, which is no coder, and G.722 twice; the list read back has neither the 7 nor the
  // repeat.
  const std::vector<int> listed{kCoderPcmu, 7, kCoderG722, kCoderG722};
  const std::vector<uint8_t> image = make_firmware_image("x", listed);
  EXPECT_EQ(check_firmware_image(image), kDownloadBooted);
  EXPECT_EQ(firmware_coders(image), (std::vector<int>{kCoderPcmu, kCoderG722}));
  EXPECT_TRUE(firmware_coders(make_firmware_image("x")).empty());
  // Data that is no image gives an empty list.
  EXPECT_TRUE(firmware_coders(std::vector<uint8_t>(8, 0)).empty());
}

TEST_F(SimFirmwareTest, ImageLengthBeyondTheHandedBufferIsRefused) {
  make();
  const std::vector<uint8_t> good = voiced::sim::make_firmware_image("x");
  DownloadRecord r;
  r.f().set_u32<0>(DOWNLOAD_DSP_CMD_E);
  // Claims one byte more than is attached. This fails the call itself with -1, unlike a damaged
  // image, which gets a positive answer.
  r.f().set_u32<8>(static_cast<uint32_t>(good.size() + 1));
  errno = 0;
  EXPECT_EQ(write(r, good), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(SimFirmwareTest, ForcedAnswersReplaceTheCheck) {
  const std::vector<uint8_t> good = voiced::sim::make_firmware_image("x");
  // The answer may be decimal or hexadecimal, so 65536 and 0x10000 are the same.
  for (const auto& [list, answer] : std::vector<std::pair<std::string, int>>{
           {"0=0", 0}, {"0=2", 2}, {"0=65536", 0x10000}, {"0=0x10000", 0x10000}, {"0=7", 7}, {"0=1", 1}}) {
    SCOPED_TRACE(list);
    make(list);
    EXPECT_EQ(download(good), answer);
    // With "0=1" even these 64 bytes count as booted.
    EXPECT_EQ(download(std::vector<uint8_t>(64, 1)), answer);  // whatever the image
  }
}

struct ListCase {
  const char* list;
  uint32_t code;
  std::vector<bool> failures;  // of consecutive calls with that code
};

// A bare code fails on every call tried and "code:n" on the first n. With "5,17:3", code 5 keeps
// failing, 17 fails three times and then passes, and 6 is untouched. Repeated items add up, so
// "17:1,17:1" fails twice.
TEST(FaultInjectorTest, ListFormsFailTheCallsTheyName) {
  const ListCase cases[] = {
      {"5", 5, {true, true, true, true}},
      {"5,17:3", 5, {true, true, true}},
      {"5,17:3", 17, {true, true, true, false, false}},
      {"5,17:3", 6, {false, false}},
      {"17:1,17:1", 17, {true, true, false}},
      {" 8 : 2 ", 8, {true, true, false}},
      {"17:0", 17, {false}},
      {"0", 0, {true, true}},
      {"0:1", 0, {true, false}},
      {"0=2", 0, {false, false}},  // an answer, not a failed call
      {"", 5, {false}},
      {"x,5:y,99,5", 5, {true, true}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " code " + std::to_string(c.code));
    // Counts run down as calls are made, so each row needs its own injector.
    FaultInjector faults(c.list);
    for (size_t i = 0; i < c.failures.size(); ++i) EXPECT_EQ(faults.fail_now(c.code), c.failures[i]) << "call " << i;
  }
}

TEST(FaultInjectorTest, UnreadableItemsAreKeptAsRejected) {
  FaultInjector faults("x,5:y,99,0=,1=3,17:2");
  // Items are kept in list order. "1=3" is among them though "0=2" is accepted, and the valid 17:2
  // at the end still takes effect.
  EXPECT_EQ(faults.rejected(), (std::vector<std::string>{"x", "5:y", "99", "0=", "1=3"}));
  EXPECT_FALSE(faults.download_answer().has_value());
  EXPECT_TRUE(faults.fail_now(17));
}

TEST_F(SimFirmwareTest, InjectedFailuresAreEioAndTraced) {
  make("5,17:3");
  DeviceRecord setup;
  setup.f().set_u32<0>(SETUP_DEVICE_CMD_E);
  // Code 5 has no count in the list; three is only how often it is tried here.
  for (int i = 0; i < 3; ++i) {
    errno = 0;
    EXPECT_EQ(write(setup), -1);
    EXPECT_EQ(errno, EIO);
  }
  ChannelRecord r;
  for (int i = 0; i < 3; ++i) {
    r.set_header(GET_CHANNEL_CMD_E, 0);
    errno = 0;
    EXPECT_EQ(dsp_->read(fd_, r.raw), -1);
    EXPECT_EQ(errno, EIO);
  }
  // The fourth read passes because the count of 3 for code 17 is used up.
  EXPECT_EQ(dsp_->read(fd_, r.raw), 0);

  const std::vector<TraceLine> trace = read_trace();
  int eio = 0;
  // Lines without an error have no such key, and at() would throw on them, so count() is asked
  // first. Three setups and three reads make the 6.
  for (const TraceLine& line : trace)
    if (line.count("error") && line.at("error") == "\"EIO\"") ++eio;
  EXPECT_EQ(eio, 6);
  EXPECT_EQ(trace.back().at("result"), "0");
}

TEST_F(SimFirmwareTest, RejectedListItemsAreTracedAtStart) {
  make("17:x");
  const std::vector<TraceLine> trace = read_trace();
  // Stops the test before the indexing below if the trace is too short.
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[0].at("event"), "\"start\"");
  EXPECT_EQ(trace[1].at("event"), "\"fault_list\"");
  EXPECT_EQ(trace[1].at("rejected"), "\"17:x\"");
}

}  // namespace
}  // namespace voiced::test
