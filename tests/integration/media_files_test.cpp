// Voice files, MP3 files and MP3 streams played into a call, and calls recorded to files, on the
// real daemon with the simulated DSP: what the handset receiver plays, what a real RTP peer gets,
// and what the recording files hold.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/payloads.h"
#include "media_files.h"
#include "platform/sim/g711.h"
#include "platform/sim/test_signals.h"
#include "platform/sim/wav_file.h"
#include "signal_analysis.h"
#include "sim_phone.h"
#include "udp_peer.h"

namespace voiced::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kHandset = 1, kHandsetIn = 7;
constexpr uint32_t kCall = 1;
constexpr size_t kFrame = 80;  // PCMU, 10 ms
constexpr int kWindow = 400;   // 50 ms analysis windows

std::vector<int16_t> sine(double freq_hz, double seconds, double amplitude, double phase = 0) {
  std::vector<int16_t> pcm(static_cast<size_t>(seconds * kSampleRate));
  for (size_t n = 0; n < pcm.size(); ++n)
    pcm[n] = static_cast<int16_t>(amplitude * std::sin(phase + 2 * M_PI * freq_hz * static_cast<double>(n) / kSampleRate));
  return pcm;
}

std::vector<uint8_t> mulaw(std::span<const int16_t> pcm) {
  std::vector<uint8_t> out(pcm.size());
  std::transform(pcm.begin(), pcm.end(), out.begin(), sim::linear_to_ulaw);
  return out;
}

void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, static_cast<uint16_t>(x));
  put16(v, static_cast<uint16_t>(x >> 16));
}

// A G.711 mu-law WAVE file as recorders write it: RIFF header with an 18-byte format chunk
// (46 bytes in all), then the codes.
std::vector<uint8_t> mulaw_wav(std::span<const uint8_t> codes) {
  std::vector<uint8_t> v;
  for (char c : std::string("RIFF")) v.push_back(static_cast<uint8_t>(c));
  put32(v, static_cast<uint32_t>(38 + codes.size()));
  for (char c : std::string("WAVEfmt ")) v.push_back(static_cast<uint8_t>(c));
  put32(v, 18);
  put16(v, 7);  // mu-law
  put16(v, 1);
  put32(v, 8000);
  put32(v, 8000);
  put16(v, 1);
  put16(v, 8);
  put16(v, 0);
  for (char c : std::string("data")) v.push_back(static_cast<uint8_t>(c));
  put32(v, static_cast<uint32_t>(codes.size()));
  EXPECT_EQ(v.size(), 46u);
  v.insert(v.end(), codes.begin(), codes.end());
  return v;
}

double share(std::span<const int16_t> window, double freq) {
  const double level = rms(window);
  return level > 0 ? goertzel_power(window, freq) / (level * level) : 0;
}

// Milliseconds of audio, in 50 ms windows, where `freq` dominates at a clearly audible level.
int tone_ms(std::span<const int16_t> pcm, double freq) {
  int windows = 0;
  for (size_t w = 0; w + kWindow <= pcm.size(); w += kWindow) {
    const auto win = pcm.subspan(w, kWindow);
    if (rms(win) > 300 && share(win, freq) > 0.6) ++windows;
  }
  return windows * kWindow * 1000 / kSampleRate;
}

std::vector<std::vector<uint8_t>> frames_of(std::span<const uint8_t> bytes) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at + kFrame <= bytes.size(); at += kFrame) out.emplace_back(bytes.begin() + at, bytes.begin() + at + kFrame);
  return out;
}

class MediaFiles : public SimPhoneTest {
 protected:
  void SetUp() override {
    SimPhoneTest::SetUp();
    for (const char* dir : {"voice", "media", "rec"}) ::mkdir((root / dir).c_str(), 0755);
    ASSERT_TRUE(ui->hello());
  }

  ::testing::AssertionResult play(uint32_t mode, int32_t times, const std::string& source, bool url = false) {
    client::PlayParams p;
    p.channel = kCall;
    p.mode = mode;
    p.times = times;
    p.report_end = 1;
    p.source = source;
    return url ? run(26, client::play_url_payload(p)) : run(10, client::play_payload(p));
  }

  // Command 17 towards the peer, PCMU, two frames a packet.
  ::testing::AssertionResult start_rtp(const UdpPeer& peer, uint16_t local_port) {
    client::RtpParams p;
    p.channel = kCall;
    p.local_port = local_port;
    p.remote_port = peer.rtp_port();
    p.payload_type = 0;
    p.remote_ip = "127.0.0.1";
    p.pack_num = 2;
    return run(17, client::rtp_payload(p));
  }

  std::string write_voice_file(const std::string& name, std::span<const uint8_t> codes) {
    const std::string path = root / name;
    EXPECT_TRUE(write_bytes(path, mulaw_wav(codes)));
    return path;
  }

  std::vector<int16_t> handset_after_stop() {
    EXPECT_TRUE(stop_daemon());
    return receiver("out-handset.wav").value_or(std::vector<int16_t>{});
  }

  // Events with this code that arrive within `ms`.
  int count_events(uint32_t code, int ms) {
    int n = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      auto e = ui->next_event(std::max(left, 1));
      if (e && e->code == code) ++n;
    }
    return n;
  }
};

// ---------------------------------------------------------------------------------------------
// Voice files

TEST_F(MediaFiles, LocalVoiceFilePlaysOnTheHandsetAndEndsWithOneEvent8) {
  ASSERT_TRUE(routed_call(kCall, kHandsetIn, kHandset));
  const auto tone = sine(500, 1.0, 8000);
  const std::string path = write_voice_file("voice/hello.wav", mulaw(tone));

  const auto sent = Clock::now();
  ASSERT_TRUE(play(client::kPlayLocal, 1, path));
  auto ended = ui->wait_event(8, 4000);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(ended) << daemon->output();
  EXPECT_EQ(ended->channel, kCall);
  EXPECT_GE(took, 900ms) << "reported once the second of audio has been queued";
  EXPECT_LE(took, 2000ms);
  EXPECT_EQ(count_events(8, 700), 0) << "event 8 is sent once";

  const auto heard = handset_after_stop();
  EXPECT_NEAR(tone_ms(heard, 500), 1000, 150) << "the file's second of 500 Hz on the handset";
  EXPECT_EQ(tone_ms(*receiver("out-speaker.wav"), 500), 0);
}

// The far end gets the file's frames byte for byte, inside the packets of the call, as many times
// as the play times say (2 and more are ten passes each); missing items are skipped.
struct NetPlayCase {
  const char* name;
  int32_t times;
  const char* list;  // %s is the file; "missing" names no file
  int copies;
  bool event;
};

constexpr NetPlayCase kNetPlays[] = {
    {"once", 1, "%s", 1, true},
    {"times 2 plays twenty passes", 2, "%s", 20, true},
    {"negative plays once", -3, "%s", 1, true},
    {"times 0 plays nothing and reports nothing", 0, "%s", 0, false},
    {"a missing item is skipped", 1, "(missing)(%s)(missing)", 1, true},
    {"a list of missing items ends", 1, "(missing)(missing)", 0, true},
};

TEST_F(MediaFiles, FilePlayedToTheNetworkArrivesAtTheFarEndAsManyTimesAsAsked) {
  ASSERT_TRUE(routed_call(kCall, kHandsetIn, kHandset));
  UdpPeer peer;
  ASSERT_TRUE(start_rtp(peer, free_port_pair()));
  // Five distinct, non-silent frames (the microphone is silent).
  const auto codes = mulaw(sine(700, 0.05, 9000, 0.3));
  const std::string file = write_voice_file("voice/short.wav", codes);
  const auto file_frames = frames_of(codes);

  for (const NetPlayCase& c : kNetPlays) {
    SCOPED_TRACE(c.name);
    std::string list = c.list;
    for (size_t at; (at = list.find("%s")) != std::string::npos;) list.replace(at, 2, file);
    for (size_t at; (at = list.find("missing")) != std::string::npos;) list.replace(at, 7, root / "voice/none.wav");
    peer.take_waiting();
    ASSERT_TRUE(play(client::kPlayToNetwork, c.times, list));
    const bool ended = ui->wait_event(8, c.copies > 5 ? 6000 : 2000).has_value();
    EXPECT_EQ(ended, c.event);
    std::this_thread::sleep_for(300ms);  // the last frames leave

    std::vector<std::vector<uint8_t>> got;
    for (const auto& d : peer.take_waiting()) {
      if (d.size() <= 12) continue;
      for (auto& f : frames_of(std::span<const uint8_t>(d).subspan(12))) {
        if (std::find(file_frames.begin(), file_frames.end(), f) != file_frames.end()) got.push_back(std::move(f));
      }
    }
    std::vector<std::vector<uint8_t>> want;
    for (int k = 0; k < c.copies; ++k) want.insert(want.end(), file_frames.begin(), file_frames.end());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the file's frames in order, whole passes only";
  }
}

TEST_F(MediaFiles, ALocalDigitStopsPlaybackAndItsEndIsReported) {
  ASSERT_TRUE(routed_call(kCall, kHandsetIn, kHandset));
  const std::string path = write_voice_file("voice/long.wav", mulaw(sine(500, 3.0, 8000)));
  ASSERT_TRUE(play(client::kPlayLocal, 1, path));
  std::this_thread::sleep_for(600ms);
  const size_t mark = trace_now().size();
  ASSERT_TRUE(run(12, client::tone_payload(kCall, 10, 0, 1, '5')));
  EXPECT_EQ(count_events(8, 3500), 1) << "the stopped playback reports its end, once";

  const auto heard = handset_after_stop();
  const int played = tone_ms(heard, 500);
  EXPECT_GE(played, 300);
  EXPECT_LE(played, 1000) << "the file stops with the digit, long before its 3 s";
  EXPECT_FALSE(trace.calls("SEND_EXTENDED_IBS_STRING_CMD_E", 0, mark).empty()) << "the digit is played";
}

// A key the far end sends is played on the handset; a file going to the far end is none of its
// business and plays to its end.
TEST_F(MediaFiles, AReceivedKeyLeavesAFilePlayedToTheFarEndAlone) {
  ASSERT_TRUE(routed_call(kCall, kHandsetIn, kHandset));
  UdpPeer peer;
  const uint16_t local = free_port_pair();
  ASSERT_TRUE(start_rtp(peer, local));
  const auto codes = mulaw(sine(700, 1.5, 9000, 0.3));
  const std::string file = write_voice_file("voice/to-far-end.wav", codes);
  const auto file_frames = frames_of(codes);
  peer.take_waiting();

  const auto asked = Clock::now();
  ASSERT_TRUE(play(client::kPlayToNetwork, 1, file));
  std::this_thread::sleep_for(400ms);
  const size_t mark = trace_now().size();
  for (int k = 1; k <= 3; ++k) {
    const uint16_t duration = static_cast<uint16_t>(160 * k);
    const uint8_t event[4] = {5, static_cast<uint8_t>(k == 3 ? 0x8A : 0x0A), static_cast<uint8_t>(duration >> 8),
                              static_cast<uint8_t>(duration)};
    peer.send_rtp(local, RtpHeaderFields{k == 1, 101, static_cast<uint16_t>(k), 4000, 0x77}, event);
  }
  const auto ended = ui->wait_event(8, 4000);
  ASSERT_TRUE(ended) << "the playback ends and says so\n" << daemon->output();
  EXPECT_GE(Clock::now() - asked, 1300ms) << "the whole file played";
  std::this_thread::sleep_for(300ms);
  size_t arrived = 0;
  for (const auto& d : peer.take_waiting()) {
    if (d.size() <= 12) continue;
    for (const auto& f : frames_of(std::span<const uint8_t>(d).subspan(12)))
      if (std::find(file_frames.begin(), file_frames.end(), f) != file_frames.end()) ++arrived;
  }
  EXPECT_EQ(arrived, file_frames.size()) << "every frame of the file reached the far end";
  EXPECT_TRUE(trace_now().wait_for([](const TraceEntry& e) { return e.name() == "SEND_EXTENDED_IBS_STRING_CMD_E"; },
                                   2000ms, mark))
      << "the key is heard on the handset";
}

// ---------------------------------------------------------------------------------------------
// MP3 files and streams

class Mp3Playback : public MediaFiles {
 protected:
  std::string tone_mp3(const std::string& name, double seconds) {
    ToneMp3 t;
    t.rate_hz = 44100;
    t.channels = 2;
    t.seconds = seconds;
    t.freq_hz = 1000;
    const std::string path = root / name;
    EXPECT_TRUE(make_tone_mp3(path, t)) << "sox and lame make the MP3";
    return path;
  }
};

TEST_F(Mp3Playback, Mp3FileAndMp3UrlPlayAudiblyOnTheHandset) {
  ASSERT_TRUE(routed_call(kCall, kHandsetIn, kHandset));
  const std::string file = tone_mp3("media/tone.mp3", 1.0);
  LocalHttpServer server(root / "media");
  ASSERT_TRUE(server.ok());

  ASSERT_TRUE(play(client::kPlayLocal, 1, file));
  ASSERT_TRUE(ui->wait_event(8, 5000)) << daemon->output();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(play(client::kPlayLocal, 1, server.url("tone.mp3"), true));
  ASSERT_TRUE(ui->wait_event(8, 8000)) << daemon->output();

  const auto heard = handset_after_stop();
  EXPECT_NEAR(tone_ms(heard, 1000), 2000, 300) << "a second of 1 kHz from the file, another from the URL";
  EXPECT_NE(daemon->output().find("Mp3_OpenUrl"), std::string::npos);
}

TEST_F(Mp3Playback, AUrlThatFailsEndsItsItem) {
  ASSERT_TRUE(routed_call(kCall, kHandsetIn, kHandset));
  LocalHttpServer server(root / "media");
  ASSERT_TRUE(server.ok());
  const std::string urls[] = {
      server.url("no-such.mp3"),                                         // 404
      "http://127.0.0.1:" + std::to_string(free_port_pair()) + "/x.mp3",  // nobody listens
      "file:///etc/passwd",                                              // refused
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const auto sent = Clock::now();
    ASSERT_TRUE(play(client::kPlayLocal, 1, url, true));
    ASSERT_TRUE(ui->wait_event(8, 5000)) << daemon->output();
    EXPECT_LT(Clock::now() - sent, 3s);
  }
  EXPECT_NE(daemon->output().find("only http, https and ftp urls are fetched"), std::string::npos);
}

// While the stream's server stalls in the middle of the document, before the decoder's cache is
// full, the call's packets keep leaving every 20 ms; after the stall limit (10 s) the item ends
// with what had arrived.
TEST_F(Mp3Playback, AStallingStreamDoesNotDelayACallsPackets) {
  ASSERT_TRUE(routed_call(kCall, kHandsetIn, kHandset));
  UdpPeer peer;
  ASSERT_TRUE(start_rtp(peer, free_port_pair()));
  tone_mp3("media/long.mp3", 20.0);  // 320 kB at 128 kbit/s
  LocalHttpServer server(root / "media", 50000);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(play(client::kPlayLocal, 1, server.url("long.mp3"), true));
  ASSERT_TRUE(server.wait_sent(10s)) << "the server sent its first part and stalls";

  peer.take_waiting();
  std::vector<Clock::time_point> arrivals;
  const auto until = Clock::now() + 3s;
  while (Clock::now() < until) {
    if (peer.receive(200)) arrivals.push_back(Clock::now());
  }
  ASSERT_GT(arrivals.size(), 100u);
  std::vector<double> gaps;
  for (size_t i = 1; i < arrivals.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  std::vector<double> sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  const auto within = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g >= 15 && g <= 25; });
  std::cout << "[ spacing  ] median " << median << " ms, " << within << " of " << gaps.size()
            << " within 20 +- 5 ms, longest " << sorted.back() << " ms\n";
  // A blocked loop shows as gaps of hundreds of milliseconds, a pass slowed by a waiting read as
  // a median well above 20 ms. How many gaps stay within 5 ms of 20 is printed, not checked: on
  // a loaded machine the scheduler alone moves a third of them (and the receiving thread's own
  // wake-ups) past that, up to about 36 ms.
  EXPECT_NEAR(median, 20, 5);
  EXPECT_LT(sorted.back(), 60) << "never held by the stalled stream";
  EXPECT_TRUE(server.running());
  EXPECT_TRUE(ui->wait_event(8, 15000)) << "the stalled stream ends\n" << daemon->output();
  EXPECT_NE(daemon->output().find("stream stalled"), std::string::npos);
}

// Children of `parent` whose command name is `name`, from the process table.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    // /proc/PID/stat: "pid (comm) state ppid ..."; comm may hold blanks, so split at the last ')'.
    const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A radio stream that delivers bytes but never a decodable frame (random bytes at 128 kbit/s; a
// stream in another format does the same) plays nothing and ends after the stall limit (10 s
// once its first cache is full), with event 8 and without a line for every try.
TEST_F(Mp3Playback, AUrlThatNeverDecodesEndsItsItem) {
  ASSERT_TRUE(routed_call(kCall, kHandsetIn, kHandset));
  LocalHttpServer server(EndlessNoise{16000});
  ASSERT_TRUE(server.ok());

  const auto sent = Clock::now();
  ASSERT_TRUE(play(client::kPlayLocal, 1, server.url("radio.aac"), true));
  const auto ended = ui->wait_event(8, 45000);
  const double took = std::chrono::duration<double>(Clock::now() - sent).count();
  ASSERT_TRUE(ended) << "the item never ends\n" << daemon->output().substr(0, 4000);
  EXPECT_EQ(ended->channel, kCall);
  EXPECT_TRUE(wait_until([&] { return children_named(daemon->pid(), "wget").empty(); }, 5s))
      << "the stream's wget is gone with its item";
  const size_t lines = daemon->count_output("header decode") + daemon->count_output("frame decode") +
                       daemon->count_output("Cache again");
  std::cout << "[ noise    ] ended after " << took << " s with " << lines << " decoder lines\n";
  EXPECT_LE(static_cast<double>(lines), took + 5) << "at most about a line a second";
}

// Every way a playback stops before its end also ends the stream's wget child, not only the
// release of the channel; the channel itself stays.
struct UrlStopCase {
  const char* name;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> commands;
};

TEST_F(Mp3Playback, StoppingAUrlStreamEndsItsFetcher) {
  constexpr uint32_t kOther = 2;
  ASSERT_TRUE(routed_call(kCall, kHandsetIn, kHandset));
  tone_mp3("media/long.mp3", 20.0);
  LocalHttpServer server(root / "media", 50000);  // holds every stream open after its first part
  ASSERT_TRUE(server.ok());
  const UrlStopCase cases[] = {
      {"stop (command 8)", {{8, client::channel_payload(kCall)}}},
      {"a local key", {{12, client::tone_payload(kCall, 10, 0, 1, '5')}}},
      {"a codec change", {{11, client::codec_payload(kCall, 8)}}},
      {"another call routed onto the DSP channel",
       {{3, client::channel_payload(kOther)}, {4, client::route_payload(kOther, kHandsetIn, kHandset)}}},
  };
  for (const UrlStopCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(play(client::kPlayLocal, 1, server.url("long.mp3"), true));
    ASSERT_TRUE(wait_until([&] { return !children_named(daemon->pid(), "wget").empty(); }, 10s))
        << "the stream is fetched by a wget child";
    for (const auto& [cmd, payload] : c.commands) ASSERT_TRUE(run(cmd, payload));
    EXPECT_TRUE(wait_until([&] { return children_named(daemon->pid(), "wget").empty(); }, 5s))
        << "wget still runs after the playback stopped";
    // Back to one routed call with nothing playing for the next case.
    ASSERT_TRUE(run(9, client::channel_payload(kOther)));
    ASSERT_TRUE(routed_call(kCall, kHandsetIn, kHandset));
  }
}

// ---------------------------------------------------------------------------------------------
// Recording

class Recording : public MediaFiles {
 protected:
  ::testing::AssertionResult record(uint8_t source, int32_t seconds, const std::string& path) {
    return run(19, client::record_payload(kCall, source, seconds, path));
  }
};

// The far end's frames, byte for byte, and nothing of them on the handset.
TEST_F(Recording, ReceivedAudioIsRecordedAsTheFramesSentAndEndsWithEvent7) {
  ASSERT_TRUE(routed_call(kCall, kHandsetIn, kHandset));
  UdpPeer peer;
  const uint16_t local = free_port_pair();
  ASSERT_TRUE(start_rtp(peer, local));
  const auto codes = mulaw(sine(700, 6.0, 9000));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    RtpHeaderFields h;
    h.payload_type = 0;
    h.ssrc = 0x1234;
    auto next = Clock::now();
    for (size_t at = 0; at + 160 <= codes.size() && !stop; at += 160) {
      peer.send_rtp(local, h, std::span<const uint8_t>(codes).subspan(at, 160));
      ++h.seq;
      h.ts += 160;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(500ms);
  const std::string path = root / "rec/far.raw";
  ASSERT_TRUE(record(client::kRecordFromNetwork, 1, path));
  auto ended = ui->wait_event(7, 3000);
  stop = true;
  sender.join();
  ASSERT_TRUE(ended) << daemon->output();
  EXPECT_EQ(ended->channel, kCall);

  const auto rec = read_bytes(path);
  ASSERT_EQ(rec.size() % kFrame, 0u);
  EXPECT_NEAR(static_cast<double>(rec.size()), 8000, 1600) << "one second of frames";
  ASSERT_GE(rec.size(), kFrame);
  const auto at = std::search(codes.begin(), codes.end(), rec.begin(), rec.end());
  EXPECT_NE(at, codes.end()) << "the recording is a run of the frames sent, unchanged";
  std::vector<int16_t> decoded(rec.size());
  std::transform(rec.begin(), rec.end(), decoded.begin(), sim::ulaw_to_linear);
  EXPECT_GT(share(decoded, 700), 0.95);
}

// The handset microphone says noise: unlike speech, no stretch of it resembles another, so a
// recording has one alignment with it. Long enough that the recording never spans the point where
// the simulator loops the file (a loaded machine starts the call late).
class RecordingFromMicrophone : public Recording {
 protected:
  void prepare_root() override {
    mic.resize(10 * kSampleRate);
    std::mt19937 rnd(11);
    std::uniform_int_distribution<int> level(-3000, 3000);
    for (auto& s : mic) s = static_cast<int16_t>(level(rnd));
    ASSERT_TRUE(sim::write_wav_8k(root / "sim/mic-handset.wav", mic));
  }
  std::vector<int16_t> mic;
};

TEST_F(RecordingFromMicrophone, CapturedAudioIsRecordedAndASecondRecordingReplacesTheFirst) {
  ASSERT_TRUE(routed_call(kCall, kHandsetIn, kHandset));
  UdpPeer peer;
  ASSERT_TRUE(start_rtp(peer, free_port_pair()));
  const std::string first = root / "rec/first.raw", second = root / "rec/second.raw";

  const auto started = Clock::now();
  ASSERT_TRUE(record(client::kRecordFromMic, 3, first));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(record(client::kRecordFromMic, 1, second));
  std::this_thread::sleep_for(300ms);
  const size_t packets_while_recording = peer.take_waiting().size();
  auto ended = ui->wait_event(7, 3000);
  ASSERT_TRUE(ended) << daemon->output();
  EXPECT_GE(Clock::now() - started, 1200ms) << "the second recording's second";
  EXPECT_EQ(count_events(7, 2500), 0) << "the replaced recording sends no event";
  EXPECT_LE(packets_while_recording, 2u) << "the recorded microphone does not reach the far end";

  const auto a = read_bytes(first), b = read_bytes(second);
  EXPECT_NEAR(static_cast<double>(a.size()), 2400, 1200) << "the first stopped when replaced";
  EXPECT_NEAR(static_cast<double>(b.size()), 8000, 1600);
  ASSERT_EQ(b.size() % kFrame, 0u);
  ASSERT_EQ(a.size() % kFrame, 0u);
  ASSERT_GE(a.size(), kFrame);
  // mic[lag + n] is recording[n]: the lag is where in the microphone's file a recording begins.
  const auto align = [&](const std::vector<uint8_t>& codes) {
    std::vector<int16_t> decoded(codes.size());
    std::transform(codes.begin(), codes.end(), decoded.begin(), sim::ulaw_to_linear);
    return cross_correlation(decoded, mic, static_cast<int>(mic.size()));
  };
  const Alignment one = align(a), two = align(b);
  EXPECT_GT(one.value, 0.98) << "the first recording is the microphone's audio";
  EXPECT_GT(two.value, 0.98) << "the second recording is the microphone's audio";
  EXPECT_EQ(two.lag, one.lag + static_cast<int>(a.size())) << "the second begins where the first stopped";
}

// A recording file has no header: frames of two coders in it could not be told apart. A codec
// change ends the recording there, reported as any end is.
TEST_F(Recording, ACodecChangeEndsTheRecordingWithEvent7) {
  ASSERT_TRUE(routed_call(kCall, kHandsetIn, kHandset));
  UdpPeer peer;
  ASSERT_TRUE(start_rtp(peer, free_port_pair()));
  const std::string path = root / "rec/mic.raw";
  ASSERT_TRUE(record(client::kRecordFromMic, 5, path));
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(run(11, client::codec_payload(kCall, 18)));
  const auto ended = ui->wait_event(7, 1500);
  ASSERT_TRUE(ended) << "the recording ends with the coder\n" << daemon->output();
  EXPECT_EQ(ended->channel, kCall);
  const size_t size = read_bytes(path).size();
  EXPECT_GE(size, 3 * kFrame);
  EXPECT_EQ(size % kFrame, 0u) << "PCMU frames only";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read_bytes(path).size(), size) << "nothing of the new coder is added";
  EXPECT_EQ(count_events(7, 500), 0);
}

// Freeing the channel ends its recording as its timer would: the file is closed with what was
// recorded, and event 7 reports the end, once.
TEST_F(Recording, FreeingTheChannelEndsTheRecordingWithEvent7) {
  ASSERT_TRUE(routed_call(kCall, kHandsetIn, kHandset));
  UdpPeer peer;
  ASSERT_TRUE(start_rtp(peer, free_port_pair()));
  const std::string path = root / "rec/freed.raw";
  ASSERT_TRUE(record(client::kRecordFromMic, 30, path));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(run(9, client::channel_payload(kCall)));
  const auto ended = ui->wait_event(7, 3000);
  ASSERT_TRUE(ended) << daemon->output();
  EXPECT_EQ(ended->channel, kCall);
  EXPECT_EQ(count_events(7, 1000), 0) << "event 7 is sent once";

  const auto rec = read_bytes(path);
  EXPECT_EQ(rec.size() % kFrame, 0u);
  EXPECT_GE(rec.size(), 2 * kFrame) << "the frames recorded before the release are in the file";
}

TEST_F(Recording, AFileThatCannotBeCreatedLeavesTheAudioOnItsWayAndStillEndsWithEvent7) {
  ASSERT_TRUE(routed_call(kCall, kHandsetIn, kHandset));
  UdpPeer peer;
  ASSERT_TRUE(start_rtp(peer, free_port_pair()));
  ASSERT_TRUE(record(client::kRecordFromMic, 1, root / "no-such-dir/x.raw"));
  peer.take_waiting();
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(peer.take_waiting().size(), 15u) << "the microphone still reaches the far end";
  ASSERT_TRUE(ui->wait_event(7, 3000)) << daemon->output();
  EXPECT_NE(daemon->output().find("DSP_Rec_File : cannot create"), std::string::npos);
}

}  // namespace
}  // namespace voiced::test
