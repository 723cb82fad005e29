// Calls over RTP between real daemons on loopback, each on its own root with the simulated DSP:
// audio both ways for every codec, a third-party peer (ffmpeg) in both directions, the stream as
// a packet analyser sees it, re-targeting and re-binding with command 17, and hostile datagrams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/payloads.h"
#include "client/voice_client.h"
#include "daemon_process.h"
#include "dsp_trace.h"
#include "platform/sim/g711.h"
#include "platform/sim/test_signals.h"
#include "platform/sim/wav_file.h"
#include "platform/unique_fd.h"
#include "rtp/rtp_packet.h"
#include "signal_analysis.h"
#include "udp_peer.h"
#include "call_phone.h"

namespace voiced::test {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Audio both ways between two phones, per codec.

struct CodecCase {
  const char* name;
  uint32_t payload;
  // Lowest acceptable correlation of what was said with what the far end heard, with a margin
  // below what was measured over 3 s of speech-like audio (both directions):
  //   PCMU 0.9999, PCMA 0.9999, G.722 0.99998, G.729 0.82-0.84, G.723.1 0.989-0.994,
  // and mouth-to-ear delays of 54-76, 62-68, 64-76, 73-77 and 111-124 ms (two runs).
  double min_correlation;
};

class TwoPhoneCall : public ::testing::TestWithParam<CodecCase> {};

TEST_P(TwoPhoneCall, EachMicrophoneIsHeardOnTheOtherHandset) {
  const CodecCase& c = GetParam();
  Phone a(101), b(202);
  // The SIP agent enables G.722 when it is offered; the daemon then boots the image that has it.
  const std::vector<std::string> provision_args =
      c.payload == kPayloadG722 ? std::vector<std::string>{"--g722"} : std::vector<std::string>{};
  ASSERT_TRUE(a.start(provision_args));
  ASSERT_TRUE(b.start(provision_args));
  // The G.723.1 codec and its libraries are loaded only when a channel first uses it.
  EXPECT_FALSE(maps_file(a.daemon().pid(), "libavcodec"));
  const auto [port_a, port_b] = two_port_pairs();
  ASSERT_TRUE(a.routed_call(c.payload));
  ASSERT_TRUE(b.routed_call(c.payload));
  ASSERT_TRUE(a.start_rtp(port_a, port_b, c.payload));
  ASSERT_TRUE(b.start_rtp(port_b, port_a, c.payload));
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(maps_file(a.daemon().pid(), "libvoiced_g7231"), c.payload == 4);
  EXPECT_EQ(maps_file(a.daemon().pid(), "libavcodec"), c.payload == 4);
  ASSERT_TRUE(a.stop());
  ASSERT_TRUE(b.stop());

  struct Direction {
    const char* what;
    Phone& talker;
    Phone& listener;
  };
  for (Direction d : {Direction{"a to b", a, b}, Direction{"b to a", b, a}}) {
    SCOPED_TRACE(d.what);
    const auto heard = d.listener.out_handset();
    ASSERT_TRUE(heard);
    const HeardHalves halves =
        compare_end_halves(d.talker.mic(), d.talker.trace().start_ns(), *heard, d.listener.trace().start_ns());
    const Heard& h = halves.better();
    std::cout << "[ call     ] " << c.name << " " << d.what << ": correlation " << halves.earlier.correlation << " / "
              << halves.later.correlation << ", mouth-to-ear delay " << halves.earlier.delay_ms << " / "
              << halves.later.delay_ms << " ms\n";
    ::testing::Test::RecordProperty(std::string(c.name) + " " + d.what + " delay_ms",
                                    std::to_string(static_cast<int>(std::lround(h.delay_ms))));
    EXPECT_GE(h.correlation, c.min_correlation);
    EXPECT_GT(h.delay_ms, 0) << "heard before it was said";
    EXPECT_LT(h.delay_ms, 500) << "far more than the jitter buffer and the DSP frames add up to";
  }
  // The DSP understood everything the daemon handed it.
  for (Phone* p : {&a, &b}) {
    const auto refused = p->trace().find([](const TraceEntry& e) { return e.str("reason").has_value(); });
    EXPECT_TRUE(refused.empty()) << p->trace().dump();
  }
}

constexpr CodecCase kCodecs[] = {
    {"PCMU", 0, 0.98},
    {"PCMA", 8, 0.98},
    {"G722", 9, 0.98},
    {"G729", 18, 0.7},
    {"G7231", 4, 0.9},
};

INSTANTIATE_TEST_SUITE_P(Codecs, TwoPhoneCall, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Three-way conference on one phone: the local user and two far ends (real RTP peers), each
// speaking a tone of its own, and each of the three ears listened to.

std::vector<int16_t> sine(double freq_hz, double seconds, double amplitude) {
  std::vector<int16_t> pcm(static_cast<size_t>(seconds * kSampleRate));
  for (size_t n = 0; n < pcm.size(); ++n)
    pcm[n] = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2 * M_PI * freq_hz * static_cast<double>(n) / kSampleRate)));
  return pcm;
}

// Power of `freq_hz` relative to the window's mean square: about 0.5 for each of two equal
// tones, near 0 for a frequency that is absent.
double tone_share(std::span<const int16_t> window, double freq_hz) {
  const double level = rms(window);
  return level > 0 ? goertzel_power(window, freq_hz) / (level * level) : 0;
}

// A far end: sends PCMU frames of its tone every 20 ms and keeps the audio it receives.
struct FarEnd {
  FarEnd(double tone_hz, uint32_t ssrc) : tone(sine(tone_hz, 1.0, 8000)), ssrc(ssrc) {}

  void send_frame(uint16_t to_port) {
    std::vector<uint8_t> payload(kFrame);
    for (size_t i = 0; i < kFrame; ++i) payload[i] = sim::linear_to_ulaw(tone[(sent * kFrame + i) % tone.size()]);
    RtpHeaderFields h;
    h.payload_type = 0;
    h.seq = static_cast<uint16_t>(sent);
    h.ts = static_cast<uint32_t>(sent * kFrame);
    h.ssrc = ssrc;
    peer.send_rtp(to_port, h, payload);
    ++sent;
  }
  void take_received() {
    for (const auto& datagram : peer.take_waiting()) {
      const auto packet = parse_rtp_packet(datagram);
      if (!packet || packet->header.payload_type != 0) continue;
      for (uint8_t code : packet->payload) heard.push_back(sim::ulaw_to_linear(code));
    }
  }

  static constexpr size_t kFrame = 160;  // 20 ms
  UdpPeer peer;
  std::vector<int16_t> tone;  // one second, a whole number of periods
  uint32_t ssrc;
  size_t sent = 0;
  std::vector<int16_t> heard;
};

TEST(ConferenceCall, EachOfTheThreeHearsTheOtherTwo) {
  constexpr double kLocalHz = 1000, kFarAHz = 600, kFarBHz = 1500;
  Phone phone(sine(kLocalHz, kMicSeconds, 8000));  // the handset microphone
  ASSERT_TRUE(phone.start());
  FarEnd far_a(kFarAHz, 0x1111), far_b(kFarBHz, 0x2222);
  const auto [port_a, port_b] = two_port_pairs();

  // Call 1 on the handset with far end A, call 2 with far end B, then the conference.
  ASSERT_TRUE(phone.routed_call(kPcmu));
  ASSERT_TRUE(phone.start_rtp(port_a, far_a.peer.rtp_port(), kPcmu));
  ASSERT_TRUE(phone.run(3, client::channel_payload(2)));
  ASSERT_TRUE(phone.run(11, client::codec_payload(2, static_cast<int32_t>(kPcmu))));
  ASSERT_TRUE(phone.start_rtp(port_b, far_b.peer.rtp_port(), kPcmu, 2, 2));
  ASSERT_TRUE(phone.run(16, client::conf_payload(1, 2)));

  auto next = Clock::now();
  for (int frame = 0; frame < 150; ++frame) {  // 3 s
    far_a.send_frame(port_a);
    far_b.send_frame(port_b);
    next += 20ms;
    std::this_thread::sleep_until(next);
    far_a.take_received();
    far_b.take_received();
  }
  ASSERT_TRUE(phone.stop());
  const auto local = phone.out_handset();
  ASSERT_TRUE(local);

  struct Ear {
    const char* who;
    const std::vector<int16_t>& heard;
    double own_hz;
    std::array<double, 2> others_hz;
  };
  const Ear ears[] = {
      {"local user (handset)", *local, kLocalHz, {kFarAHz, kFarBHz}},
      {"far end A", far_a.heard, kFarAHz, {kLocalHz, kFarBHz}},
      {"far end B", far_b.heard, kFarBHz, {kLocalHz, kFarAHz}},
  };
  constexpr size_t kWindow = kSampleRate;         // one second
  constexpr size_t kTail = kSampleRate * 3 / 10;  // the last moments, while stopping
  for (const Ear& ear : ears) {
    SCOPED_TRACE(ear.who);
    ASSERT_GE(ear.heard.size(), kWindow + kTail);
    const auto window = std::span(ear.heard).subspan(ear.heard.size() - kTail - kWindow, kWindow);
    std::cout << "[ conf     ] " << ear.who << ": " << ear.others_hz[0] << " Hz "
              << tone_share(window, ear.others_hz[0]) << ", " << ear.others_hz[1] << " Hz "
              << tone_share(window, ear.others_hz[1]) << ", own " << ear.own_hz << " Hz "
              << tone_share(window, ear.own_hz) << "\n";
    for (double hz : ear.others_hz) EXPECT_GT(tone_share(window, hz), 0.2) << hz << " Hz is heard";
    EXPECT_LT(tone_share(window, ear.own_hz), 0.02) << "nobody hears their own tone back";
  }
}

// ---------------------------------------------------------------------------------------------
// ffmpeg as the far end: it sends PCMU from a file to the daemon, and records what the daemon
// sends into another file.

std::string sdp_for_pcmu(uint16_t port) {
  std::ostringstream s;
  s << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    << "m=audio " << port << " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  return s.str();
}

TEST(FfmpegPeer, PlaysWhatFfmpegSendsAndFfmpegRecordsWhatTheMicrophoneSaid) {
  const std::string ffmpeg = which("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
  constexpr double kSeconds = 4.0;
  Phone phone(303);
  ASSERT_TRUE(phone.start());
  const std::string dir = phone.root() / "ffmpeg";
  const std::vector<int16_t> sent = sim::make_speech_like(kSeconds + 1, 404);
  write_file(dir + "/call.sdp", sdp_for_pcmu(0));  // creates the directory
  ASSERT_TRUE(sim::write_wav_8k(dir + "/in.wav", sent));
  const auto [local, ffmpeg_rx] = two_port_pairs();
  write_file(dir + "/call.sdp", sdp_for_pcmu(ffmpeg_rx));

  // The receiver listens before the daemon sends; its file starts with the first packet.
  Child rx({ffmpeg, "-hide_banner", "-nostdin", "-protocol_whitelist", "file,udp,rtp", "-i", dir + "/call.sdp", "-t",
            std::to_string(kSeconds - 1), "-ar", "8000", "-ac", "1", "-c:a", "pcm_s16le", "-fflags", "+bitexact",
            "-flags:a", "+bitexact", "-y", dir + "/out.wav"},
           dir + "/rx.log");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(phone.routed_call(kPcmu));
  ASSERT_TRUE(phone.start_rtp(local, ffmpeg_rx, kPcmu));
  const int64_t tx_started_ns = monotonic_ns();
  Child tx({ffmpeg, "-hide_banner", "-nostdin", "-re", "-i", dir + "/in.wav", "-af", "asetnsamples=n=160:p=0", "-ar",
            "8000", "-ac", "1", "-acodec", "pcm_mulaw", "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(local)},
           dir + "/tx.log");
  EXPECT_EQ(tx.wait(std::chrono::milliseconds(static_cast<int>(kSeconds * 1000) + 5000)), 0) << tx.output();
  EXPECT_EQ(rx.wait(5s), 0) << rx.output();
  ASSERT_TRUE(phone.stop());

  {
    SCOPED_TRACE("ffmpeg to the daemon's handset");
    const auto heard = phone.out_handset();
    ASSERT_TRUE(heard);
    // ffmpeg's first sample left about when it was started; allow for its start-up.
    const Heard h = compare(sent, tx_started_ns, *heard, phone.trace().start_ns(), 2.5, 1.5, 1.0);
    std::cout << "[ ffmpeg   ] ffmpeg to handset: correlation " << h.correlation << ", delay from ffmpeg start "
              << h.delay_ms << " ms\n";
    EXPECT_GE(h.correlation, 0.98);
  }
  {
    SCOPED_TRACE("the daemon's microphone to ffmpeg");
    const auto recorded = sim::read_wav_8k(dir + "/out.wav");
    ASSERT_TRUE(recorded) << rx.output();
    ASSERT_GT(recorded->size(), static_cast<size_t>(kSampleRate)) << rx.output();
    // The recording starts with the first packet, sent right after command 17.
    const Heard h = compare(phone.mic(), phone.trace().start_ns(), *recorded, phone.rtp_started_ns(), 1.5, 0.2, 0.5);
    std::cout << "[ ffmpeg   ] microphone to ffmpeg: correlation " << h.correlation << ", recording starts "
              << h.delay_ms << " ms after\n";
    EXPECT_GE(h.correlation, 0.98);
  }
}

// ---------------------------------------------------------------------------------------------
// The call as a packet analyser sees it on the wire.

uint64_t number(const std::string& text) {
  // Composite RTCP packets list one value per part, comma-separated: the first is the report's.
  return std::stoull(text.substr(0, text.find(',')), nullptr, 0);
}

TEST(CallOnTheWire, TsharkFindsCleanStreamsAndRtcpUnderEachChannelsSsrc) {
  const std::string tshark = which("tshark");
  if (tshark.empty() || which("dumpcap").empty()) GTEST_SKIP() << "tshark and dumpcap are not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  Phone a(505), b(606);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  const auto [pa, pb] = two_port_pairs();
  const std::string cap = a.root() / "call.pcapng";
  const auto range = [](uint16_t p) { return "udp portrange " + std::to_string(p) + "-" + std::to_string(p + 1); };
  Child capture({tshark, "-i", "lo", "-f", range(pa) + " or " + range(pb), "-w", cap}, a.root() / "tshark.log");
  const auto deadline = Clock::now() + 15s;
  while (capture.output().find("Capturing on") == std::string::npos) {
    if (capture.wait(0ms)) GTEST_SKIP() << "tshark cannot capture here:\n" << capture.output();
    ASSERT_LT(Clock::now(), deadline) << capture.output();
    std::this_thread::sleep_for(50ms);
  }

  ASSERT_TRUE(a.routed_call(kPcmu));
  ASSERT_TRUE(b.routed_call(kPcmu));
  ASSERT_TRUE(a.start_rtp(pa, pb, kPcmu));
  // Started together (the same second): the random send SSRCs still tell the two streams apart.
  ASSERT_TRUE(b.start_rtp(pb, pa, kPcmu));
  // The simulated DSPs report every 5 s.
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(a.stop());
  ASSERT_TRUE(b.stop());
  std::this_thread::sleep_for(300ms);  // the last packets reach the capture file
  capture.signal(SIGINT);
  ASSERT_TRUE(capture.wait(10s)) << capture.output();

  std::vector<std::string> read = {tshark, "-r", cap};
  for (uint16_t p : {pa, pb}) {
    for (const std::string& d : {"udp.port==" + std::to_string(p) + ",rtp", "udp.port==" + std::to_string(p + 1) + ",rtcp"}) {
      read.push_back("-d");
      read.push_back(d);
    }
  }
  const auto with = [&read](std::vector<std::string> more) {
    std::vector<std::string> argv = read;
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  };

  // The analyser's summary: per stream, lost packets and a problem flag at the end of the line.
  const std::string streams = run_for_output(with({"-q", "-z", "rtp,streams"}), a.root() / "streams.txt");
  std::cout << streams;
  size_t stream_lines = 0;
  std::istringstream lines(streams);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("g711U") == std::string::npos) continue;
    ++stream_lines;
    EXPECT_NE(line.find(" 0 (0.0%)"), std::string::npos) << "lost packets: " << line;
    EXPECT_EQ(line.find('X', line.find("g711U")), std::string::npos) << "a problem was flagged: " << line;
  }
  EXPECT_EQ(stream_lines, 2u) << streams;

  // Every packet: the sequence and timestamp steps of 20 ms of PCMU, the marker on the first only.
  const auto rtp = split_rows(run_for_output(
      with({"-Y", "rtp", "-T", "fields", "-e", "udp.srcport", "-e", "rtp.ssrc", "-e", "rtp.seq", "-e", "rtp.timestamp",
            "-e", "rtp.marker"}),
      a.root() / "rtp.txt"));
  std::map<uint64_t, uint64_t> ssrc_of_port;
  for (uint16_t port : {pa, pb}) {
    SCOPED_TRACE("RTP from port " + std::to_string(port));
    std::vector<std::vector<std::string>> mine;
    for (const auto& r : rtp)
      if (r.size() == 5 && number(r[0]) == port) mine.push_back(r);
    ASSERT_GT(mine.size(), 200u) << "about 50 packets a second";
    ssrc_of_port[port] = number(mine[0][1]);
    EXPECT_EQ(number(mine[0][4]), 1u) << "the first packet after the start carries the marker";
    for (size_t i = 1; i < mine.size(); ++i) {
      ASSERT_EQ(number(mine[i][1]), ssrc_of_port[port]) << "packet " << i;
      ASSERT_EQ((number(mine[i][2]) - number(mine[i - 1][2])) & 0xFFFF, 1u) << "sequence at packet " << i;
      ASSERT_EQ((number(mine[i][3]) - number(mine[i - 1][3])) & 0xFFFFFFFF, 160u) << "timestamp at packet " << i;
      ASSERT_EQ(number(mine[i][4]), 0u) << "marker at packet " << i;
    }
  }
  EXPECT_NE(ssrc_of_port[pa], ssrc_of_port[pb]);

  // The simulated DSP's reports leave from RTCP port with the sender SSRC of the channel's RTP.
  const auto rtcp = split_rows(run_for_output(
      with({"-Y", "rtcp", "-T", "fields", "-e", "udp.srcport", "-e", "rtcp.pt", "-e", "rtcp.senderssrc"}),
      a.root() / "rtcp.txt"));
  for (uint16_t port : {pa, pb}) {
    SCOPED_TRACE("RTCP from port " + std::to_string(port + 1));
    size_t reports = 0;
    for (const auto& r : rtcp) {
      if (r.size() < 3 || number(r[0]) != static_cast<uint64_t>(port + 1)) continue;
      ++reports;
      EXPECT_EQ(number(r[2]), ssrc_of_port[port]) << "report type " << r[1];
    }
    EXPECT_GE(reports, 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Command 17 again on a running session.

// The RTP packets that reach `peer` within `span`.
std::vector<RtpHeaderFields> collect(const UdpPeer& peer, std::chrono::milliseconds span) {
  std::vector<RtpHeaderFields> got;
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    const auto d = peer.receive(20);
    if (!d) continue;
    if (const auto p = parse_rtp_packet(*d)) got.push_back(p->header);
  }
  return got;
}

// True when 0.0.0.0:port can be bound, i.e. no socket of the daemon holds it any more.
bool port_is_free(uint16_t port) {
  const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

constexpr const char* kSessionBanner = "================================================================== start";

TEST(RtpRetarget, SameLocalPortMovesTheStreamNewLocalPortRebinds) {
  Phone phone(707);
  ASSERT_TRUE(phone.start());
  ASSERT_TRUE(phone.routed_call(kPcmu));
  const UdpPeer first, second;
  const uint16_t local = free_port_pair();
  ASSERT_TRUE(phone.start_rtp(local, first.rtp_port(), kPcmu));
  const auto before = collect(first, 600ms);
  ASSERT_GT(before.size(), 10u);
  EXPECT_TRUE(before.front().marker);
  const size_t sessions = phone.daemon().count_output(kSessionBanner);

  // Same local port, new far end (and a codec the re-target ignores).
  ASSERT_TRUE(phone.start_rtp(local, second.rtp_port(), 8));
  const auto after = collect(second, 600ms);
  auto late = first.take_waiting();  // sent before the command ran
  std::vector<RtpHeaderFields> to_first = before;
  for (const auto& d : late)
    if (const auto p = parse_rtp_packet(d)) to_first.push_back(p->header);
  ASSERT_GT(after.size(), 10u);
  EXPECT_TRUE(after.front().marker) << "the first packet to the new peer is marked";
  EXPECT_EQ(after.front().ssrc, to_first.back().ssrc) << "the same session";
  EXPECT_EQ(static_cast<uint16_t>(after.front().seq - to_first.back().seq), 1) << "the sequence goes on";
  EXPECT_EQ(after.front().ts - to_first.back().ts, 160u) << "so does the timestamp";
  EXPECT_EQ(after.front().payload_type, kPcmu) << "the re-target keeps the codec";
  EXPECT_EQ(phone.daemon().count_output(kSessionBanner), sessions) << "no new session was started";
  for (size_t i = 1; i < after.size(); ++i) EXPECT_FALSE(after[i].marker) << "packet " << i;
  EXPECT_TRUE(collect(first, 200ms).empty()) << "nothing goes to the old peer any more";

  // A new local port: a new session on new sockets, the old port released.
  const uint16_t moved = free_port_pair();
  ASSERT_TRUE(phone.start_rtp(moved, second.rtp_port(), kPcmu));
  EXPECT_EQ(phone.daemon().count_output(kSessionBanner), sessions + 1);
  second.take_waiting();
  EXPECT_TRUE(port_is_free(local)) << "the old RTP port is still bound";
  EXPECT_TRUE(port_is_free(static_cast<uint16_t>(local + 1))) << "the old RTCP port is still bound";
  EXPECT_FALSE(port_is_free(moved));

  // The new port receives: 1.5 s of 20 ms packets reach the DSP.
  const int64_t since = monotonic_ns();
  const std::vector<uint8_t> frame(160, 0x55);
  for (uint16_t i = 0; i < 75; ++i) {
    second.send_rtp(moved, RtpHeaderFields{i == 0, 0, i, 160u * i, 0x1234}, frame);
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(1100ms);  // the next per-second summary
  EXPECT_GT(phone.packets_since(since, "from_net"), 40) << phone.trace().dump();
  const auto sent_after = collect(second, 200ms);
  ASSERT_FALSE(sent_after.empty());
  ASSERT_TRUE(phone.stop());
}

// ---------------------------------------------------------------------------------------------
// Hostile datagrams on a call's ports.

class Attacker {
 public:
  Attacker() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  // Errors (a full socket buffer in a flood) are the point of the exercise: ignored.
  void send(uint16_t port, std::span<const uint8_t> bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  UniqueFd fd_;
};

// The kinds of bad datagram, one built per call of `make` from a random source.
struct Hostile {
  const char* what;
  std::vector<uint8_t> (*make)(std::mt19937& rnd);
};

std::vector<uint8_t> random_bytes(std::mt19937& rnd, size_t n) {
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rnd());
  return b;
}

const Hostile kHostile[] = {
    {"garbage", [](std::mt19937& r) { return random_bytes(r, 1 + r() % 300); }},
    {"truncated header",
     [](std::mt19937& r) {
       auto b = random_bytes(r, 1 + r() % 11);
       b[0] = 0x80;
       return b;
     }},
    {"version 1",
     [](std::mt19937& r) {
       auto b = random_bytes(r, 12 + 160);
       b[0] = 0x40;
       b[1] = 0;
       return b;
     }},
    {"1400-byte payload",
     [](std::mt19937& r) {
       auto b = random_bytes(r, 12 + 1400);
       b[0] = 0x80;
       b[1] = 0;
       return b;
     }},
    {"CSRC count and extension past the end",
     [](std::mt19937& r) {
       auto b = random_bytes(r, 16);
       b[0] = 0x9F;  // V2, extension, 15 CSRCs
       return b;
     }},
    {"oversized datagram", [](std::mt19937& r) { return random_bytes(r, 4000); }},
};

TEST(RtpRobustness, HostileDatagramsNeitherStopTheDaemonNorTheCall) {
  Phone a(808), b(909);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  const auto [pa, pb] = two_port_pairs();
  ASSERT_TRUE(a.routed_call(kPcmu));
  ASSERT_TRUE(b.routed_call(kPcmu));
  ASSERT_TRUE(a.start_rtp(pa, pb, kPcmu));
  ASSERT_TRUE(b.start_rtp(pb, pa, kPcmu));
  std::this_thread::sleep_for(1s);

  const Attacker attacker;
  std::mt19937 rnd(5);
  for (uint16_t port : {pa, static_cast<uint16_t>(pa + 1)}) {
    for (const Hostile& h : kHostile) {
      for (int i = 0; i < 200; ++i) attacker.send(port, h.make(rnd));
      ASSERT_TRUE(a.daemon().running()) << "after " << h.what << " on port " << port << "\n" << a.daemon().output();
    }
    // A flood of all of them as fast as they can be sent, with a command to the daemon in the
    // middle of it: served within a second.
    for (int i = 0; i < 20000; ++i) {
      attacker.send(port, kHostile[static_cast<size_t>(i) % std::size(kHostile)].make(rnd));
      if (i == 10000) {
        EXPECT_TRUE(a.barrier(1s)) << "command during the flood on port " << port;
      }
    }
    EXPECT_TRUE(a.barrier(1s)) << "command after the flood on port " << port;
  }
  const int64_t after_attack = monotonic_ns();
  std::this_thread::sleep_for(2500ms);
  // Both directions go on: what b sends reaches a's DSP and the other way round.
  EXPECT_GT(a.packets_since(after_attack, "from_net"), 50);
  EXPECT_GT(a.packets_since(after_attack, "to_net"), 100);
  EXPECT_GT(b.packets_since(after_attack, "from_net"), 50);
  ASSERT_TRUE(a.stop());
  ASSERT_TRUE(b.stop());

  // And the audio b sends after the attack is heard on a's handset as it was said.
  const auto heard = a.out_handset();
  ASSERT_TRUE(heard);
  const Heard h = compare(b.mic(), b.trace().start_ns(), *heard, a.trace().start_ns(), 1.5, 0.3, 0.5);
  std::cout << "[ attack   ] after the attack, b to a: correlation " << h.correlation << ", delay " << h.delay_ms
            << " ms\n";
  EXPECT_GE(h.correlation, 0.98);
}

}  // namespace
}  // namespace voiced::test
