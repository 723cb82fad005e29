// Keys and SRTP on calls between real daemons on loopback: a key pressed on one phone is heard as
// that DTMF digit on the other's handset; the events as a packet analyser decodes them; SRTP with
// a third-party peer (ffmpeg) in both directions and between two daemons, events included.
#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <map>
#include <set>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "call_phone.h"
#include "client/payloads.h"
#include "daemon_process.h"
#include "signal_analysis.h"

namespace voiced::test {
namespace {

// Runs calls through one or two real daemons and measures the outcome in recorded audio, captured
// packets or the daemon's log. A call is built in a fixed order: start the phones, set up the
// channel with routed_call, then open the media session with start_rtp or, for SRTP, command 103.
// Handset recordings are read only after stop(). Sound is placed in time by adding a sample's
// offset to the trace's start_ns, on the same monotonic clock the tests read, which lets two
// daemons be compared. Tests that need ffmpeg or tshark skip themselves when the tool is absent.
constexpr std::array<uint8_t, 30> kKeyAtoB = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                              16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
// Each direction has 30 bytes of its own, which AES_CM_128_HMAC_SHA1_80 splits into a 16-byte
// master key and a 14-byte salt. The two arrays differ in every byte, so a daemon that swapped its
// send and receive keys could not decrypt the far end.
constexpr std::array<uint8_t, 30> kKeyBtoA = {201, 202, 203, 204, 205, 206, 207, 208, 209, 210,
                                              211, 212, 213, 214, 215, 216, 217, 218, 219, 220,
                                              221, 222, 223, 224, 225, 226, 227, 228, 229, 230};

// Packs three bytes into a 24-bit number and cuts it into four 6-bit indexes: 1, 2, 3 give
// 0x010203 and "AQID". Bytes missing at the end count as zero and their characters become '='. A
// 30-byte key divides evenly, so it gives 40 characters without padding.
std::string base64(std::span<const uint8_t> bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0) |
                       (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? abc[n & 63] : '=';
  }
  return out;
}

client::RtpParams call_params(uint16_t local, uint16_t remote) {
  client::RtpParams p;
  p.channel = kCallChannel;
  p.local_port = local;
  p.remote_port = remote;
  p.payload_type = kPcmu;
  p.remote_ip = "127.0.0.1";
  return p;
}

// The key this side sends with comes first. The far end must pass both the ports and the keys the
// other way round. The fixed extent of the spans turns a key array of the wrong length into a
// compile error.
std::vector<uint8_t> srtp_command(uint16_t local, uint16_t remote, std::span<const uint8_t, 30> send_key,
                                  std::span<const uint8_t, 30> recv_key) {
  return client::srtp_payload(call_params(local, remote), send_key, recv_key);
}

// The first sample (to 1 ms) of a 10 ms window filled by the DTMF pair low_hz + high_hz, or -1.
int64_t dtmf_onset(std::span<const int16_t> pcm, double low_hz, double high_hz) {
  // 80 samples are 10 ms at 8 kHz, and the step of 8 samples gives the 1 ms resolution. Audio
  // shorter than one window returns -1.
  constexpr size_t kWindow = 80;
  for (size_t at = 0; at + kWindow <= pcm.size(); at += 8) {
    const auto w = pcm.subspan(at, kWindow);
    const double total = rms(w) * rms(w);
    // `total` is a mean square, so this skips windows with an RMS below 100, where the ratios
    // below would be measured on near silence.
    if (total < 1e4) continue;
    // In a DTMF digit each of the two tones carries roughly half the power, so both must exceed 30
    // %. A single tone or broadband sound fails at least one of the tests.
    if (goertzel_power(w, low_hz) > 0.3 * total && goertzel_power(w, high_hz) > 0.3 * total)
      return static_cast<int64_t>(at);
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// A key from A played on B's handset.

struct KeyCase {
  const char* name;
  bool srtp;
};

class KeyBetweenDaemons : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyBetweenDaemons, IsHeardOnTheFarHandsetOnceWithin100Ms) {
  // Both microphones are silent, so any digit found in a handset recording comes from the key
  // press and not from speech that resembles one.
  Phone a(std::vector<int16_t>(static_cast<size_t>(kMicSeconds * kSampleRate), 0));
  Phone b(std::vector<int16_t>(static_cast<size_t>(kMicSeconds * kSampleRate), 0));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  const auto [pa, pb] = two_port_pairs();
  ASSERT_TRUE(a.routed_call(kPcmu));
  ASSERT_TRUE(b.routed_call(kPcmu));
  if (GetParam().srtp) {
    ASSERT_TRUE(a.run(103, srtp_command(pa, pb, kKeyAtoB, kKeyBtoA)));
    ASSERT_TRUE(b.run(103, srtp_command(pb, pa, kKeyBtoA, kKeyAtoB)));
  } else {
    ASSERT_TRUE(a.start_rtp(pa, pb, kPcmu));
    ASSERT_TRUE(b.start_rtp(pb, pa, kPcmu));
  }
  std::this_thread::sleep_for(1s);
  // Taken before the command is sent, so the measured delay includes the command's way through the
  // FIFO and the daemon's main loop.
  const int64_t pressed_ns = monotonic_ns();
  ASSERT_TRUE(a.run(18, client::dtmf_payload(kCallChannel, '5')));
  // The digit has to play out on the far phone before the daemons stop, or its recording would be
  // cut short.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(a.stop());
  ASSERT_TRUE(b.stop());

  const auto heard = b.out_handset();
  ASSERT_TRUE(heard);
  // The whole string is compared, so a digit heard twice, for example from the repeated event
  // packets, fails as much as a missing one.
  EXPECT_EQ(detect_dtmf(*heard), "5");
  // 770 Hz and 1336 Hz are the row and column tones of the digit 5.
  const int64_t onset = dtmf_onset(*heard, 770, 1336);
  ASSERT_GE(onset, 0);
  // Turns the onset's sample index into monotonic time: sample 8000 lies 1,000,000,000 ns after
  // the start of b's trace. Multiplying before dividing keeps the fraction of a second that
  // integer division would drop.
  const double delay_ms =
      static_cast<double>(b.trace().start_ns() + onset * 1'000'000'000 / kSampleRate - pressed_ns) / 1e6;
  std::cout << "[ dtmf     ] " << GetParam().name << ": digit sounds " << delay_ms << " ms after command 18\n";
  // The simulator renders whole 10 ms ticks once they are past: a tone started during a tick
  // sounds from that tick's start, up to 10 ms before the command that started it.
  EXPECT_GT(delay_ms, -10);
  EXPECT_LT(delay_ms, 100);
  const auto at_a = a.out_handset();
  ASSERT_TRUE(at_a);
  EXPECT_EQ(detect_dtmf(*at_a), "") << "the key is not played back on the phone that sent it";
}

INSTANTIATE_TEST_SUITE_P(Calls, KeyBetweenDaemons, ::testing::Values(KeyCase{"RTP", false}, KeyCase{"SRTP", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The events of a key press as tshark's RTP event dissector reads them off the wire.

TEST(KeyOnTheWire, TsharkDecodesSevenEventsElevenDatagrams) {
  const std::string tshark = which("tshark");
  if (tshark.empty() || which("dumpcap").empty()) GTEST_SKIP() << "tshark and dumpcap are not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  Phone phone(111);
  ASSERT_TRUE(phone.start());
  const UdpPeer peer;
  const uint16_t local = free_port_pair();
  const std::string cap = phone.root() / "key.pcapng";
  // The filter on the source port keeps just what the daemon sends, which is why the local port is
  // chosen before the call exists.
  Child capture({tshark, "-i", "lo", "-f", "udp src port " + std::to_string(local), "-w", cap},
                phone.root() / "tshark.log");
  const auto deadline = Clock::now() + 15s;
  // The call must not start before the capture runs, or its first packets would be missing. A
  // tshark that exits during this wait cannot capture on this machine, which skips the test
  // instead of failing it.
  while (capture.output().find("Capturing on") == std::string::npos) {
    if (capture.wait(0ms)) GTEST_SKIP() << "tshark cannot capture here:\n" << capture.output();
    ASSERT_LT(Clock::now(), deadline) << capture.output();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(phone.routed_call(kPcmu));
  ASSERT_TRUE(phone.start_rtp(local, peer.rtp_port(), kPcmu));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(phone.run(18, client::dtmf_payload(kCallChannel, '5')));
  // The event lasts 1120 samples, or 140 ms, so 300 ms covers all of it and leaves voice packets
  // after it for the sequence check at the end.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(phone.stop());
  std::this_thread::sleep_for(300ms);
  // On SIGINT tshark ends the capture and closes the file; reading it before the process has
  // exited could find it incomplete.
  capture.signal(SIGINT);
  ASSERT_TRUE(capture.wait(10s)) << capture.output();

  // The port is not a registered RTP port and 101 is a dynamic payload type, so tshark has to be
  // told about both. The -e options fix the columns used below: 0 payload type, 1 sequence number,
  // 2 timestamp, 3 marker, 4 event, 5 end flag, 6 volume, 7 duration.
  const auto rows = split_rows(run_for_output(
      {tshark, "-r", cap, "-d", "udp.port==" + std::to_string(local) + ",rtp", "-o",
       "rtpevent.event_payload_type_value:101", "-Y", "rtp", "-T", "fields", "-e", "rtp.p_type", "-e", "rtp.seq", "-e",
       "rtp.timestamp", "-e", "rtp.marker", "-e", "rtpevent.event_id", "-e", "rtpevent.end_of_event", "-e",
       "rtpevent.volume", "-e", "rtpevent.duration"},
      phone.root() / "events.txt"));
  std::vector<std::vector<std::string>> events, voice;
  for (const auto& r : rows) (r[0] == "101" ? events : voice).push_back(r);
  ASSERT_EQ(events.size(), 11u) << "11 datagrams";
  // Durations count 8 kHz samples and grow by 160, which is 20 ms, with each new packet. The first
  // packet goes out three times, the next five once and the last three times: 3 + 5 + 3 = 11
  // datagrams from 1 + 5 + 1 = 7 packets.
  const std::vector<int> durations = {160, 160, 160, 320, 480, 640, 800, 960, 1120, 1120, 1120};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    const auto& e = events[i];
    ASSERT_EQ(e.size(), 8u);
    EXPECT_EQ(e[4], "5");
    EXPECT_EQ(std::stoi(e[7]), durations[i]);
    EXPECT_EQ(std::stoi(e[6]), 24);
    // Some tshark releases print a boolean field as 1 and others as True, so both spellings are
    // accepted here and for the end flag.
    EXPECT_EQ(e[3] == "1" || e[3] == "True", i < 3) << "marker on the first packet (sent three times)";
    EXPECT_EQ(e[5] == "1" || e[5] == "True", i >= 8) << "end flag on the last packet (sent three times)";
    EXPECT_EQ(e[2], events[0][2]) << "one timestamp for the whole event";
  }
  std::set<std::string> seqs;
  // A repeated datagram keeps its sequence number, so the set holds one entry for each packet.
  for (const auto& e : events) seqs.insert(e[1]);
  EXPECT_EQ(seqs.size(), 7u) << "seven packets";
  // Voice goes on right after the event's last sequence number.
  const int last_event_seq = std::stoi(events.back()[1]);
  bool found = false;
  for (const auto& v : voice) {
    // Sequence numbers have 16 bits; the mask makes 0 the successor of 65535.
    if (std::stoi(v[1]) == ((last_event_seq + 1) & 0xFFFF)) found = true;
  }
  EXPECT_TRUE(found) << "no voice packet numbered right after the event";
}

// ---------------------------------------------------------------------------------------------
// SRTP with ffmpeg as the far end: it decrypts what the daemon sends and sends SRTP of its own.

std::string srtp_sdp(uint16_t port, std::span<const uint8_t> key) {
  // Describes the stream ffmpeg is to receive: PCMU as payload type 0 on `port`, with the key it
  // decrypts with in the crypto line. It must be the key the daemon sends with.
  std::ostringstream s;
  s << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    << "m=audio " << port << " RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
    << "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" << base64(key) << "\r\n";
  return s.str();
}

TEST(FfmpegSrtpPeer, DecryptsTheMicrophoneAndIsHeardOnTheHandset) {
  const std::string ffmpeg = which("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
  if (run_for_output({ffmpeg, "-hide_banner", "-protocols"}, "/tmp/voiced-ffmpeg-protocols.txt").find("srtp") ==
      std::string::npos)
    GTEST_SKIP() << "this ffmpeg has no SRTP";
  constexpr double kSeconds = 4.0;
  Phone phone(313);
  ASSERT_TRUE(phone.start());
  const std::string dir = phone.root() / "ffmpeg";
  const std::vector<int16_t> sent = sim::make_speech_like(kSeconds + 1, 414);
  // This empty file is there so that the directory exists before write_wav_8k needs it. The real
  // SDP replaces it once the port is known.
  write_file(dir + "/call.sdp", "");
  ASSERT_TRUE(sim::write_wav_8k(dir + "/in.wav", sent));
  const auto [local, ffmpeg_rx] = two_port_pairs();
  write_file(dir + "/call.sdp", srtp_sdp(ffmpeg_rx, kKeyAtoB));

  // The receiver starts before the call so that it is listening when the daemon's first packet
  // arrives. The whitelist lets ffmpeg open the network protocols that a local SDP file refers to.
  Child rx({ffmpeg, "-hide_banner", "-nostdin", "-protocol_whitelist", "file,udp,rtp,srtp", "-i", dir + "/call.sdp",
            "-t", std::to_string(kSeconds - 1), "-ar", "8000", "-ac", "1", "-c:a", "pcm_s16le", "-y", dir + "/out.wav"},
           dir + "/rx.log");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(phone.routed_call(kPcmu));
  const int64_t started_ns = monotonic_ns();
  ASSERT_TRUE(phone.run(103, srtp_command(local, ffmpeg_rx, kKeyAtoB, kKeyBtoA)));
  // The key must not show up in the daemon's output. Twelve base64 characters stand for its first
  // nine bytes, so even a shortened print of it would be found.
  EXPECT_EQ(phone.daemon().output().find(base64(kKeyAtoB).substr(0, 12)), std::string::npos);
  const int64_t tx_started_ns = monotonic_ns();
  // -re sends the file at its natural speed, as a phone would, and 160 samples a frame give 20 ms
  // packets. The key is the one the daemon receives with, the opposite of the one in the SDP.
  Child tx({ffmpeg, "-hide_banner", "-nostdin", "-re", "-i", dir + "/in.wav", "-af", "asetnsamples=n=160:p=0", "-ar",
            "8000", "-ac", "1", "-acodec", "pcm_mulaw", "-f", "rtp", "-srtp_out_suite", "AES_CM_128_HMAC_SHA1_80",
            "-srtp_out_params", base64(kKeyBtoA), "srtp://127.0.0.1:" + std::to_string(local)},
           dir + "/tx.log");
  // The file holds 5 s of audio and is sent in real time; the limit of 9 s leaves room for ffmpeg
  // to start and finish.
  EXPECT_EQ(tx.wait(std::chrono::milliseconds(static_cast<int>(kSeconds * 1000) + 5000)), 0) << tx.output();
  EXPECT_EQ(rx.wait(5s), 0) << rx.output();
  ASSERT_TRUE(phone.stop());

  {
    SCOPED_TRACE("ffmpeg's SRTP to the daemon's handset");
    const auto heard = phone.out_handset();
    ASSERT_TRUE(heard);
    const Heard h = compare(sent, tx_started_ns, *heard, phone.trace().start_ns(), 2.5, 1.5, 1.0);
    std::cout << "[ srtp     ] ffmpeg to handset: correlation " << h.correlation << "\n";
    EXPECT_GE(h.correlation, 0.98);
  }
  {
    SCOPED_TRACE("the daemon's microphone, decrypted by ffmpeg");
    const auto recorded = sim::read_wav_8k(dir + "/out.wav");
    ASSERT_TRUE(recorded) << rx.output();
    // More than one second must have been decrypted, or the correlation below would have too
    // little audio to work on.
    ASSERT_GT(recorded->size(), static_cast<size_t>(kSampleRate)) << rx.output();
    const Heard h = compare(phone.mic(), phone.trace().start_ns(), *recorded, started_ns, 1.5, 0.2, 0.5);
    std::cout << "[ srtp     ] microphone to ffmpeg: correlation " << h.correlation << "\n";
    EXPECT_GE(h.correlation, 0.98);
  }
}

TEST(FfmpegSrtpPeer, AnotherKeyPlaysNothing) {
  const std::string ffmpeg = which("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
  Phone phone(std::vector<int16_t>(static_cast<size_t>(kMicSeconds * kSampleRate), 0));
  ASSERT_TRUE(phone.start());
  const std::string dir = phone.root() / "ffmpeg";
  write_file(dir + "/x", "");
  ASSERT_TRUE(sim::write_wav_8k(dir + "/in.wav", sim::make_speech_like(3, 5)));
  const auto [local, unused] = two_port_pairs();
  ASSERT_TRUE(phone.routed_call(kPcmu));
  ASSERT_TRUE(phone.run(103, srtp_command(local, unused, kKeyAtoB, kKeyBtoA)));
  // ffmpeg encrypts with the key the daemon sends with, while the daemon expects the other one.
  // The packets therefore fail SRTP authentication and must not reach the handset.
  Child tx({ffmpeg, "-hide_banner", "-nostdin", "-re", "-i", dir + "/in.wav", "-af", "asetnsamples=n=160:p=0", "-ar",
            "8000", "-ac", "1", "-acodec", "pcm_mulaw", "-f", "rtp", "-srtp_out_suite", "AES_CM_128_HMAC_SHA1_80",
            "-srtp_out_params", base64(kKeyAtoB), "srtp://127.0.0.1:" + std::to_string(local)},
           dir + "/tx.log");
  // Silence proves something only if the audio was really sent, so ffmpeg has to finish without an
  // error.
  EXPECT_EQ(tx.wait(10s), 0) << tx.output();
  ASSERT_TRUE(phone.stop());
  const auto heard = phone.out_handset();
  ASSERT_TRUE(heard);
  EXPECT_LT(rms(*heard), 50) << "audio under a key the daemon does not have was played";
}

// ---------------------------------------------------------------------------------------------
// SRTP between two daemons; command 17 with the same local port keeps it on.

TEST(SrtpBetweenDaemons, VoiceBothWaysAndStaysOnAcrossARetarget) {
  Phone a(121), b(232);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  const auto [pa, pb] = two_port_pairs();
  ASSERT_TRUE(a.routed_call(kPcmu));
  ASSERT_TRUE(b.routed_call(kPcmu));
  ASSERT_TRUE(a.run(103, srtp_command(pa, pb, kKeyAtoB, kKeyBtoA)));
  ASSERT_TRUE(b.run(103, srtp_command(pb, pa, kKeyBtoA, kKeyAtoB)));
  std::this_thread::sleep_for(1500ms);
  // The same local port: the far end is aimed at again, the session and its contexts stay. Had
  // it fallen back to plain RTP, b would drop everything a sends from here on.
  ASSERT_TRUE(a.start_rtp(pa, pb, kPcmu));
  // Leaves several seconds of call after the retarget, so that the recordings hold audio from both
  // before and after it.
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(a.stop());
  ASSERT_TRUE(b.stop());
  // Each direction compares the talker's microphone with the listener's handset, each with the
  // start time of its own daemon's trace.
  for (auto [talker, listener, what] : {std::tuple{&a, &b, "a to b"}, std::tuple{&b, &a, "b to a"}}) {
    SCOPED_TRACE(what);
    const auto heard = listener->out_handset();
    ASSERT_TRUE(heard);
    const Heard h =
        compare_end_halves(talker->mic(), talker->trace().start_ns(), *heard, listener->trace().start_ns()).better();
    std::cout << "[ srtp     ] " << what << ": correlation " << h.correlation << "\n";
    EXPECT_GE(h.correlation, 0.98);
  }
}

// ---------------------------------------------------------------------------------------------
// libsrtp and the NSS libraries it needs are loaded and set up at start-up: the first protected
// call of the daemon's life stalls no pass (loading them inside one took around 100 ms).

TEST(SrtpLibraryLoad, MappedFromStartUpSoTheFirstProtectedCallStallsNoPass) {
  Phone a(343), b(454);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  const auto mapped = [](Phone& p) {
    return std::pair{maps_file(p.daemon().pid(), "libsrtp2"), maps_file(p.daemon().pid(), "libnss3")};
  };
  // Checked before any channel exists, so the libraries cannot have been loaded by a call.
  EXPECT_EQ(mapped(a), std::pair(true, true)) << "right after start-up";
  const auto [pa, pb] = two_port_pairs();
  ASSERT_TRUE(a.routed_call(kPcmu));
  ASSERT_TRUE(b.routed_call(kPcmu));
  // Past the watchdog's one line a second: a slow pass at the start would be printed.
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(a.run(103, srtp_command(pa, pb, kKeyAtoB, kKeyBtoA)));
  ASSERT_TRUE(b.run(103, srtp_command(pb, pa, kKeyBtoA, kKeyAtoB)));
  std::this_thread::sleep_for(500ms);
  for (Phone* p : {&a, &b}) {
    const std::string output = p->daemon().output();
    // A refused command 103 would set up no SRTP and could not stall a pass either, so this check
    // gives the next one its meaning.
    EXPECT_EQ(p->daemon().count_output("refused"), 0u) << output;
    EXPECT_EQ(slow_passes_running(output, 103), std::vector<std::string>{}) << output;
  }
  ASSERT_TRUE(a.stop());
  ASSERT_TRUE(b.stop());
}

}  // namespace
}  // namespace voiced::test
