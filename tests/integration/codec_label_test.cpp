// What a call's far end gets around a local prompt (which runs the DSP on PCMU), a codec change and
// a file played to the far end, on the real daemon with the simulated DSP and a real RTP peer:
// every voice packet carries the payload type of the coder that made its frames, and the call's
// coder is back on the DSP when the prompt ends, however it ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client/payloads.h"
#include "media_files.h"
#include "platform/sim/g711.h"
#include "rtp/rtp_packet.h"
#include "sim_phone.h"
#include "udp_peer.h"

namespace voiced::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kCall = 1;
constexpr int32_t kHandset = 1, kHandsetIn = 7;
constexpr uint8_t kEventPt = 101;

// Whether a voice payload is whole frames of the coder payload type `pt` names. A G.723.1 frame
// says its own length in the low two bits of its first byte: 24, 20 or 4 bytes.
bool fits_coder(int pt, std::span<const uint8_t> payload) {
  if (payload.empty()) return false;
  switch (pt) {
    case 0:
    case 8:
    case 9: return payload.size() % 80 == 0;
    case 18: return payload.size() % 10 == 0;
    case 4: {
      constexpr size_t kLength[] = {24, 20, 4, 0};
      for (size_t at = 0; at < payload.size();) {
        const size_t length = kLength[payload[at] & 3];
        if (length == 0 || at + length > payload.size()) return false;
        at += length;
      }
      return true;
    }
    default: return false;
  }
}

// Bytes of one frame of the coder payload type `pt` names (G.723.1 left out: its frames vary).
size_t frame_bytes(int pt) { return pt == 18 ? 10 : 80; }

int coder_of(uint32_t pt) {
  switch (pt) {
    case 8: return 3;
    case 18: return 27;
    default: return 4;
  }
}

struct Voice {
  RtpHeaderFields header;
  std::vector<uint8_t> payload;
};

// Voice packets (telephone events left out) among the datagrams, in arrival order.
std::vector<Voice> voice_of(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<Voice> out;
  for (const auto& d : datagrams) {
    const auto p = parse_rtp_packet(d);
    if (!p || p->header.payload_type == kEventPt) continue;
    out.push_back({p->header, std::vector<uint8_t>(p->payload.begin(), p->payload.end())});
  }
  return out;
}

// The longest stretch of RTP time between two voice packets in sequence, and whether the packet
// after it is marked.
struct Gap {
  uint32_t ts = 0;
  bool marked_after = false;
};
Gap longest_gap(const std::vector<Voice>& voice) {
  Gap g;
  for (size_t i = 1; i < voice.size(); ++i) {
    if (static_cast<uint16_t>(voice[i].header.seq - voice[i - 1].header.seq) != 1) continue;
    const uint32_t step = voice[i].header.ts - voice[i - 1].header.ts;
    if (step > g.ts) g = {step, voice[i].header.marker};
  }
  return g;
}

// A G.711 mu-law voice file: the 46 header bytes playback skips, then `seconds` of a tone.
std::vector<uint8_t> mulaw_prompt(double seconds) {
  std::vector<uint8_t> v(46, 0);
  for (int n = 0; n < static_cast<int>(seconds * 8000); ++n)
    v.push_back(sim::linear_to_ulaw(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 500 * n / 8000.0))));
  return v;
}

// One telephone event (key 5), as the far end sends it: three packets, the last with the end flag.
void send_key(const UdpPeer& peer, uint16_t port, uint32_t ts) {
  for (int k = 1; k <= 3; ++k) {
    const uint8_t flags = k == 3 ? 0x80 | 10 : 10;
    const uint16_t duration = static_cast<uint16_t>(160 * k);
    const uint8_t event[4] = {5, flags, static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)};
    peer.send_rtp(port, RtpHeaderFields{k == 1, kEventPt, static_cast<uint16_t>(900 + k), ts, 0xCAFE}, event);
  }
}

class CallAudio : public SimPhoneTest {
 protected:
  void SetUp() override {
    SimPhoneTest::SetUp();
    ASSERT_TRUE(ui->hello());
    ::mkdir((root / "voice").c_str(), 0755);
  }

  ::testing::AssertionResult create(uint32_t codec) {
    if (auto r = run(3, client::channel_payload(kCall)); !r) return r;
    return run(11, client::codec_payload(kCall, static_cast<int32_t>(codec)));
  }
  ::testing::AssertionResult route() { return run(4, client::route_payload(kCall, kHandsetIn, kHandset)); }
  ::testing::AssertionResult start_rtp(const UdpPeer& peer, uint16_t local_port, uint32_t codec) {
    client::RtpParams p;
    p.channel = kCall;
    p.local_port = local_port;
    p.remote_port = peer.rtp_port();
    p.payload_type = codec;
    p.remote_ip = "127.0.0.1";
    p.pack_num = 2;
    return run(17, client::rtp_payload(p));
  }
  ::testing::AssertionResult play(uint32_t mode, const std::string& path) {
    client::PlayParams p;
    p.channel = kCall;
    p.mode = mode;
    p.times = 1;
    p.report_end = 1;
    p.source = path;
    return run(10, client::play_payload(p));
  }
  std::string write_prompt(double seconds) {
    const std::string path = root / "voice/prompt.wav";
    EXPECT_TRUE(write_bytes(path, mulaw_prompt(seconds)));
    return path;
  }

  // The coder DSP channel 0 was last opened or updated with; -1 when it never was.
  int64_t dsp_coder() {
    const auto set = trace_now().find([](const TraceEntry& e) {
      return e.ch() == 0 && e.num("result").value_or(-1) == 0 && e.num("coder").has_value() &&
             (e.name() == "ACTIVE_REGULAR_CHANNEL_CMD_E" || e.name() == "UPDATE_REGULAR_CHANNEL_CMD_E");
    });
    return set.empty() ? -1 : *set.back().num("coder");
  }

  // Every voice packet fits the coder its payload type names, names the call's codec and holds
  // the two frames a packet the calls here are set up with.
  static void expect_labels(const std::vector<Voice>& voice, uint32_t codec) {
    size_t wrong = 0;
    for (const Voice& v : voice) {
      const int pt = v.header.payload_type;
      if (pt == static_cast<int>(codec) && fits_coder(pt, v.payload) && v.payload.size() == 2 * frame_bytes(pt))
        continue;
      if (wrong++ < 3) {
        ADD_FAILURE() << "voice packet seq " << v.header.seq << ": PT " << int(v.header.payload_type) << " with "
                      << v.payload.size() << " bytes";
      }
    }
    EXPECT_EQ(wrong, 0u) << "of " << voice.size() << " voice packets";
  }
};

// ---------------------------------------------------------------------------------------------
// A local prompt on a call whose codec is not PCMU, ended every ordinary way.

enum class PromptEnd { Played, LocalKey, ReceivedKey, RequestedUnrouted };

struct PromptCase {
  const char* name;
  uint32_t codec;
  PromptEnd end;
};
void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class LocalPrompt : public CallAudio, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(LocalPrompt, FarEndGetsOnlyTheCallsCoderAndTheCoderComesBack) {
  const PromptCase& c = GetParam();
  const bool unrouted = c.end == PromptEnd::RequestedUnrouted;
  ASSERT_TRUE(create(c.codec));
  if (!unrouted) {
    ASSERT_TRUE(route());
  }
  UdpPeer peer;
  const uint16_t local = free_port_pair();
  ASSERT_TRUE(start_rtp(peer, local, c.codec));
  std::this_thread::sleep_for(300ms);

  const std::string prompt = write_prompt(c.end == PromptEnd::Played ? 1.2 : 3.0);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(play(client::kPlayLocal, prompt));
  std::optional<client::Event> ended;
  switch (c.end) {
    case PromptEnd::Played: ended = ui->wait_event(8, 5000); break;
    case PromptEnd::LocalKey:
      std::this_thread::sleep_for(700ms);
      ASSERT_TRUE(run(12, client::tone_payload(kCall, 10, 0, 1, '5')));
      ended = ui->wait_event(8, 2000);
      break;
    case PromptEnd::ReceivedKey:
      std::this_thread::sleep_for(700ms);
      send_key(peer, local, 123456);
      ended = ui->wait_event(8, 2000);
      break;
    case PromptEnd::RequestedUnrouted:
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(route());
      break;
  }
  const auto played = std::chrono::steady_clock::now() - asked;
  if (!unrouted) {
    EXPECT_TRUE(ended) << "the end of the prompt is reported";
    if (ended) {
      EXPECT_EQ(ended->channel, kCall);
    }
  }
  auto voice = voice_of(peer.take_waiting());
  std::this_thread::sleep_for(1000ms);  // the call's own audio again
  const auto after = voice_of(peer.take_waiting());
  voice.insert(voice.end(), after.begin(), after.end());

  expect_labels(voice, c.codec);
  EXPECT_EQ(dsp_coder(), coder_of(c.codec)) << "the call's coder is back on the DSP\n" << trace.dump();
  EXPECT_GE(after.size(), 20u) << "the call's voice flows again, a packet every 20 ms";
  if (!unrouted) {
    // The prompt is heard locally only: the far end hears silence for it, in real time.
    const Gap gap = longest_gap(voice);
    const auto at_least = std::chrono::duration_cast<std::chrono::milliseconds>(played).count() / 2;
    EXPECT_GE(gap.ts / 8, static_cast<uint32_t>(std::min<int64_t>(at_least, 500))) << "ms of silence";
    EXPECT_TRUE(gap.marked_after) << "the voice after the silence starts a talkspurt";
  }
}

constexpr PromptCase kPromptCases[] = {
    {"G729_Played", 18, PromptEnd::Played},
    {"G729_LocalKey", 18, PromptEnd::LocalKey},
    {"G729_ReceivedKey", 18, PromptEnd::ReceivedKey},
    {"G729_RequestedUnrouted", 18, PromptEnd::RequestedUnrouted},
    {"PCMA_Played", 8, PromptEnd::Played},
    {"PCMA_LocalKey", 8, PromptEnd::LocalKey},
    {"PCMA_ReceivedKey", 8, PromptEnd::ReceivedKey},
    {"PCMA_RequestedUnrouted", 8, PromptEnd::RequestedUnrouted},
};

INSTANTIATE_TEST_SUITE_P(Calls, LocalPrompt, ::testing::ValuesIn(kPromptCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The re-INVITE pair: a codec change (command 11) and command 17 on the same local port, whose
// payload type a re-target ignores. In either order, what leaves is labelled with its coder.

struct ReinviteCase {
  const char* name;
  bool codec_first;
};
void PrintTo(const ReinviteCase& c, std::ostream* os) { *os << c.name; }

class Reinvite : public CallAudio, public ::testing::WithParamInterface<ReinviteCase> {};

TEST_P(Reinvite, VoiceAfterTheChangeIsLabelledWithTheNewCoder) {
  ASSERT_TRUE(create(0));
  ASSERT_TRUE(route());
  UdpPeer peer;
  const uint16_t local = free_port_pair();
  ASSERT_TRUE(start_rtp(peer, local, 0));
  std::this_thread::sleep_for(400ms);
  if (GetParam().codec_first) {
    ASSERT_TRUE(run(11, client::codec_payload(kCall, 18)));
    ASSERT_TRUE(start_rtp(peer, local, 18));
  } else {
    ASSERT_TRUE(start_rtp(peer, local, 18));
    ASSERT_TRUE(run(11, client::codec_payload(kCall, 18)));
  }
  std::this_thread::sleep_for(1500ms);
  const auto voice = voice_of(peer.take_waiting());
  ASSERT_GT(voice.size(), 60u);
  size_t g729 = 0, mislabelled = 0;
  for (const Voice& v : voice) {
    const int pt = v.header.payload_type;
    if (!fits_coder(pt, v.payload) || v.payload.size() != 2 * frame_bytes(pt)) ++mislabelled;
    if (v.header.payload_type == 18) ++g729;
  }
  EXPECT_EQ(mislabelled, 0u) << "of " << voice.size();
  EXPECT_GE(g729, 50u) << "the call goes on in G.729";
  EXPECT_EQ(voice.back().header.payload_type, 18);
  EXPECT_EQ(dsp_coder(), 27);
}

constexpr ReinviteCase kReinviteCases[] = {{"CodecThenRtp", true}, {"RtpThenCodec", false}};

INSTANTIATE_TEST_SUITE_P(Orders, Reinvite, ::testing::ValuesIn(kReinviteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A codec change the DSP refuses (G.722 is not in the provisioned image) ends a local prompt as any
// codec change does, and leaves the call on the coder it had before the prompt, as it would
// without one.
TEST_F(CallAudio, ACodecChangeTheDspRefusesDuringALocalPromptLeavesTheCallsCoder) {
  ASSERT_TRUE(create(18));
  ASSERT_TRUE(route());
  UdpPeer peer;
  ASSERT_TRUE(start_rtp(peer, free_port_pair(), 18));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(play(client::kPlayLocal, write_prompt(3.0)));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(run(11, client::codec_payload(kCall, 9)));
  ASSERT_TRUE(daemon->wait_for_output("DspCodecChange : channel 1 keeps payload type", 5000ms)) << daemon->output();
  std::this_thread::sleep_for(300ms);
  peer.take_waiting();
  std::this_thread::sleep_for(1000ms);
  const auto after = voice_of(peer.take_waiting());
  EXPECT_EQ(dsp_coder(), 27) << "G.729 is back on the DSP\n" << trace.dump();
  EXPECT_GE(after.size(), 20u) << "the call's voice flows again";
  expect_labels(after, 18);
}

// An MP3 is decoded to PCMU. Played to the far end of a call of another codec its frames are not
// that codec's: none may go out under the call's payload type (a 1 kHz tone in mu-law repeats
// every 8 bytes, which coded speech does not).
TEST_F(CallAudio, AnMp3PlayedToTheFarEndOfANonPcmuCallIsNeverSentUnderItsPayloadType) {
  for (const uint32_t codec : {18u, 8u}) {
    SCOPED_TRACE(codec);
    ASSERT_TRUE(create(codec));
    ASSERT_TRUE(route());
    UdpPeer peer;
    ASSERT_TRUE(start_rtp(peer, free_port_pair(), codec));
    ToneMp3 tone;
    tone.seconds = 0.5;  // read in frames of the call's coder: up to 4 s on a G.729 call
    const std::string path = root / "voice/tone.mp3";
    ASSERT_TRUE(make_tone_mp3(path, tone)) << "sox and lame make the MP3";
    std::this_thread::sleep_for(300ms);
    peer.take_waiting();
    ASSERT_TRUE(play(client::kPlayToNetwork, path));
    ASSERT_TRUE(ui->wait_event(8, 15000)) << daemon->output();
    size_t mulaw_tone = 0, voice = 0;
    for (const Voice& v : voice_of(peer.take_waiting())) {
      ++voice;
      size_t same = 0;
      for (size_t i = 0; i + 8 < v.payload.size(); ++i) same += v.payload[i] == v.payload[i + 8];
      if (v.header.payload_type == codec && v.payload.size() > 8 && same == v.payload.size() - 8) ++mulaw_tone;
    }
    EXPECT_EQ(mulaw_tone, 0u) << "of " << voice << " voice packets carry the MP3's mu-law";
    ASSERT_TRUE(run(9, client::channel_payload(kCall)));
  }
}

// ---------------------------------------------------------------------------------------------
// Command 17 with a payload type that is not the call's codec, before any command 11: nothing of
// the DSP's coder may go out under it, and the silence is explained on the daemon's output. The
// codec change that follows makes the call audible.

TEST_F(CallAudio, ASessionOfAnotherPayloadTypeThanTheCallsCoderSaysWhyItIsSilent) {
  ASSERT_TRUE(run(3, client::channel_payload(kCall)));  // the call's coder: PCMU, the default
  ASSERT_TRUE(route());
  UdpPeer peer;
  ASSERT_TRUE(start_rtp(peer, free_port_pair(), 18));
  const std::string line = "channel 1: voice of payload type 0 not sent: the session sends payload type 18";
  EXPECT_TRUE(daemon->wait_for_output(line, 5000ms)) << daemon->output();
  EXPECT_TRUE(voice_of(peer.take_waiting()).empty()) << "PCMU frames are never sent as G.729";

  ASSERT_TRUE(run(11, client::codec_payload(kCall, 18)));
  std::this_thread::sleep_for(1000ms);
  const auto voice = voice_of(peer.take_waiting());
  EXPECT_GE(voice.size(), 20u) << "the call's voice flows once its coder is the session's";
  expect_labels(voice, 18);
  EXPECT_EQ(daemon->count_output(line), 1u) << "said once for the stretch";
}

// ---------------------------------------------------------------------------------------------
// A file played to the far end takes the microphone's place: the far end gets the file's frames
// and nothing between them, at the pace of real time.

TEST_F(CallAudio, AFilePlayedToTheFarEndReplacesTheMicrophoneInRealTime) {
  ASSERT_TRUE(create(0));
  ASSERT_TRUE(route());
  UdpPeer peer;
  ASSERT_TRUE(start_rtp(peer, free_port_pair(), 0));
  std::this_thread::sleep_for(300ms);
  peer.take_waiting();
  constexpr double kSeconds = 1.5;
  // Every byte 0x2A..0x2D, a code the silent microphone (0xFF) never gives.
  std::vector<uint8_t> file(46, 0);
  for (int n = 0; n < static_cast<int>(kSeconds * 8000); ++n) file.push_back(static_cast<uint8_t>(0x2A + n % 4));
  const std::string path = root / "voice/to-far-end.wav";
  ASSERT_TRUE(write_bytes(path, file));
  ASSERT_TRUE(play(client::kPlayToNetwork, path));
  ASSERT_TRUE(ui->wait_event(8, 6000)) << daemon->output();
  std::this_thread::sleep_for(300ms);

  // Frames (as RTP time) from the packet with the first file frame to the one with the last.
  std::vector<std::pair<uint32_t, bool>> frames;  // timestamp of the frame's end, from the file
  for (const auto& d : peer.take_waiting()) {
    const auto p = parse_rtp_packet(d);
    if (!p || p->header.payload_type != 0) continue;
    const size_t n = p->payload.size() / 80;
    for (size_t f = 0; f < n; ++f) {
      const uint8_t b = p->payload[f * 80];
      frames.emplace_back(p->header.ts - static_cast<uint32_t>(80 * (n - 1 - f)), b >= 0x2A && b <= 0x2D);
    }
  }
  size_t first = frames.size(), last = 0, from_file = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].second) continue;
    first = std::min(first, i);
    last = i;
    ++from_file;
  }
  ASSERT_LT(first, frames.size()) << "the file reached the far end";
  EXPECT_EQ(from_file, static_cast<size_t>(kSeconds * 100)) << "every frame of the file";
  EXPECT_EQ(last - first + 1, from_file) << "no microphone frame between the file's";
  const uint32_t span_ts = frames[last].first - frames[first].first + 80;
  EXPECT_EQ(span_ts, static_cast<uint32_t>(kSeconds * 8000)) << "the file's time on the wire is its own length";
}

}  // namespace
}  // namespace voiced::test
