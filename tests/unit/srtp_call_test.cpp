// SRTP on calls inside one daemon: command 103 on two channels whose keys match crosswise, real
// sockets on 127.0.0.1 and real libsrtp on both ends. What authenticates plays; what does not
// (another key, a replay, a changed byte, a flood of forgeries under the call's SSRC) never reaches
// the library's stream state.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/dtmf.h"
#include "captured_stdout.h"
#include "rtp/srtp_start.h"
#include "rtp/telephone_events.h"
#include "rtp/uplink.h"
#include "rtp_call_fixture.h"

namespace voiced {
namespace {

using test::UdpPeer;

SrtpKeyBytes key_of(uint8_t seed) {
  SrtpKeyBytes k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 3 * i);
  return k;
}

class SrtpCallTest : public test::RtpCallTest {
 protected:
  void SetUp() override { InitSrtpData(d); }

  // Command 103 on the channel: local port, far end on 127.0.0.1, keys for each direction.
  void start_srtp(handle_channel& ch, uint16_t local, uint16_t remote, uint8_t send_seed, uint8_t recv_seed) {
    SRTP_DATA data;
    data.rtp = rtp_command(ch.channel_num, local, remote, ch.payload);
    data.local_key = key_of(send_seed);
    data.remote_key = key_of(recv_seed);
    test::CapturedStdout quiet;
    DspDaemonStartSRTP(d, data);
    EXPECT_EQ(data.local_key, SrtpKeyBytes{}) << "key bytes wiped";
    EXPECT_EQ(data.remote_key, SrtpKeyBytes{});
  }
  void send_voice(handle_channel& ch, uint8_t fill) {
    for (int i = 0; i < 2; ++i) {
      std::vector<uint8_t> frame(ch.frame_size, fill);
      ring_fill_slot(ch.dsp2net_ring, frame, static_cast<int32_t>(ch.payload), static_cast<int32_t>(ch.ts_step));
      MediaPack_Jump(&ch.dsp2net_ring.write);
    }
    SendMediaPackToNET(d, &ch);
  }
  // The first byte of each frame that reached the channel's downlink ring, oldest first.
  static std::vector<uint8_t> heard(handle_channel& ch) {
    std::vector<uint8_t> out;
    MediaRing& r = ch.net2dsp_ring;
    for (; r.read != r.write; r.read = (r.read + 1) % kRingSlots) out.push_back(r.slots[r.read].data[0]);
    return out;
  }
};

TEST_F(SrtpCallTest, VoiceAndEventsAreProtectedOnTheWireAndPlayAtTheOtherEnd) {
  handle_channel& a = routed_call(1, 0, 0);
  handle_channel& b = routed_call(2, 0, 1);
  UdpPeer spy;  // a's far end first: what a puts on the wire
  const uint16_t pa = test::free_port_pair();
  uint16_t pb = test::free_port_pair();
  while (pb >= pa - 1 && pb <= pa + 1) pb = test::free_port_pair();
  start_srtp(a, pa, spy.rtp_port(), 10, 20);
  start_srtp(b, pb, pa, 20, 10);
  ASSERT_EQ(a.audio_stream.srtp_on, 1u);

  send_voice(a, 0x41);
  const auto wire = spy.receive();
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->size(), 12u + 160u + 10u) << "header, two PCMU frames, the 80-bit tag";
  EXPECT_NE(std::vector<uint8_t>(wire->begin() + 12, wire->begin() + 12 + 160), std::vector<uint8_t>(160, 0x41))
      << "the payload is encrypted";

  // Command 17 with the same local port: only the far end moves, SRTP stays on.
  {
    test::CapturedStdout quiet;
    DSPStartRTPSession(d, rtp_command(1, pa, pb, 0));
  }
  EXPECT_EQ(a.audio_stream.srtp_on, 1u);
  send_voice(a, 0x42);
  ASSERT_EQ(receive_packets(b, 1), 1);
  EXPECT_EQ(heard(b), (std::vector<uint8_t>{0x42, 0x42}));

  // A key press under SRTP: the events authenticate at b and play the key once.
  DSP_SendRFC283ToNET(d, 1, '7');
  send_voice(a, 0x43);
  ASSERT_EQ(receive_packets(b, 1), 1);
  EXPECT_EQ(heard(b), (std::vector<uint8_t>{0x43, 0x43})) << "voice after the event still authenticates";
  EXPECT_EQ(b.tone_type, 10u) << "a DTMF digit is playing";
  EXPECT_EQ(b.dtmf_queue[0], '\0') << "the seven packets and repeats played one digit";
}

TEST_F(SrtpCallTest, WhatDoesNotAuthenticateIsDroppedAndCannotDisturbTheCall) {
  handle_channel& a = routed_call(1, 0, 0);
  handle_channel& b = routed_call(2, 0, 1);
  UdpPeer spy;
  const uint16_t pa = test::free_port_pair();
  uint16_t pb = test::free_port_pair();
  while (pb >= pa - 1 && pb <= pa + 1) pb = test::free_port_pair();
  start_srtp(a, pa, spy.rtp_port(), 10, 20);
  start_srtp(b, pb, spy.rtp_port(), 20, 10);
  std::vector<std::vector<uint8_t>> sent;
  for (uint8_t fill = 1; fill <= 4; ++fill) {
    send_voice(a, fill);
    sent.push_back(*spy.receive());
  }
  // Another key: a stream protected with a key b does not have.
  handle_channel& c = routed_call(3, 0, 2);
  start_srtp(c, test::free_port_pair(), spy.rtp_port(), 99, 98);
  send_voice(c, 0x77);
  const auto wrong_key = spy.receive();
  ASSERT_TRUE(wrong_key);

  spy.send_raw(pb, sent[0]);
  ASSERT_EQ(receive_packets(b, 1), 1);
  EXPECT_EQ(heard(b), (std::vector<uint8_t>{1, 1}));

  std::vector<uint8_t> tampered = sent[1];
  tampered[40] ^= 0x01;
  spy.send_raw(pb, sent[0]);    // replayed
  spy.send_raw(pb, tampered);   // one payload bit changed
  spy.send_raw(pb, *wrong_key);
  // Forgeries under the call's SSRC whose headers would move the library: far newer sequence
  // numbers and timestamps past the jump limit.
  const RtpPacketView genuine = *parse_rtp_packet(sent[1]);
  for (uint16_t k = 0; k < 300; ++k) {
    RtpHeaderFields h = genuine.header;
    h.seq = static_cast<uint16_t>(h.seq + 1000 + k);
    h.ts = h.ts + 50000 + 160u * k;
    std::vector<uint8_t> forged = test::rtp_datagram(h, std::vector<uint8_t>(170, static_cast<uint8_t>(k)));
    spy.send_raw(pb, forged);
    if (k % 50 == 49) {
      // Taken in batches, so that the kernel's socket buffer never overflows.
      ASSERT_TRUE(test::wait_readable(b.audio_stream.session->rtp_socket(), 2000));
      EXPECT_EQ(GetMediaPackFromNET(d, &b), 0);
    }
  }
  spy.send_raw(pb, sent[1]);
  spy.send_raw(pb, sent[2]);
  spy.send_raw(pb, sent[3]);
  ASSERT_EQ(receive_packets(b, 3), 3) << "the genuine packets still play";
  EXPECT_EQ(heard(b), (std::vector<uint8_t>{2, 2, 3, 3, 4, 4})) << "and nothing else did";
  EXPECT_EQ(GetMediaPackFromNET(d, &b), 0);
}

TEST_F(SrtpCallTest, ASecondStartReplacesSessionAndContexts) {
  handle_channel& a = routed_call(1, 0, 0);
  handle_channel& b = routed_call(2, 0, 1);
  UdpPeer peer;
  const uint16_t first = test::free_port_pair();
  start_srtp(a, first, peer.rtp_port(), 10, 20);
  ASSERT_TRUE(a.audio_stream.session);
  const uint16_t pb = test::free_port_pair();
  uint16_t second = test::free_port_pair();
  while (second >= first - 1 && second <= first + 1) second = test::free_port_pair();
  start_srtp(a, second, pb, 30, 40);
  start_srtp(b, pb, second, 40, 30);
  EXPECT_TRUE(test::port_is_free(first)) << "the first session is gone";
  send_voice(a, 0x55);
  ASSERT_EQ(receive_packets(b, 1), 1) << "the new keys are in use";
  EXPECT_EQ(heard(b), (std::vector<uint8_t>{0x55, 0x55}));
  StopRTPSession(a.audio_stream);
  EXPECT_EQ(a.audio_stream.srtp_on, 0u);
  // The call keeps its contexts for a start with the same keys; they go with the channel.
  EXPECT_TRUE(a.audio_stream.srtp.srtp_out.active());
  EXPECT_TRUE(a.audio_stream.srtp.srtp_in.active());
}

}  // namespace
}  // namespace voiced
