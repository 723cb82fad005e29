// WAV files of the simulated microphones and receivers: reading (8 and 16 kHz, refusals of
// broken files) and the writer whose file must be valid at every moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/wav_file.h"
#include "signal_analysis.h"

namespace voiced::sim {
namespace {

class WavFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "voiced-wav-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write_bytes(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
    return path(name);
  }
  static std::vector<uint8_t> read_bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string dir_;
};

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_tag(std::vector<uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The parts of a WAV file a test may want to get wrong on purpose.
struct WavLayout {
  uint16_t format = 1;
  uint16_t channels = 1;
  uint32_t rate = 8000;
  uint16_t bits = 16;
  std::vector<int16_t> samples;
  bool extra_chunk = false;            // an odd-sized LIST chunk before fmt
  bool data_first = false;             // data chunk before fmt
  std::optional<uint32_t> data_size;   // declared size instead of the real one
};

std::vector<uint8_t> make_wav(const WavLayout& s) {
  std::vector<uint8_t> fmt, data, b;
  put16(fmt, s.format);
  put16(fmt, s.channels);
  put32(fmt, s.rate);
  put32(fmt, s.rate * s.channels * s.bits / 8);
  put16(fmt, static_cast<uint16_t>(s.channels * s.bits / 8));
  put16(fmt, s.bits);
  for (int16_t v : s.samples) put16(data, static_cast<uint16_t>(v));

  put_tag(b, "RIFF");
  put32(b, 0);  // patched below
  put_tag(b, "WAVE");
  auto chunk = [&](const char* tag, const std::vector<uint8_t>& body, uint32_t size) {
    put_tag(b, tag);
    put32(b, size);
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() % 2) b.push_back(0);
  };
  if (s.extra_chunk) chunk("LIST", {'a', 'b', 'c'}, 3);
  if (s.data_first) chunk("data", data, static_cast<uint32_t>(data.size()));
  chunk("fmt ", fmt, static_cast<uint32_t>(fmt.size()));
  if (!s.data_first) chunk("data", data, s.data_size.value_or(static_cast<uint32_t>(data.size())));
  const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
  std::memcpy(b.data() + 4, &riff, 4);
  return b;
}

std::vector<int16_t> sine(double freq, int rate, size_t count, double amplitude) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate)));
  }
  return out;
}

TEST_F(WavFile, WriteThenReadGivesTheSameSamples) {
  const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 1234, -4321, 7};
  ASSERT_TRUE(write_wav_8k(path("a.wav"), samples));
  std::string error;
  const auto back = read_wav_8k(path("a.wav"), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, samples);

  // A canonical 44-byte header: 8 kHz mono 16-bit PCM, sizes matching the file.
  const std::vector<uint8_t> bytes = read_bytes(path("a.wav"));
  ASSERT_EQ(bytes.size(), 44 + 2 * samples.size());
  EXPECT_EQ(get32(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(get32(bytes, 24), 8000u);
  EXPECT_EQ(get32(bytes, 40), 2 * samples.size());
}

TEST_F(WavFile, AcceptsTheVariantsWritersProduce) {
  WavLayout plain;
  plain.samples = {10, -20, 30, -40, 50};
  auto with = [&](auto change) {
    WavLayout s = plain;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    WavLayout layout;
  } cases[] = {
      {"plain", plain},
      {"padded extra chunk first", with([](WavLayout& s) { s.extra_chunk = true; })},
      {"extensible format", with([](WavLayout& s) { s.format = 0xFFFE; })},
      {"streaming size", with([](WavLayout& s) { s.data_size = 0xFFFFFFFFu; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = make_wav(c.layout);
    if (c.layout.format == 0xFFFE) {
      // Grow fmt to the 40-byte extensible form: cbSize, valid bits, channel mask, sub-format GUID.
      const size_t fmt_at = 12;
      ASSERT_EQ(std::memcmp(bytes.data() + fmt_at, "fmt ", 4), 0);
      std::vector<uint8_t> ext;
      put16(ext, 22);
      put16(ext, 16);
      put32(ext, 4);
      put16(ext, 1);  // PCM sub-format
      ext.insert(ext.end(), 14, 0);
      bytes.insert(bytes.begin() + fmt_at + 8 + 16, ext.begin(), ext.end());
      bytes[fmt_at + 4] = 40;
    }
    std::string error;
    const auto back = read_wav_8k(write_bytes("v.wav", bytes), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, c.layout.samples);
  }
}

TEST_F(WavFile, SixteenKilohertzIsDecimatedKeepingFrequencyLevelAndTiming) {
  const size_t count = 16000;  // one second
  WavLayout layout;
  layout.rate = 16000;
  layout.samples = sine(1000, 16000, count, 10000);
  std::string error;
  const auto back = read_wav_8k(write_bytes("16k.wav", make_wav(layout)), &error);
  ASSERT_TRUE(back) << error;
  ASSERT_EQ(back->size(), count / 2);

  // Away from the edges the output is the same 1 kHz sine at 8 kHz, sample for sample in time.
  const std::vector<int16_t> expected = sine(1000, 8000, count / 2, 10000);
  double worst = 0;
  for (size_t k = 100; k + 100 < back->size(); ++k) worst = std::max(worst, std::abs((*back)[k] - expected[k]) * 1.0);
  EXPECT_LT(worst, 50.0);
  const std::span<const int16_t> middle(back->data() + 400, 7200);
  EXPECT_NEAR(test::goertzel_power(middle, 1000), 10000.0 * 10000 / 2, 10000.0 * 10000 / 2 * 0.02);

  // What the 8 kHz rate cannot carry is removed rather than folded down (5 kHz would alias to 3 kHz).
  layout.samples = sine(5000, 16000, count, 10000);
  const auto high = read_wav_8k(write_bytes("16k-high.wav", make_wav(layout)), &error);
  ASSERT_TRUE(high) << error;
  EXPECT_LT(test::rms(std::span<const int16_t>(high->data() + 400, 7200)), 10000 * 0.01);
}

TEST_F(WavFile, RefusesBrokenAndUnsupportedFiles) {
  WavLayout good;
  good.samples = {1, 2, 3, 4};
  const std::vector<uint8_t> valid = make_wav(good);
  auto with = [&](auto change) {
    WavLayout s = good;
    change(s);
    return make_wav(s);
  };
  auto truncated = [&](size_t n) { return std::vector<uint8_t>(valid.begin(), valid.begin() + n); };
  std::vector<uint8_t> huge_chunk = valid;
  huge_chunk[16] = huge_chunk[17] = huge_chunk[18] = huge_chunk[19] = 0xF0;  // fmt size far past the end

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"garbage", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!'}},
      {"RIFF only", truncated(4)},
      {"cut inside fmt", truncated(30)},
      {"cut before data", truncated(36)},
      {"cut inside data", truncated(valid.size() - 3)},
      {"chunk size past the end", huge_chunk},
      {"stereo", with([](WavLayout& s) { s.channels = 2; })},
      {"8-bit", with([](WavLayout& s) { s.bits = 8; })},
      {"44.1 kHz", with([](WavLayout& s) { s.rate = 44100; })},
      {"float samples", with([](WavLayout& s) { s.format = 3; })},
      {"data before fmt", with([](WavLayout& s) { s.data_first = true; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(read_wav_8k(write_bytes("bad.wav", c.bytes), &error));
    EXPECT_FALSE(error.empty());
  }
  std::string error;
  EXPECT_FALSE(read_wav_8k(path("missing.wav"), &error));
  EXPECT_NE(error.find("missing.wav"), std::string::npos);
  EXPECT_FALSE(read_wav_8k(dir_, &error)) << "a directory";
}

// What a reader sees at any moment: the header's two sizes against the file's length.
struct Snapshot {
  uint32_t riff_size, data_size;
  size_t file_size;
  std::vector<int16_t> samples;
};

Snapshot look(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Snapshot s{bytes.size() >= 44 ? get32(bytes, 4) : 0, bytes.size() >= 44 ? get32(bytes, 40) : 0, bytes.size(), {}};
  if (auto samples = read_wav_8k(file)) s.samples = *samples;
  return s;
}

TEST_F(WavFile, WriterKeepsTheFileValidAtEveryFlushAndAtTheEnd) {
  const std::string file = path("out.wav");
  {
    WavWriter writer;
    EXPECT_FALSE(writer.is_open());
    ASSERT_TRUE(writer.open(file));
    EXPECT_TRUE(writer.is_open());

    Snapshot s = look(file);
    EXPECT_EQ(s.file_size, 44u);
    EXPECT_EQ(s.riff_size, 36u);
    EXPECT_EQ(s.data_size, 0u);

    const std::vector<int16_t> first = {5, -5, 300, -300};
    writer.append(first);
    writer.append_silence(3);
    EXPECT_EQ(writer.samples(), 7u);
    writer.flush();
    s = look(file);
    EXPECT_EQ(s.data_size, 14u);
    EXPECT_EQ(s.riff_size, 36u + 14u);
    EXPECT_EQ(s.file_size, 44u + 14u);
    EXPECT_EQ(s.samples, (std::vector<int16_t>{5, -5, 300, -300, 0, 0, 0}));

    // Buffered audio is not in the file yet, and the file is still valid without it.
    writer.append(std::vector<int16_t>{9, 9});
    EXPECT_EQ(writer.samples(), 9u);
    EXPECT_EQ(look(file).samples.size(), 7u);

    // A long stretch reaches the file even without a flush.
    writer.append_silence(8000);
    s = look(file);
    EXPECT_EQ(s.samples.size(), 8009u);
    EXPECT_EQ(s.data_size, 2u * 8009u);
  }
  // Destruction flushes whatever was left.
  const Snapshot s = look(file);
  EXPECT_EQ(s.samples.size(), 8009u);
  EXPECT_EQ(s.riff_size + 8, s.file_size);
}

// A receiver left unused for minutes gets all that silence at once when it is used again (the
// simulator soaks showed 2-3 MB per receiver kept for good): it goes to the file a second at a
// time, so the buffer never holds more than about two seconds.
TEST_F(WavFile, MinutesOfSilenceAreWrittenWithoutBufferingThemAll) {
  const std::string file = path("gap.wav");
  WavWriter writer;
  ASSERT_TRUE(writer.open(file));
  writer.append(std::vector<int16_t>{1, 2, 3});
  const size_t ten_minutes = 10 * 60 * 8000;
  writer.append_silence(ten_minutes);
  writer.append(std::vector<int16_t>{4});
  EXPECT_LE(writer.buffer_capacity(), 4u * 8000u) << "a few seconds at most, not ten minutes";
  writer.flush();
  const Snapshot s = look(file);
  ASSERT_EQ(s.samples.size(), 3u + ten_minutes + 1u);
  EXPECT_EQ(s.samples[2], 3);
  EXPECT_EQ(s.samples[3 + ten_minutes], 4);
  EXPECT_EQ(std::count(s.samples.begin(), s.samples.end(), 0), static_cast<std::ptrdiff_t>(ten_minutes));
}

TEST_F(WavFile, WriterReopenTruncatesAndAnUnwritablePathIsRefused) {
  const std::string file = path("again.wav");
  WavWriter writer;
  ASSERT_TRUE(writer.open(file));
  writer.append(std::vector<int16_t>(100, 7));
  writer.flush();
  ASSERT_TRUE(writer.open(file));
  EXPECT_EQ(writer.samples(), 0u);
  EXPECT_TRUE(look(file).samples.empty());

  WavWriter nowhere;
  EXPECT_FALSE(nowhere.open(path("no/such/dir/x.wav")));
  EXPECT_FALSE(nowhere.is_open());
  nowhere.append(std::vector<int16_t>(10, 1));  // ignored, no crash
  nowhere.flush();
  EXPECT_EQ(nowhere.samples(), 0u);
  EXPECT_FALSE(write_wav_8k(path("no/such/dir/y.wav"), std::vector<int16_t>(4, 0)));
}

}  // namespace
}  // namespace voiced::sim
