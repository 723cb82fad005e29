// DSP boot: the codec check of linp.cfg, firmware choice and download answers, the boot marker,
// and every field of the device record with its call-progress table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "captured_stdout.h"
#include "dsp/dsp_boot.h"
#include "platform/paths.h"
#include "record_bytes.h"
#include "recording_driver.h"

namespace voiced {
namespace {

namespace fs = std::filesystem;
using test::CapturedStdout;
using test::ExpectedBytes;
using test::FakeDsp;
using test::SameBytes;
using testing::ElementsAre;
using testing::HasSubstr;

// The fake driver's device record is filled with this byte, so a byte the setup leaves alone can
// be told from one it sets to zero.
constexpr uint8_t kFill = 0x5A;
const int32_t kKept = test::pattern_word(kFill);
// The system error follows the message in the form perror gives it, so it begins with a colon.
// Taking the text from strerror keeps the test independent of the C library's wording.
const std::string kIoError = std::string(": ") + std::strerror(EIO) + "\n";

// Byte offset of entry n in the call-progress table: entries of 96 bytes after a 32-byte head.
// Entry 1 is at 128 and entry 14 at 1376.
constexpr size_t entry(size_t n) { return 32 + 96 * n; }

void set_name(user_def_ring_t& ring, const char* name) {
  std::strncpy(ring.name.data(), name, ring.name.size() - 1);
}

// These settings expose mistakes: the cadences 245 and 4005 do not divide evenly by ten, ring 0
// has eight different cadence values, and rings 1 and 9 sit on either side of the 300 Hz limit.
voice_data_t sample_voice() {
  voice_data_t v;
  v.busy_tone = {620, 480, 245, 250};
  v.ringback_tone = {480, 440, 2000, 4005};
  v.dial_tone = {350, 440, 0, 0};
  set_name(v.user_def_ring[0], "classic");
  v.user_def_ring[0].freq1 = 400;
  v.user_def_ring[0].freq2 = 450;
  v.user_def_ring[0].cadence = {100, 200, 300, 400, 500, 600, 700, 805};
  set_name(v.user_def_ring[1], "low");  // below 300 Hz: never defined on the DSP
  v.user_def_ring[1].freq1 = 299;
  v.user_def_ring[1].freq2 = 500;
  set_name(v.user_def_ring[9], "last");
  v.user_def_ring[9].freq1 = 300;
  v.user_def_ring[9].freq2 = 300;
  v.user_def_ring[9].cadence = {1, 2, 3, 4, 5, 6, 7, 8};
  return v;
}

ToneBlock tone(const tone_setting& t) { return ToneBlock{t.high_freq, t.low_freq, t.cad_on, t.cad_off}; }
// The dial tone's own cadence is replaced by 300 and 0. The 300 does not reach the record:
// `expected_device` wants zeros from offset 48 of entry 1.
ToneBlock dial_block(const voice_data_t& v) { return ToneBlock{v.dial_tone.high_freq, v.dial_tone.low_freq, 300, 0}; }

// Ring n takes table entry 4 + n, so ring 0 is at offset 416 and ring 9 at 1280. The second
// frequency goes in first, and the eight cadence values are copied undivided, unlike those of busy
// and ringback.
void expect_ring_entry(ExpectedBytes& e, size_t n, const user_def_ring_t& r) {
  const size_t b = entry(4 + n);
  e.fill(b, 96, 0).i32(b, 1).i32(b + 4, r.freq2).i32(b + 8, r.freq1).i32(b + 36, 2).i32(b + 40, 2);
  for (size_t i = 0; i < 8; ++i) e.i32(b + 48 + 4 * i, r.cadence[i]);
}

// The device record device setup must write (mode 0) over a driver record full of kFill.
ExpectedBytes expected_device(const voice_data_t& v) {
  // Everything starts as the driver's fill, so a byte not listed below must come back exactly as
  // it was read. Word 0 is the command code, which turns from the read's 18 into the write's 5.
  ExpectedBytes e(9848, kFill);
  e.i32(0, 5).i32(4, 0);
  e.i32(24, 15).i32(28, 44).i32(3104, 6).i32(3108, 44).i32(4264, 31).i32(4432, 2);
  const struct {
    size_t off;
    int32_t v;
  } fixed[] = {{4440, 3}, {4452, 0}, {4456, 1}, {4460, 0}, {4464, 0}, {4472, 1}, {4504, 2},
               {4508, 2}, {4516, 1}, {4520, 0}, {4528, 1}, {4548, 1}, {4552, 1}};
  for (const auto& f : fixed) e.i32(f.off, f.v);

  e.i32(entry(0) + 4, 1024).i32(entry(0) + 8, 1024);

  const size_t d = entry(1);
  // The dial entry takes its frequencies sorted, lower first, whichever way the settings hold
  // them. It is not cleared beforehand: the words at offsets 16 and 44 are not listed, so they
  // keep the fill.
  const int32_t lower = std::min(v.dial_tone.high_freq, v.dial_tone.low_freq);
  const int32_t higher = std::max(v.dial_tone.high_freq, v.dial_tone.low_freq);
  e.i32(d, 0).i32(d + 4, lower).i32(d + 8, higher).i32(d + 12, 0).i32(d + 20, 0).i32(d + 24, 0);
  e.i32(d + 28, 5).i32(d + 32, 0).i32(d + 36, 10).i32(d + 40, 15).words(d + 48, d + 64, 0);

  // Unlike the dial and busy entries, this one is zeroed as a whole before its fields are set.
  // Cadences are divided by ten with the remainder dropped: 4005 gives 400.
  const size_t r = entry(2);
  e.fill(r, 96, 0).i32(r, 1).i32(r + 4, v.ringback_tone.high_freq).i32(r + 8, v.ringback_tone.low_freq);
  e.i32(r + 48, v.ringback_tone.cad_on / 10).i32(r + 52, v.ringback_tone.cad_off / 10);

  const size_t b = entry(3);
  e.i32(b, 1).i32(b + 4, v.busy_tone.high_freq).i32(b + 8, v.busy_tone.low_freq).i32(b + 12, 6).i32(b + 20, 0);
  e.i32(b + 24, 45).i32(b + 28, 15).i32(b + 32, 25).i32(b + 36, 2).i32(b + 40, 2);
  e.i32(b + 48, v.busy_tone.cad_on / 10).i32(b + 52, v.busy_tone.cad_off / 10).words(b + 56, b + 76, 0);

  // A ring below the limit leaves its entry as read, not zeroed. In the sample this holds for ring
  // 1, whose 299 falls one short.
  for (size_t n = 0; n < 10; ++n) {
    const auto& ring = v.user_def_ring[n];
    if (ring.freq1 >= 300 && ring.freq2 >= 300) expect_ring_entry(e, n, ring);
  }

  const size_t beep = entry(14);
  e.fill(beep, 96, 0).i32(beep, 2).i32(beep + 4, 600).i32(beep + 8, 600).i32(beep + 36, 10).i32(beep + 40, 10);
  e.i32(beep + 48, 20);
  return e;
}

struct DeviceSetupTest : testing::Test {
  DeviceSetupTest() { fake.driver.fill_device_record(kFill); }
  int run(int mode = 0) {
    return setupDevice(fake.dsp, mode, tone(voice.busy_tone), tone(voice.ringback_tone), dial_block(voice),
                       voice.user_def_ring);
  }
  const test::DriverCall& setup_write() { return fake.driver.first_of(dsp::SETUP_DEVICE_CMD_E); }
  FakeDsp fake;
  voice_data_t voice = sample_voice();
};

TEST_F(DeviceSetupTest, WritesEveryFieldOfTheDeviceRecord) {
  CapturedStdout out;
  ASSERT_EQ(run(), 0);
  const auto& calls = fake.driver.calls();
  // Just a read and a write, in that order and on one descriptor: the setup changes the record it
  // has read instead of building one from nothing.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, dsp::GET_DEVICE_CMD_E);
  EXPECT_EQ(calls[0].record.size(), 9848u);
  EXPECT_EQ(calls[0].u32(4), 0u);
  EXPECT_EQ(calls[1].fd, calls[0].fd);
  EXPECT_TRUE(SameBytes(expected_device(voice), calls[1].record));
  // The descriptor served this one setup.
  EXPECT_THAT(fake.driver.closed_fds(), ElementsAre(calls[0].fd));
  EXPECT_EQ(fake.driver.malformed(), 0u);

  // The channel count is logged twice, first as read from the driver and then as the 2 that
  // replaces it, which is why the fill word appears in the text.
  std::string expected_text;
  for (int n = 0; n < 10; ++n) {
    expected_text += "user_def_ring[" + std::to_string(n) + "].name = " + voice.user_def_ring[n].name.data() + "\n";
  }
  expected_text += "setupDevice.SetupDeviceAttr.Open.NumberOfChannels = " + std::to_string(kKept) + "\n";
  expected_text += "setupDevice.SetupDeviceAttr.Open.NumberOfChannels >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> 2\n";
  expected_text += "setupDevice_init_agc >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> \n";
  EXPECT_EQ(out.text(), expected_text);
}

TEST_F(DeviceSetupTest, DialFrequenciesInEitherOrderGiveTheSameEntry) {
  std::vector<std::vector<uint8_t>> entries;
  for (auto [first, second] : {std::pair<uint16_t, uint16_t>{350, 440}, {440, 350}}) {
    FakeDsp f;
    f.driver.fill_device_record(kFill);
    ASSERT_EQ(setupDevice(f.dsp, 0, {}, {}, ToneBlock{first, second, 300, 0}, voice.user_def_ring), 0);
    const auto& rec = f.driver.first_of(dsp::SETUP_DEVICE_CMD_E);
    EXPECT_EQ(rec.i32(entry(1) + 4), 350);
    EXPECT_EQ(rec.i32(entry(1) + 8), 440);
    entries.emplace_back(rec.record.begin() + entry(1), rec.record.begin() + entry(2));
  }
  EXPECT_EQ(entries[0], entries[1]);
}

TEST_F(DeviceSetupTest, CadencesOfBusyAndRingbackAreDividedByTen) {
  const struct {
    // Division drops the remainder: 245 gives 24, 9 gives 0, and the 16-bit maximum 65535 gives
    // 6553. Both tones get the same values, so one pair of expectations serves entries 2 and 3.
    uint16_t on, off;
    int32_t on_10, off_10;
  } cases[] = {{245, 250, 24, 25}, {9, 0, 0, 0}, {65535, 1000, 6553, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on);
    FakeDsp f;
    voice.busy_tone.cad_on = voice.ringback_tone.cad_on = c.on;
    voice.busy_tone.cad_off = voice.ringback_tone.cad_off = c.off;
    ASSERT_EQ(setupDevice(f.dsp, 0, tone(voice.busy_tone), tone(voice.ringback_tone), dial_block(voice),
                          voice.user_def_ring),
              0);
    const auto& rec = f.driver.first_of(dsp::SETUP_DEVICE_CMD_E);
    for (size_t n : {2u, 3u}) {
      EXPECT_EQ(rec.i32(entry(n) + 48), c.on_10);
      EXPECT_EQ(rec.i32(entry(n) + 52), c.off_10);
    }
  }
}

TEST_F(DeviceSetupTest, RingTonesAreDefinedOnlyWhenBothFrequenciesReach300) {
  const struct {
    uint16_t freq1, freq2;
    bool defined;
  } cases[] = {{299, 500, false}, {500, 299, false}, {0, 0, false}, {300, 300, true}, {1000, 2000, true}};
  // Rings 0 and 5 belong in entries 4 and 9. The second shows that an entry follows the ring's
  // index and is not packed by the number of rings defined.
  for (size_t index : {0u, 5u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("ring " + std::to_string(index) + ": " + std::to_string(c.freq1) + "/" + std::to_string(c.freq2));
      FakeDsp f;
      f.driver.fill_device_record(kFill);
      std::array<user_def_ring_t, 10> rings{};
      rings[index].freq1 = c.freq1;
      rings[index].freq2 = c.freq2;
      rings[index].cadence = {10, 20, 30, 40, 50, 60, 70, 80};
      ASSERT_EQ(setupDevice(f.dsp, 0, {}, {}, {}, rings), 0);
      const auto& rec = f.driver.first_of(dsp::SETUP_DEVICE_CMD_E);
      // Unless the ring is defined, its entry must keep the fill. One frequency under 300 is
      // enough to refuse it, whichever of the two it is, and exactly 300 for both is accepted.
      ExpectedBytes expected(96, kFill);
      if (c.defined) {
        expected.fill(0, 96, 0).i32(0, 1).i32(4, c.freq2).i32(8, c.freq1).i32(36, 2).i32(40, 2);
        for (size_t i = 0; i < 8; ++i) expected.i32(48 + 4 * i, rings[index].cadence[i]);
      }
      EXPECT_TRUE(SameBytes(expected, std::span<const uint8_t>(rec.record).subspan(entry(4 + index), 96)));
    }
  }
}

TEST_F(DeviceSetupTest, OtherModesKeepTheChannelCountRead) {
  CapturedStdout out;
  ASSERT_EQ(run(1), 0);
  // In mode 1 the word at 4432, the channel count, goes back as read, where mode 0 writes 2. The
  // log lines about it are missing as well.
  EXPECT_EQ(setup_write().i32(4432), kKept);
  EXPECT_THAT(out.text(), testing::Not(HasSubstr("NumberOfChannels")));
}

TEST_F(DeviceSetupTest, FailuresReportWithTheSystemError) {
  const struct {
    const char* name;
    bool open_fails;
    uint32_t failing;
    std::string text;
    bool setup_written;
  } cases[] = {
      {"open", true, 0, std::string("can't open dsp device\r\n: ") + std::strerror(ENOENT) + "\n", false},
      {"read", false, dsp::GET_DEVICE_CMD_E, "error at read GET_DEVICE_CMD_E\r\n" + kIoError, false},
      {"write", false, dsp::SETUP_DEVICE_CMD_E, "error at write SETUP_DEVICE_CMD_E \r\n" + kIoError, true},
  };
  // The fake records a write even when it makes it fail, so the failed write counts as one setup
  // command, while a failed open or read must stop before one is sent. The descriptor is released
  // on all three paths.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDsp f;
    if (c.open_fails) f.driver.fail_opens(1);
    if (c.failing != 0) f.driver.fail_code(c.failing);
    CapturedStdout out;
    EXPECT_EQ(setupDevice(f.dsp, 0, {}, {}, {}, voice.user_def_ring), -1);
    EXPECT_THAT(out.text(), HasSubstr(c.text));
    EXPECT_EQ(f.driver.count(dsp::SETUP_DEVICE_CMD_E), c.setup_written ? 1u : 0u);
    EXPECT_EQ(f.driver.open_count(), 0u);
  }
}

TEST(SetupDeviceInitAgc, SetsOnlyTheGainControlWord) {
  dsp::DeviceRecord record;
  record.raw.fill(kFill);
  CapturedStdout out;
  setupDevice_init_agc(record);
  EXPECT_EQ(out.text(), "setupDevice_init_agc >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> \n");
  EXPECT_TRUE(SameBytes(ExpectedBytes(9848, kFill).i32(4264, 31), record.raw));
}

TEST(DefaultDsp, WritesTheDefaultsCommandOnItsOwnDescriptor) {
  FakeDsp f;
  EXPECT_EQ(default_dsp(f.dsp), 0);
  ASSERT_EQ(f.driver.calls().size(), 1u);
  EXPECT_TRUE(SameBytes(ExpectedBytes(4, 0).i32(0, 13), f.driver.calls()[0].record));
  EXPECT_EQ(f.driver.open_count(), 0u);
}

TEST(DefaultDsp, Failures) {
  const struct {
    bool open_fails;
    std::string text;
  } cases[] = {
      {true, std::string("can't open dsp device\r\n: ") + std::strerror(ENOENT) + "\n"},
      {false, "error at write DEFAULTS_DSP_CMD_E \r\n"},
  };
  // A failed write is reported without the system error here, unlike in `setupDevice`; comparing
  // the whole text pins that difference.
  for (const auto& c : cases) {
    FakeDsp f;
    if (c.open_fails) {
      f.driver.fail_opens(1);
    } else {
      f.driver.fail_code(dsp::DEFAULTS_DSP_CMD_E);
    }
    CapturedStdout out;
    EXPECT_EQ(default_dsp(f.dsp), -1);
    EXPECT_EQ(out.text(), c.text);
    EXPECT_EQ(f.driver.open_count(), 0u);
  }
}

TEST(InitDsp, RunsDefaultsThenDeviceSetup) {
  const voice_data_t v = sample_voice();
  // A failure of the defaults command ends the sequence after 13, with that step's own message
  // last. A failed setup still shows the read 18 and the write 5, and then ends with "failed".
  const struct {
    uint32_t failing;  // 0: none
    int result;
    std::vector<uint32_t> codes;
    const char* ending;
  } cases[] = {
      {0, 0, {13, 18, 5}, "passed\r\n"},
      {dsp::DEFAULTS_DSP_CMD_E, -1, {13}, "error at write DEFAULTS_DSP_CMD_E \r\n"},
      {dsp::SETUP_DEVICE_CMD_E, -1, {13, 18, 5}, "failed\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeDsp f;
    if (c.failing != 0) f.driver.fail_code(c.failing);
    CapturedStdout out;
    EXPECT_EQ(init_dsp(f.dsp, 0, tone(v.busy_tone), tone(v.ringback_tone), dial_block(v), v.user_def_ring), c.result);
    std::vector<uint32_t> codes;
    for (const auto& call : f.driver.calls()) codes.push_back(call.code);
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(out.text().rfind("init of dsp...", 0), 0u);
    EXPECT_TRUE(out.text().ends_with(c.ending)) << out.text();
  }
}

// Boot steps that touch files, on a scratch root.
class BootFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/voiced-dsp-boot-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "phone/bin");
    // A boot that waits for linp.cfg when it should not would wait forever: stop it, loudly.
    fake.on_sleep = [this](size_t n) {
      // The first few sleeps pass, so the boot's own 30 us sleep is not mistaken for a wait. The
      // empty file written below ends the loop once the failure has been recorded.
      if (n < 5) return;
      ADD_FAILURE() << "still waiting for linp.cfg";
      write(kLinpCfgPath, "");
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  Paths paths() const { return Paths(root_.string()); }
  std::string at(const char* system_path) const { return paths()(system_path); }
  void write(const char* system_path, const std::string& content) const {
    std::ofstream(at(system_path), std::ios::binary) << content;
  }
  std::string read(const char* system_path) const {
    std::ifstream in(at(system_path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // lstat looks at the link itself, so a symbolic link counts as present even when its target is
  // gone.
  bool present(const char* system_path) const {
    struct stat st {};
    return ::lstat(at(system_path).c_str(), &st) == 0;
  }
  // The three firmware images, each with its own content.
  void install_firmware(bool preferred = true) const {
    if (preferred) write(kFirmwareNoG722Preferred, "image-580");
    write(kFirmwareNoG722, "image-560");
    write(kFirmwareG722, "image-g722");
  }
  // If there was not exactly one download, the count comes back as text, which matches no image
  // content and shows up in the failure message.
  std::string downloaded_image() const {
    const auto downloads = fake.driver.calls_of(dsp::DOWNLOAD_DSP_CMD_E);
    if (downloads.size() != 1) return "<" + std::to_string(downloads.size()) + " downloads>";
    return std::string(downloads[0].attachment.begin(), downloads[0].attachment.end());
  }

  fs::path root_;
  FakeDsp fake;
  voice_data_t voice = sample_voice();
};

TEST_F(BootFilesTest, CheckSipCoecReadsTheG722Choice) {
  // An explicit `enable_g722` decides wherever it stands in a line, and the first one wins; a G722
  // offer counts only at the start of a line and only without a switch. In the last case 120
  // letters leave room for 7 of the 127 characters, so one read ends in "enable_" and the next
  // begins with "g722=1".
  const struct {
    const char* name;
    std::string content;
    int g722;
  } cases[] = {
      {"enabled", "codec=x\nenable_g722=1\n", 1},
      {"disabled", "enable_g722=0\n", 0},
      {"offered only", "mime=PCMU\nmime=G722/8000\n", 1},
      {"explicit switch wins over an earlier offer", "mime=G722\nenable_g722=0\n", 0},
      {"first switch wins", "enable_g722=1\nenable_g722=0\n", 1},
      {"switch inside a line", "  x enable_g722=1 y\n", 1},
      {"offer must start the line", " mime=G722\n", 0},
      {"nothing", "mime=PCMU\n", 0},
      {"empty", "", 0},
      {"no line end", "enable_g722=1", 1},
      // Lines are read 127 characters at a time: a switch across that boundary is not seen.
      {"switch across the line limit", std::string(120, 'a') + "enable_g722=1\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(kLinpCfgPath, c.content);
    EXPECT_EQ(CheckSipCoec(fake.dsp, at(kLinpCfgPath)), c.g722);
  }
  EXPECT_TRUE(fake.sleeps_us.empty());
}

TEST_F(BootFilesTest, CheckSipCoecWaitsASecondAtATimeForTheFile) {
  fake.on_sleep = [&](size_t n) {
    if (n == 2) write(kLinpCfgPath, "enable_g722=1\n");
  };
  EXPECT_EQ(CheckSipCoec(fake.dsp, at(kLinpCfgPath)), 1);
  EXPECT_THAT(fake.sleeps_us, ElementsAre(1'000'000u, 1'000'000u));
}

TEST_F(BootFilesTest, DownloadHandsTheImageToTheDriver) {
  // The length is given because the image has a zero byte inside, where a plain C string would
  // end. All 10 bytes must reach the driver.
  write(kFirmwareG722, std::string("\x01\x02\x00\xff image", 10));
  CapturedStdout out;
  EXPECT_EQ(download_dsp(fake.dsp, at(kFirmwareG722)), 0);
  EXPECT_EQ(out.text(), "filename = " + at(kFirmwareG722) + "\nsuccess\r\n");
  ASSERT_EQ(fake.driver.calls().size(), 1u);
  const auto& w = fake.driver.calls()[0];
  // The record is four words: the command code 0, a zero, the image's length and its address. The
  // bytes behind that address are checked through `attachment`.
  EXPECT_EQ(w.record.size(), 16u);
  EXPECT_EQ(w.u32(0), 0u);
  EXPECT_EQ(w.u32(4), 0u);
  EXPECT_EQ(w.u32(8), 10u);
  EXPECT_EQ(w.u32(12), w.attachment_address);
  EXPECT_EQ(std::string(w.attachment.begin(), w.attachment.end()), read(kFirmwareG722));
  EXPECT_EQ(fake.driver.open_count(), 0u);
}

TEST_F(BootFilesTest, DownloadAnswers) {
  // Answers 1, 0 and 65536 let the boot go on, though the last two print an error; the other
  // answers tried here are fatal.
  const struct {
    int answer;
    int result;
    const char* text;
  } cases[] = {
      {1, 0, "success\r\n"},
      {0, 0, "error - dsp not ready\r\n"},
      {65536, 0, "error - null boot\r\n"},
      {2, kDspFatal, "error - checksum error\r\n"},
      {3, kDspFatal, "error - unknown\r\n"},
      {-1, kDspFatal, "error - unknown\r\n"},
  };
  write(kFirmwareNoG722, "image");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeDsp f;
    f.driver.set_download_answer(c.answer);
    CapturedStdout out;
    EXPECT_EQ(download_dsp(f.dsp, at(kFirmwareNoG722)), c.result);
    EXPECT_TRUE(out.text().ends_with(c.text)) << out.text();
    EXPECT_EQ(f.driver.open_count(), 0u);
  }
}

TEST_F(BootFilesTest, DownloadLocalFailures) {
  write(kFirmwareNoG722, "");
  const int big = ::open(at(kFirmwareG722).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(big, 0);
  ASSERT_EQ(::ftruncate(big, kMaxFirmwareBytes + 1), 0);  // sparse: no real 64 MiB on disk
  ::close(big);
  const std::string missing = at(kFirmwareNoG722Preferred);
  // The first case has neither device nor image and must report the device, so the device is
  // opened first. An empty image returns kDspFatal with no message of its own, while a missing or
  // oversized one returns -1 with a system error.
  const struct {
    const char* name;
    std::string image;
    bool open_fails;
    int result;
    std::string text;  // after the file name line, when the device opened
  } cases[] = {
      {"device", missing, true, -1, std::string("can't open dsp device\r\n: ") + std::strerror(ENOENT) + "\n"},
      {"missing image", missing, false, -1,
       std::string("can't open firmware file\r\n: ") + std::strerror(ENOENT) + "\n"},
      {"empty image", at(kFirmwareNoG722), false, kDspFatal, ""},
      {"image too large", at(kFirmwareG722), false, -1,
       std::string("can't allocate file size \r\n: ") + std::strerror(ENOMEM) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDsp f;
    if (c.open_fails) f.driver.fail_opens(1);
    CapturedStdout out;
    EXPECT_EQ(download_dsp(f.dsp, c.image), c.result);
    const std::string prefix = c.open_fails ? "" : "filename = " + c.image + "\n";
    EXPECT_EQ(out.text(), prefix + c.text);
    EXPECT_EQ(f.driver.count(dsp::DOWNLOAD_DSP_CMD_E), 0u);
    EXPECT_EQ(f.driver.open_count(), 0u);
  }
}

TEST_F(BootFilesTest, SetupChoosesFirmwareAndWritesTheMarker) {
  const struct {
    const char* linp;
    bool preferred_present;
    const char* image;
    const char* marker;
  } cases[] = {
      {"enable_g722=0\n", true, "image-580", "dsp already boot with G723/G729"},
      {"enable_g722=0\n", false, "image-560", "dsp already boot with G723/G729"},
      {"enable_g722=1\n", true, "image-g722", "dsp already boot with G722"},
      {"mime=G722\n", false, "image-g722", "dsp already boot with G722"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.linp) + (c.preferred_present ? "preferred" : ""));
    // Clears what the case before left: an old preferred image would be chosen again, an old
    // marker would skip the download, and old calls would spoil the counts.
    fs::remove_all(root_ / "phone/bin");
    fs::create_directories(root_ / "phone/bin");
    fs::remove(at(kBootMarkerPath));
    fake.driver.forget_calls();
    install_firmware(c.preferred_present);
    write(kLinpCfgPath, c.linp);

    // The mode check below depends on the process mask, so it is fixed for this call and then put
    // back.
    const mode_t old_mask = ::umask(022);
    EXPECT_EQ(setup_dsp(fake.dsp, paths(), voice), 0);
    ::umask(old_mask);
    EXPECT_EQ(downloaded_image(), c.image);
    EXPECT_EQ(read(kBootMarkerPath), c.marker);
    struct stat st {};
    ASSERT_EQ(::lstat(at(kBootMarkerPath).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    std::vector<uint32_t> codes;
    for (const auto& call : fake.driver.calls()) codes.push_back(call.code);
    EXPECT_THAT(codes, ElementsAre(0u, 13u, 18u, 5u));
    EXPECT_EQ(fake.driver.open_count(), 0u);
  }
}

TEST_F(BootFilesTest, SetupWithTheMarkerPresentSkipsTheDownload) {
  write(kBootMarkerPath, "left by an earlier run");
  // No linp.cfg and no firmware: neither is looked at.
  CapturedStdout out;
  EXPECT_EQ(setup_dsp(fake.dsp, paths(), voice), 0);
  EXPECT_THAT(out.text(), HasSubstr("passed\r\n"));
  EXPECT_THAT(fake.sleeps_us, ElementsAre(30u));
  EXPECT_EQ(fake.driver.count(dsp::DOWNLOAD_DSP_CMD_E), 0u);
  EXPECT_EQ(fake.driver.count(dsp::SETUP_DEVICE_CMD_E), 1u);
  EXPECT_EQ(read(kBootMarkerPath), "left by an earlier run");
}

TEST_F(BootFilesTest, SetupWaitsForLinpThenBoots) {
  install_firmware();
  fake.on_sleep = [&](size_t n) {
    if (n == 2) write(kLinpCfgPath, "enable_g722=1\n");
  };
  EXPECT_EQ(setup_dsp(fake.dsp, paths(), voice), 0);
  // Two waits of a second for the file, then the 30 us sleep that the boot takes with or without a
  // download.
  EXPECT_THAT(fake.sleeps_us, ElementsAre(1'000'000u, 1'000'000u, 30u));
  EXPECT_EQ(downloaded_image(), "image-g722");
}

TEST_F(BootFilesTest, SetupResultFollowsTheDownloadAnswer) {
  // Exit status 0 and the marker go together: an answer that lets the boot go on is also recorded,
  // so the next start skips the download. Answers 0 and 65536 do this in spite of their error
  // text. The unknown 12345 is treated like the checksum error 2.
  const struct {
    int answer;
    int exit_status;
    bool marker;
  } cases[] = {{1, 0, true}, {0, 0, true}, {65536, 0, true}, {2, 1, false}, {12345, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fs::remove(at(kBootMarkerPath));
    install_firmware();
    write(kLinpCfgPath, "enable_g722=0\n");
    FakeDsp f;
    f.driver.set_download_answer(c.answer);
    EXPECT_EQ(setup_dsp(f.dsp, paths(), voice), c.exit_status);
    EXPECT_EQ(present(kBootMarkerPath), c.marker);
    // The boot goes on to the device setup only when the answer lets it.
    EXPECT_EQ(f.driver.count(dsp::SETUP_DEVICE_CMD_E), c.exit_status == 0 ? 1u : 0u);
  }
}

TEST_F(BootFilesTest, SetupEndsOnAnEmptyOrMissingImage) {
  write(kLinpCfgPath, "enable_g722=1\n");
  // `download_dsp` tells the two apart by its result, kDspFatal or -1, but both end the boot with
  // 1. Not even the defaults command is sent afterwards.
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty" : "missing");
    fs::remove(at(kFirmwareG722));
    if (empty) write(kFirmwareG722, "");
    FakeDsp f;
    EXPECT_EQ(setup_dsp(f.dsp, paths(), voice), 1);
    EXPECT_FALSE(present(kBootMarkerPath));
    EXPECT_TRUE(f.driver.calls().empty());
  }
}

TEST_F(BootFilesTest, FailedDeviceSetupEndsTheBootButLeavesTheMarker) {
  install_firmware();
  write(kLinpCfgPath, "enable_g722=0\n");
  fake.driver.fail_code(dsp::SETUP_DEVICE_CMD_E);
  EXPECT_EQ(setup_dsp(fake.dsp, paths(), voice), 1);
  // The marker is written after the download and before the device setup, so it survives this
  // failure. The next start then skips the download and goes to the setup again.
  EXPECT_EQ(read(kBootMarkerPath), "dsp already boot with G723/G729");
}

TEST_F(BootFilesTest, MarkerIsNeverWrittenThroughASymbolicLink) {
  write("/tmp/victim", "precious");
  fs::create_symlink(at("/tmp/victim"), at(kBootMarkerPath));
  CapturedStdout out;
  // The write must fail instead of following the link, and the file behind it must keep its
  // content. The message names the system path, not the one under the scratch root.
  EXPECT_EQ(write_boot_marker(at(kBootMarkerPath), kBootMarkerG722), -1);
  EXPECT_THAT(out.text(), HasSubstr("can't write /tmp/bootdsp.cfg"));
  EXPECT_EQ(read("/tmp/victim"), "precious");
}

TEST_F(BootFilesTest, DanglingMarkerLinkCountsAsBootedAndIsLeftAlone) {
  fs::create_symlink(at("/tmp/nowhere"), at(kBootMarkerPath));
  EXPECT_EQ(setup_dsp(fake.dsp, paths(), voice), 0);
  // The link has no target, but it exists, and that is enough to count as booted. Had the marker
  // been written through it, the target file would now exist.
  EXPECT_EQ(fake.driver.count(dsp::DOWNLOAD_DSP_CMD_E), 0u);
  EXPECT_FALSE(fs::exists(at("/tmp/nowhere")));
  EXPECT_TRUE(fs::is_symlink(at(kBootMarkerPath)));
}

TEST_F(BootFilesTest, SetupWritesTheToneTableFromTheVoiceSettings) {
  // With the marker in place the boot goes on without a download. The dial frequencies are swapped
  // against the sample, and `expected_device` sorts them, so the record must still match byte for
  // byte.
  write(kBootMarkerPath, "x");
  voice.dial_tone = {440, 350, 0, 0};
  fake.driver.fill_device_record(kFill);
  ASSERT_EQ(setup_dsp(fake.dsp, paths(), voice), 0);
  const auto& w = fake.driver.first_of(dsp::SETUP_DEVICE_CMD_E);
  EXPECT_TRUE(SameBytes(expected_device(voice), w.record));
}

}  // namespace
}  // namespace voiced
