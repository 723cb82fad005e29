// One call's outgoing stream while its session is made anew (start-SRTP after start-RTP, start-SRTP
// again with the same or new keys, start-RTP on another port, hold then resume): the far end must
// see one source whose sequence only goes forward, voice and telephone events alike, and every
// protected packet must authenticate at one receiving context that followed the whole call. The
// far end is real: a UDP socket, libsrtp's receiving context for each key, and an oRTP session
// that takes the unprotected packets the way an oRTP-based phone does.
#include <gtest/gtest.h>
#include <ortp/ortp.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "captured_stdout.h"
#include "channel/channel_release.h"
#include "rtp/media_ring.h"
#include "rtp/rtp_library.h"
#include "rtp/rtp_event.h"
#include "rtp/srtp_start.h"
#include "rtp/telephone_events.h"
#include "rtp/uplink.h"
#include "rtp_call_fixture.h"

namespace voiced {
namespace {

using test::UdpPeer;

constexpr int kPcmu = 0;
constexpr int kEventPt = 101;
constexpr size_t kVoicePayloadBytes = 160;  // two 10 ms PCMU frames

SrtpKeyBytes key_of(uint8_t seed) {
  SrtpKeyBytes k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 7 * i);
  return k;
}

// The far end's oRTP session: a receive-only session on its own port with a profile that knows
// PCMU and telephone events, fed with the packets as they are once unprotected.
class OrtpReceiver {
 public:
  OrtpReceiver() {
    rtp_library_init();
    profile_ = rtp_profile_new("far end");
    rtp_profile_set_payload(profile_, kPcmu, &payload_type_pcmu8000);
    rtp_profile_set_payload(profile_, kEventPt, &payload_type_telephone_event);
    session_ = rtp_session_new(RTP_SESSION_RECVONLY);
    rtp_session_set_profile(session_, profile_);
    port_ = test::free_port_pair();
    rtp_session_set_local_addr(session_, "127.0.0.1", port_, port_ + 1);
    rtp_session_set_scheduling_mode(session_, 0);
    rtp_session_set_blocking_mode(session_, 0);
    rtp_session_enable_jitter_buffer(session_, FALSE);
    rtp_session_enable_rtcp(session_, FALSE);
    rtp_session_set_data(session_, this);
    rtp_session_signal_connect(session_, "telephone-event", on_event, nullptr);
  }
  ~OrtpReceiver() {
    rtp_session_destroy(session_);
    rtp_profile_destroy(profile_);
  }
  OrtpReceiver(const OrtpReceiver&) = delete;
  OrtpReceiver& operator=(const OrtpReceiver&) = delete;

  // Hands one plain RTP packet to the session and takes whatever it lets through.
  void give(const UdpPeer& from, const std::vector<uint8_t>& packet) {
    from.send_raw(port_, packet);
    ASSERT_TRUE(test::wait_readable(rtp_session_get_rtp_socket(session_), 2000));
    while (mblk_t* m = rtp_session_recvm_with_ts(session_, ++user_ts_ * 160)) {
      if (rtp_get_payload_type(m) == kPcmu) ++voice_delivered;
      freemsg(m);
    }
  }

  int voice_delivered = 0;
  std::vector<int> events;  // event codes the session signalled, in order

 private:
  static void on_event(::RtpSession* s, void* event, void*, void*) {
    auto* self = static_cast<OrtpReceiver*>(rtp_session_get_data(s));
    if (self) self->events.push_back(static_cast<int>(reinterpret_cast<intptr_t>(event)));
  }

  ::RtpProfile* profile_ = nullptr;
  ::RtpSession* session_ = nullptr;
  uint16_t port_ = 0;
  uint32_t user_ts_ = 0;
};

enum class Op { start_rtp, start_srtp, hold, voice, key };

struct Step {
  Op op;
  int arg = 0;       // start: local port slot; voice: packets; key: the key
  uint8_t seed = 0;  // start-SRTP: seed of the keys
};

struct AnewCase {
  const char* name;
  uint16_t first_seq;  // the channel's send sequence before the call's first packet
  std::vector<Step> steps;
};

void PrintTo(const AnewCase& c, std::ostream* os) { *os << c.name; }

Step start17(int slot) { return {Op::start_rtp, slot}; }
Step start103(int slot, uint8_t seed) { return {Op::start_srtp, slot, seed}; }
Step hold15() { return {Op::hold}; }
Step voice(int packets) { return {Op::voice, packets}; }
Step key(char k) { return {Op::key, k}; }

// What one case put on the wire, as the far end judged it.
struct WireLog {
  std::set<uint32_t> ssrcs;
  int packets = 0;           // distinct datagrams (byte-identical event repeats counted once)
  int backwards_or_gaps = 0; // a sequence number other than the one after the previous packet
  int refused = 0;           // protected packets the far end's context refused
  int wrong_payload = 0;     // voice that did not unprotect to what was captured
  int clear_while_srtp = 0;  // packets that left unprotected while the call was SRTP
  int reused_keystream = 0;  // voice protected with a keystream already sent
  int voice_sent = 0;
  std::vector<int> keys_sent;
};

class CallStreamContinuityTest : public test::RtpCallTest, public ::testing::WithParamInterface<AnewCase> {
 protected:
  void SetUp() override { InitSrtpData(d); }

  handle_channel& call() { return *d.channels.GetcontrolChannel(1); }

  uint16_t port_of_slot(int slot) {
    while (static_cast<int>(ports_.size()) <= slot) {
      uint16_t p = test::free_port_pair();
      bool clash = p == far_.rtp_port() || p + 1 == far_.rtp_port() || p == far_.rtp_port() + 1;
      for (uint16_t q : ports_) clash = clash || (p >= q - 1 && p <= q + 1);
      if (!clash) ports_.push_back(p);
    }
    return ports_[static_cast<size_t>(slot)];
  }

  void run(const Step& s) {
    handle_channel& ch = call();
    switch (s.op) {
      case Op::start_rtp:
        DSPStartRTPSession(d, rtp_command(1, port_of_slot(s.arg), far_.rtp_port(), kPcmu));
        srtp_seed_.reset();
        break;
      case Op::start_srtp: {
        SRTP_DATA data;
        data.rtp = rtp_command(1, port_of_slot(s.arg), far_.rtp_port(), kPcmu);
        data.local_key = key_of(s.seed);
        data.remote_key = key_of(static_cast<uint8_t>(s.seed + 1));
        DspDaemonStartSRTP(d, data);
        ASSERT_EQ(ch.audio_stream.srtp_on, 1u);
        srtp_seed_ = s.seed;
        if (!receivers_.count(s.seed)) {
          SrtpKeyBytes k = key_of(s.seed);
          ASSERT_EQ(receivers_[s.seed].create(SrtpDirection::inbound, k), 0);
        }
        break;
      }
      case Op::hold: MarkRtPSend(d, 1, 0); break;
      case Op::voice:
        for (int i = 0; i < s.arg; ++i) {
          const uint8_t fill = static_cast<uint8_t>(0x20 + (log_.voice_sent % 0x50));
          for (int f = 0; f < 2; ++f) {
            std::vector<uint8_t> frame(ch.frame_size, fill);
            ring_fill_slot(ch.dsp2net_ring, frame, kPcmu, static_cast<int32_t>(ch.ts_step));
            MediaPack_Jump(&ch.dsp2net_ring.write);
          }
          SendMediaPackToNET(d, &ch);
          ++log_.voice_sent;
          take(1, fill);
        }
        break;
      case Op::key:
        DSP_SendRFC283ToNET(d, 1, static_cast<char>(s.arg));
        log_.keys_sent.push_back(*rfc2833_event_code(static_cast<char>(s.arg)));
        take(11, 0);
        break;
    }
  }

  // Takes `datagrams` datagrams from the far end's socket and judges each; `fill` is the byte the
  // voice payload must unprotect to.
  void take(int datagrams, uint8_t fill) {
    for (int i = 0; i < datagrams; ++i) {
      const auto got = far_.receive();
      ASSERT_TRUE(got) << "datagram " << i + 1 << " of " << datagrams << " never arrived";
      if (*got == previous_) continue;  // a repeat of an event packet
      previous_ = *got;
      judge(*got, fill);
    }
  }

  void judge(std::vector<uint8_t> datagram, uint8_t fill) {
    const auto view = parse_rtp_packet(datagram);
    ASSERT_TRUE(view);
    const RtpHeaderFields h = view->header;
    ++log_.packets;
    log_.ssrcs.insert(h.ssrc);
    if (last_seq_ && h.seq != static_cast<uint16_t>(*last_seq_ + 1)) ++log_.backwards_or_gaps;
    last_seq_ = h.seq;
    const bool is_voice = h.payload_type == kPcmu;
    if (srtp_seed_) {
      if (datagram.size() == kRtpHeaderBytes + (is_voice ? kVoicePayloadBytes : kRfc2833EventBytes)) {
        ++log_.clear_while_srtp;
        return;
      }
      if (is_voice && datagram.size() == kRtpHeaderBytes + kVoicePayloadBytes + kSrtpTagBytes) {
        // The cipher XORs a keystream onto the payload: the same keystream twice means an index
        // used twice under one key.
        std::vector<uint8_t> stream(datagram.begin() + kRtpHeaderBytes, datagram.begin() + kRtpHeaderBytes + 16);
        for (uint8_t& b : stream) b ^= fill;
        stream.push_back(*srtp_seed_);
        if (!keystreams_.insert(stream).second) ++log_.reused_keystream;
      }
      alignas(kSrtpBufferAlign) std::array<uint8_t, kSessionBufBytes> buf{};
      std::copy(datagram.begin(), datagram.end(), buf.begin());
      const int plain = receivers_[*srtp_seed_].unprotect(buf, static_cast<int>(datagram.size()));
      if (plain <= 0) {
        ++log_.refused;
        return;
      }
      datagram.assign(buf.begin(), buf.begin() + plain);
    }
    if (is_voice && datagram != expected_voice(datagram, fill)) ++log_.wrong_payload;
    ortp_.give(forwarder_, datagram);
  }

  static std::vector<uint8_t> expected_voice(const std::vector<uint8_t>& packet, uint8_t fill) {
    std::vector<uint8_t> out(packet.begin(), packet.begin() + static_cast<ptrdiff_t>(kRtpHeaderBytes));
    out.resize(kRtpHeaderBytes + kVoicePayloadBytes, fill);
    return out;
  }

  UdpPeer far_;        // where the daemon sends
  UdpPeer forwarder_;  // hands the unprotected packets to the oRTP session
  OrtpReceiver ortp_;
  std::vector<uint16_t> ports_;
  std::optional<uint8_t> srtp_seed_;           // keys of the running SRTP session; none for plain
  std::map<uint8_t, SrtpContext> receivers_;   // one context per key, for the whole call
  std::set<std::vector<uint8_t>> keystreams_;
  std::vector<uint8_t> previous_;
  std::optional<uint16_t> last_seq_;
  WireLog log_;
};

TEST_P(CallStreamContinuityTest, OneSourceForwardSequenceAndEveryPacketAuthenticates) {
  handle_channel& ch = routed_call(1, kPcmu, 0);
  ch.send_seq = GetParam().first_seq;
  {
    test::CapturedStdout quiet;
    for (const Step& s : GetParam().steps) {
      run(s);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_EQ(log_.ssrcs.size(), 1u) << "voice and events of the call under one SSRC";
  EXPECT_EQ(log_.backwards_or_gaps, 0) << "every packet numbered right after the one before";
  EXPECT_EQ(log_.refused, 0) << "protected packets the far end's context refused";
  EXPECT_EQ(log_.clear_while_srtp, 0);
  EXPECT_EQ(log_.reused_keystream, 0) << "a packet index used twice under one key";
  EXPECT_EQ(log_.wrong_payload, 0);
  EXPECT_EQ(ortp_.voice_delivered, log_.voice_sent) << "the oRTP far end took every voice packet";
  std::vector<int> signalled = ortp_.events;
  signalled.erase(std::unique(signalled.begin(), signalled.end()), signalled.end());
  EXPECT_EQ(signalled, log_.keys_sent) << "the oRTP far end signalled every key";
}

// Starting near the end of the sequence space makes it wrap before the session is made anew: a
// context made again under the same key would start its rollover count at 0 again.
INSTANTIATE_TEST_SUITE_P(
    SessionsMadeAnew, CallStreamContinuityTest,
    ::testing::Values(
        AnewCase{"SrtpAfterRtp",
                 100,
                 {start17(0), voice(5), key('1'), voice(5), start103(1, 10), voice(5), key('2'), voice(5)}},
        AnewCase{"SrtpAgainSameKeysAfterAWrap",
                 65520,
                 {start103(0, 10), voice(10), key('3'), voice(10), start103(1, 10), voice(10), key('4'), voice(5)}},
        AnewCase{"SrtpAgainSamePortAndKeys",
                 65520,
                 {start103(0, 10), voice(20), start103(0, 10), voice(10), key('5'), voice(5)}},
        AnewCase{"SrtpAgainNewKeys",
                 65530,
                 {start103(0, 10), voice(5), key('6'), start103(1, 30), voice(10), key('7'), voice(5)}},
        AnewCase{"RtpOnAnotherPortThenSrtpAgain",
                 65520,
                 {start103(0, 10), voice(20), key('8'), start17(1), voice(5), key('9'), voice(5), start103(2, 10),
                  voice(5), key('#'), voice(5)}},
        AnewCase{"HoldThenRtp",
                 300,
                 {start17(0), voice(5), key('*'), hold15(), start17(0), voice(5), key('A'), voice(5)}},
        AnewCase{"HoldThenSrtpSameKeys",
                 65520,
                 {start103(0, 10), voice(20), key('B'), hold15(), start103(0, 10), voice(5), key('C'), voice(5)}}),
    [](const ::testing::TestParamInfo<AnewCase>& info) { return std::string(info.param.name); });

TEST_F(CallStreamContinuityTest, RtpOverAnSrtpCallSaysTheMediaIsNowPlain) {
  handle_channel& ch = routed_call(1, kPcmu, 0);
  {
    test::CapturedStdout quiet;
    run(start103(0, 10));
  }
  test::CapturedStdout out;
  run(start17(1));
  EXPECT_NE(out.text().find("channel 1: command 17 starts plain RTP on local port " + std::to_string(port_of_slot(1)) +
                            "; the call's media is no longer SRTP"),
            std::string::npos)
      << out.text();
  EXPECT_EQ(ch.audio_stream.srtp_on, 0u);
}

// Two phones (or two calls) that start in the same second still send as two sources.
TEST_F(CallStreamContinuityTest, CallsStartedTogetherSendUnderDifferentSsrcs) {
  std::set<uint32_t> voice_ssrcs, session_ssrcs;
  for (uint32_t num = 1; num <= 3; ++num) {
    handle_channel& ch = routed_call(num, kPcmu, static_cast<int>(num - 1));
    UdpPeer peer;
    {
      test::CapturedStdout quiet;
      start_rtp(ch, peer);
    }
    std::vector<uint8_t> frame(ch.frame_size, 0x55);
    for (int f = 0; f < 2; ++f) {
      ring_fill_slot(ch.dsp2net_ring, frame, kPcmu, static_cast<int32_t>(ch.ts_step));
      MediaPack_Jump(&ch.dsp2net_ring.write);
    }
    SendMediaPackToNET(d, &ch);
    const auto wire = peer.receive();
    ASSERT_TRUE(wire);
    const auto view = parse_rtp_packet(*wire);
    ASSERT_TRUE(view);
    EXPECT_NE(view->header.ssrc, 0u);
    voice_ssrcs.insert(view->header.ssrc);
    session_ssrcs.insert(ch.audio_stream.session->send_ssrc());
  }
  EXPECT_EQ(voice_ssrcs.size(), 3u);
  EXPECT_EQ(session_ssrcs.size(), 3u);
}

}  // namespace
}  // namespace voiced
