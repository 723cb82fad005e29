// MP3 files and streams made with sox and lame, decoded to 8 kHz mu-law: the tone keeps its
// frequency, level and length; broken input ends or is skipped cleanly; URL streams come through
// wget from a local server, and only what may be fetched is fetched.
#include <gtest/gtest.h>
#include <mad.h>
#include <spandsp.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "captured_stdout.h"
#include "daemon_process.h"
#include "media/mp3_decoder.h"
#include "media_files.h"
#include "signal_analysis.h"

namespace voiced {
namespace {

using namespace std::chrono_literals;
using test::ToneMp3;

struct Decoded {
  std::vector<uint8_t> mulaw;
  int last = 0;      // the result that ended decoding
  int not_ready = 0; // calls that found nothing yet
};

// Pulls 80-byte pieces until the decoder reports the end; waits between "not ready" answers.
Decoded decode_all(Mp3Handle* h, std::chrono::milliseconds patience = 20s) {
  Decoded d;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  uint8_t piece[80];
  for (;;) {
    const int r = Mp3_Decode(h, piece, sizeof piece);
    if (r == kMp3NotReady) {
      ++d.not_ready;
      if (std::chrono::steady_clock::now() > deadline) {
        d.last = r;
        return d;
      }
      std::this_thread::sleep_for(2ms);
      continue;
    }
    if (r <= 0) {
      d.last = r;
      return d;
    }
    EXPECT_EQ(r, 80);
    d.mulaw.insert(d.mulaw.end(), piece, piece + 80);
  }
}

std::vector<int16_t> linear(const std::vector<uint8_t>& mulaw) {
  std::vector<int16_t> out;
  for (uint8_t c : mulaw) out.push_back(ulaw_to_linear(c));
  return out;
}

// The tone over one second from 0.25 s: its level against the source's, and how much of the
// power lies at the source frequency (a 1 % rate error moves 1 kHz by 10 cycles per second,
// which the one-second Goertzel window no longer sees as the same tone).
void expect_tone(const std::vector<uint8_t>& mulaw, const ToneMp3& tone, const std::string& what) {
  const auto pcm = linear(mulaw);
  ASSERT_GE(pcm.size(), 10000u) << what;
  const std::span<const int16_t> window(pcm.data() + 2000, 8000);
  const double level = test::rms(window);
  const double expected = tone.amplitude * 32768 / std::sqrt(2.0);
  EXPECT_NEAR(20 * std::log10(level / expected), 0.0, 1.0) << what << ": level within 1 dB";
  EXPECT_GE(test::goertzel_power(window, tone.freq_hz) / (level * level), 0.9) << what << ": tone at its frequency";
}

class Mp3DecodeTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string make(const std::string& name, const ToneMp3& tone) {
    const std::string path = dir_ / name;
    EXPECT_TRUE(test::make_tone_mp3(path, tone)) << "sox and lame (scripts/install-deps.sh) make " << name;
    return path;
  }
  Decoded decode_file(const std::string& path) {
    MulawFeedback fb;
    Mp3Ptr h = Mp3_OpenFile(path.c_str(), fb);
    EXPECT_TRUE(h) << path;
    return decode_all(h.get());
  }
  test::TempRoot dir_{"voiced-mp3"};
};

TEST_F(Mp3DecodeTest, SourceRatesBecome8kMulawWithTheirToneAndLength) {
  const struct {
    ToneMp3 tone;
    const char* name;
  } cases[] = {
      {{.rate_hz = 44100, .channels = 2, .bitrate_kbps = 128}, "44k1-stereo.mp3"},
      {{.rate_hz = 48000, .channels = 1, .bitrate_kbps = 128}, "48k.mp3"},
      {{.rate_hz = 8000, .channels = 1, .bitrate_kbps = 32}, "8k.mp3"},
      {{.rate_hz = 11025, .channels = 1, .bitrate_kbps = 32}, "11k025.mp3"},
      {{.rate_hz = 22050, .channels = 2, .bitrate_kbps = 64, .freq_hz = 440, .amplitude = 0.25}, "22k05-stereo.mp3"},
  };
  for (const auto& c : cases) {
    const Decoded d = decode_file(make(c.name, c.tone));
    EXPECT_EQ(d.last, kMp3End) << c.name;
    expect_tone(d.mulaw, c.tone, c.name);
    // All of the file is decoded, its end included; the encoder adds up to two frames of delay
    // and padding.
    const double seconds = d.mulaw.size() / 8000.0;
    EXPECT_GE(seconds, c.tone.seconds - 0.03) << c.name;
    EXPECT_LE(seconds, c.tone.seconds + 0.25) << c.name;
  }
}

TEST_F(Mp3DecodeTest, PiecesOfAnySizeJoinToTheSameAudio) {
  const std::string path = make("tone.mp3", {.rate_hz = 44100, .channels = 2});
  const Decoded by80 = decode_file(path);
  for (uint32_t piece : {1u, 79u, 240u, 1000u, kMp3MaxPiece}) {
    MulawFeedback fb;
    Mp3Ptr h = Mp3_OpenFile(path.c_str(), fb);
    ASSERT_TRUE(h);
    std::vector<uint8_t> joined, buf(piece);
    int r;
    while ((r = Mp3_Decode(h.get(), buf.data(), piece)) > 0) joined.insert(joined.end(), buf.begin(), buf.end());
    EXPECT_EQ(r, kMp3End) << piece;
    const size_t common = std::min(joined.size(), by80.mulaw.size());
    EXPECT_GT(common, by80.mulaw.size() - piece - 80) << piece;
    EXPECT_TRUE(std::equal(joined.begin(), joined.begin() + common, by80.mulaw.begin())) << piece;
  }
  MulawFeedback fb;
  Mp3Ptr h = Mp3_OpenFile(path.c_str(), fb);
  std::vector<uint8_t> big(kMp3MaxPiece + 1);
  EXPECT_EQ(Mp3_Decode(h.get(), big.data(), kMp3MaxPiece + 1), kMp3Fail) << "a piece the buffer cannot hold";
}

// Offsets of the MPEG frames of a file, found by libmad itself.
std::vector<size_t> frame_offsets(std::vector<uint8_t> bytes) {
  bytes.resize(bytes.size() + MAD_BUFFER_GUARD, 0);
  mad_stream stream;
  mad_header header;
  mad_stream_init(&stream);
  mad_header_init(&header);
  mad_stream_buffer(&stream, bytes.data(), bytes.size());
  std::vector<size_t> offsets;
  while (true) {
    if (mad_header_decode(&header, &stream) == 0) {
      offsets.push_back(static_cast<size_t>(stream.this_frame - bytes.data()));
    } else if (!MAD_RECOVERABLE(stream.error)) {
      break;
    }
  }
  mad_header_finish(&header);
  mad_stream_finish(&stream);
  return offsets;
}

TEST_F(Mp3DecodeTest, TruncatedFileEndsCleanlyAfterItsWholeFrames) {
  const std::string path = make("full.mp3", {.rate_hz = 44100, .channels = 2});
  const Decoded full = decode_file(path);
  auto bytes = test::read_bytes(path);
  const auto frames = frame_offsets(bytes);
  ASSERT_GT(frames.size(), 60u);
  // Cut in the middle of frame 40.
  bytes.resize(frames[40] + (frames[41] - frames[40]) / 2);
  ASSERT_TRUE(test::write_bytes(dir_ / "cut.mp3", bytes));

  test::CapturedStdout out;
  const Decoded cut = decode_file(dir_ / "cut.mp3");
  EXPECT_LE(cut.last, 0);
  EXPECT_NE(cut.last, kMp3NotReady);
  // Frames 0..39 decode (frame 0 is the encoder's silent info frame): 39 frames of 1152
  // samples, less one for the bit reservoir the last whole frame may share with the cut one.
  EXPECT_GE(cut.mulaw.size(), 38 * 1152 / 5.5125 - 80);
  EXPECT_LE(cut.mulaw.size(), 40 * 1152 / 5.5125);
  EXPECT_TRUE(std::equal(cut.mulaw.begin(), cut.mulaw.end(), full.mulaw.begin())) << "the same audio up to the cut";
}

TEST_F(Mp3DecodeTest, LostFrameIsSkippedWithItsMessage) {
  const std::string path = make("tone.mp3", {.rate_hz = 44100, .channels = 1});
  const Decoded full = decode_file(path);
  auto bytes = test::read_bytes(path);
  const auto frames = frame_offsets(bytes);
  ASSERT_GT(frames.size(), 40u);
  bytes[frames[20]] = 0x00;  // no sync word where frame 20 begins
  ASSERT_TRUE(test::write_bytes(dir_ / "nosync.mp3", bytes));

  test::CapturedStdout out;
  const Decoded d = decode_file(dir_ / "nosync.mp3");
  EXPECT_NE(out.text().find("header decode : lost synchronization\n"), std::string::npos) << out.text();
  EXPECT_EQ(d.last, kMp3End);
  // One frame (and at most one more that drew on its bit reservoir) is missing; the rest plays.
  EXPECT_GE(d.mulaw.size(), full.mulaw.size() - 2 * 210 - 80);
  EXPECT_LT(d.mulaw.size(), full.mulaw.size());
  expect_tone(d.mulaw, {.rate_hz = 44100}, "after the lost frame");
}

TEST_F(Mp3DecodeTest, BadFrameDataIsReportedAndStillYieldsOutput) {
  const std::string path = make("tone.mp3", {.rate_hz = 44100, .channels = 1});
  const Decoded full = decode_file(path);
  auto bytes = test::read_bytes(path);
  const auto frames = frame_offsets(bytes);
  ASSERT_GT(frames.size(), 10u);
  // main_data_begin, the first nine bits after the (unprotected) header, pointing 511 bytes
  // back: more than the bit reservoir holds after the first frame.
  bytes[frames[1] + 4] = 0xFF;
  bytes[frames[1] + 5] |= 0x80;
  ASSERT_TRUE(test::write_bytes(dir_ / "baddata.mp3", bytes));

  test::CapturedStdout out;
  const Decoded d = decode_file(dir_ / "baddata.mp3");
  EXPECT_NE(out.text().find("frame decode : bad main_data_begin pointer\n"), std::string::npos) << out.text();
  EXPECT_EQ(d.last, kMp3End);
  EXPECT_EQ(d.mulaw.size(), full.mulaw.size()) << "the damaged frame still gives its samples";
}

TEST_F(Mp3DecodeTest, FilesThatCannotBeOpened) {
  MulawFeedback fb;
  test::CapturedStdout out;
  EXPECT_FALSE(Mp3_OpenFile(nullptr, fb));
  EXPECT_FALSE(Mp3_OpenFile((dir_ / "missing.mp3").c_str(), fb));
  EXPECT_EQ(out.text(), "Mp3_OpenFile\nMp3_OpenFile\n");
  EXPECT_EQ(Mp3_Decode(nullptr, nullptr, 80), kMp3End);

  // Not MP3 at all: ends without audio.
  test::write_file(dir_ / "text.mp3", std::string(50000, 'x'));
  const Decoded d = decode_file(dir_ / "text.mp3");
  EXPECT_LE(d.last, 0);
  EXPECT_NE(d.last, kMp3NotReady);
  EXPECT_TRUE(d.mulaw.empty());
}

TEST_F(Mp3DecodeTest, CloseForgetsTheHandle) {
  const std::string path = make("tone.mp3", {.rate_hz = 8000, .bitrate_kbps = 32});
  MulawFeedback fb;
  Mp3Ptr h = Mp3_OpenFile(path.c_str(), fb);
  uint8_t piece[80];
  ASSERT_EQ(Mp3_Decode(h.get(), piece, 80), 80);
  test::CapturedStdout out;
  Mp3_Close(h);
  Mp3_Close(h);
  EXPECT_FALSE(h);
  EXPECT_EQ(out.text(), "Mp3_Close\nMp3_Close\n");
}

class Mp3UrlTest : public Mp3DecodeTest {};

TEST_F(Mp3UrlTest, StreamFromLocalServerDecodesLikeTheFile) {
  // 12 s at 128 kbit/s: more than the 128 KiB cache, so the cache fills, the input moves to the
  // front of the buffer, and the stream's end comes after the cache was full.
  const ToneMp3 tone{.rate_hz = 44100, .channels = 2, .seconds = 12};
  make("long.mp3", tone);
  make("short.mp3", {.rate_hz = 11025, .bitrate_kbps = 32});
  test::LocalHttpServer server(dir_.path());
  ASSERT_TRUE(server.ok());

  for (const char* name : {"long.mp3", "short.mp3"}) {
    const Decoded file = decode_file(dir_ / name);
    MulawFeedback fb;
    Mp3Ptr h = Mp3_OpenUrl(server.url(name).c_str(), fb);
    ASSERT_TRUE(h) << name;
    const Decoded url = decode_all(h.get());
    EXPECT_EQ(url.last, kMp3End) << name;
    EXPECT_EQ(url.mulaw, file.mulaw) << name;
  }
}

TEST_F(Mp3UrlTest, MissingDocumentEndsTheItem) {
  test::LocalHttpServer server(dir_.path());
  ASSERT_TRUE(server.ok());
  MulawFeedback fb;
  Mp3Ptr h = Mp3_OpenUrl(server.url("nothing-here.mp3").c_str(), fb);
  ASSERT_TRUE(h);
  const Decoded d = decode_all(h.get());
  EXPECT_TRUE(d.mulaw.empty());
  EXPECT_LE(d.last, 0);
  EXPECT_NE(d.last, kMp3NotReady) << "a failed fetch ends, it does not wait forever";
}

TEST_F(Mp3UrlTest, OnlyHttpHttpsAndFtpAreFetched) {
  const std::string planted = dir_ / "planted";
  const std::string refused[] = {
      "file:///etc/passwd", "-o" + planted, "--output-document=" + planted, "gopher://127.0.0.1/x", "http://",
      "httpx://127.0.0.1/", "", " http://127.0.0.1/"};
  MulawFeedback fb;
  for (const auto& url : refused) {
    test::CapturedStdout out;
    EXPECT_FALSE(Mp3_OpenUrl(url.c_str(), fb)) << url;
    EXPECT_EQ(out.text(), "Mp3_OpenUrl\nMp3_OpenUrl : only http, https and ftp urls are fetched\n") << url;
  }
  EXPECT_FALSE(Mp3_OpenUrl(nullptr, fb));
  EXPECT_FALSE(test::file_exists(planted));
}

TEST_F(Mp3UrlTest, UrlIsOneArgumentNeverAShellLineOrOption) {
  test::LocalHttpServer server(dir_.path());
  ASSERT_TRUE(server.ok());
  const std::string planted = dir_ / "planted";
  MulawFeedback fb;
  for (const std::string& url : {server.url("x;touch " + planted), server.url("x -O " + planted),
                                 server.url("x$(touch " + planted + ")"), std::string("HTTP://127.0.0.1:1/")}) {
    Mp3Ptr h = Mp3_OpenUrl(url.c_str(), fb);
    ASSERT_TRUE(h) << url;
    const Decoded d = decode_all(h.get());
    EXPECT_TRUE(d.mulaw.empty()) << url;
    EXPECT_NE(d.last, kMp3NotReady) << url;
  }
  EXPECT_FALSE(test::file_exists(planted));
}

TEST_F(Mp3UrlTest, FetcherThatCannotStartIsReported) {
  MulawFeedback fb;
  test::CapturedStdout out;
  EXPECT_FALSE(Mp3_OpenUrl("http://127.0.0.1/x.mp3", fb, {.program = "/nonexistent/wget"}));
  EXPECT_NE(out.text().find("Mp3_OpenUrl : cannot start /nonexistent/wget : No such file or directory\n"),
            std::string::npos)
      << out.text();
}

// A clock the test moves: the stall limit is measured on it, not on the wall.
struct ManualClock {
  std::chrono::steady_clock::time_point t{};
  auto fn() {
    return [this] { return t; };
  }
};

TEST_F(Mp3UrlTest, StalledStreamPlaysWhatArrivedThenEnds) {
  const std::string path = make("tone.mp3", {.rate_hz = 44100, .channels = 1, .seconds = 6});
  const size_t sent = 40000;  // well inside the 128 KiB cache, so only the stall can start playback
  test::LocalHttpServer server(dir_.path(), sent);
  ASSERT_TRUE(server.ok());
  ManualClock clock;
  MulawFeedback fb;
  Mp3Ptr h = Mp3_OpenUrl(server.url("tone.mp3").c_str(), fb, {.stall_limit = 10s, .now = clock.fn()});
  ASSERT_TRUE(h);
  ASSERT_TRUE(server.wait_sent(10s));
  uint8_t piece[80];
  // While data is arriving the clock stands still; nothing is played before the cache is full.
  const auto settle = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < settle) {
    ASSERT_EQ(Mp3_Decode(h.get(), piece, 80), kMp3NotReady);
    std::this_thread::sleep_for(5ms);
  }
  clock.t += 9s;
  EXPECT_EQ(Mp3_Decode(h.get(), piece, 80), kMp3NotReady) << "below the limit the stream is still waited for";

  test::CapturedStdout out;
  clock.t += 1s;
  const Decoded d = decode_all(h.get(), 5s);
  EXPECT_NE(out.text().find("Mp3_Decode : stream stalled, ending it\n"), std::string::npos) << out.text();
  EXPECT_EQ(d.not_ready, 0);
  EXPECT_EQ(d.last, kMp3End);
  // What arrived is played: 40000 bytes of 417-byte frames, one of them the silent info frame.
  const double frames = sent / 417.96 - 2;
  EXPECT_GE(d.mulaw.size(), (frames - 1) * 1152 / 5.5125 - 80);

  const Decoded whole = decode_file(path);
  EXPECT_TRUE(std::equal(d.mulaw.begin(), d.mulaw.end(), whole.mulaw.begin()));
  EXPECT_TRUE(server.running()) << "the server still holds the connection: the stall ended the item";
}

TEST_F(Mp3UrlTest, ClosingDuringAStallDoesNotWait) {
  make("tone.mp3", {.rate_hz = 44100, .channels = 1, .seconds = 6});
  test::LocalHttpServer server(dir_.path(), 1000);
  ASSERT_TRUE(server.ok());
  MulawFeedback fb;
  Mp3Ptr h = Mp3_OpenUrl(server.url("tone.mp3").c_str(), fb);
  ASSERT_TRUE(h);
  ASSERT_TRUE(server.wait_sent(10s));
  uint8_t piece[80];
  EXPECT_EQ(Mp3_Decode(h.get(), piece, 80), kMp3NotReady);
  const auto start = std::chrono::steady_clock::now();
  Mp3_Close(h);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the fetcher is ended, not waited for";
}

}  // namespace
}  // namespace voiced
