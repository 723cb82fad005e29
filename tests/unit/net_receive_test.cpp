// Downlink, network side: RTP packets from a real UDP peer on 127.0.0.1 taken from the session
// and split into the channel's ring; what is dropped on the way, and robustness against garbage
// and floods.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ortp/ortp.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "captured_stdout.h"
#include "platform/sim/sim_clock_devices.h"
#include "rtp/downlink.h"
#include "receive_calls.h"
#include "rtp_call_fixture.h"

namespace voiced {
namespace {

using test::UdpPeer;

class NetReceiveTest : public test::RtpCallTest {
 protected:
  // A session for the call aimed at `peer`; returns its local RTP port.
  uint16_t call_with_session(handle_channel& ch, const UdpPeer& peer) {
    test::CapturedStdout quiet;
    return start_rtp(ch, peer);
  }
  // The ts of each waiting frame, oldest first.
  std::vector<int32_t> ring_ts(const handle_channel& ch) {
    std::vector<int32_t> out;
    for (uint32_t i = ch.net2dsp_ring.read; i != ch.net2dsp_ring.write; i = (i + 1) % kRingSlots) {
      out.push_back(ch.net2dsp_ring.slots[i].ts);
    }
    return out;
  }
  const MediaPack& newest_slot(const handle_channel& ch) {
    return ch.net2dsp_ring.slots[(ch.net2dsp_ring.write + kRingSlots - 1) % kRingSlots];
  }
  // The end of a pass as the daemon's loop ends it: the pacer's wait notes which of the call's
  // sockets have input, and the next pass reads only those.
  void end_pass(const handle_channel& ch) {
    const RtpSession& s = *ch.audio_stream.session;
    d.io.watch = {s.rtp_socket(), s.rtcp_socket()};
    d.io.ready.assign(d.io.watch.size(), 0);
    SimPacer(1000).end_pass(d.io.watch, d.io.ready);
  }
  bool rtp_input_seen(const handle_channel& ch) const {
    return d.io.input_ready(ch.audio_stream.session->rtp_socket());
  }
  // One paced pass of the session's receive, taking everything the library hands over; counts
  // the receive system calls the pass made.
  std::vector<ReceivedRtp> receive_pass(handle_channel& ch, uint64_t& calls) {
    std::vector<ReceivedRtp> out;
    RtpSession& s = *ch.audio_stream.session;
    const uint64_t before = test::receive_calls();
    {
      const RtpReadPass pass(s, d.io);
      while (auto in = rtp_session_receive(s, ch.audio_stream.recv_ts += 10)) out.push_back(std::move(*in));
    }
    calls = test::receive_calls() - before;
    return out;
  }
};

TEST_F(NetReceiveTest, PacketsAreSplitIntoFramesWithTheirDistances) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  const uint16_t local = call_with_session(ch, peer);
  ch.net2dsp_ring.write = 3;  // frames from before the first packet
  for (uint16_t k = 0; k < 3; ++k) {
    peer.send_rtp(local, {false, 0, static_cast<uint16_t>(k + 1), 1000u + 160u * k, 9}, std::vector<uint8_t>(160, k));
  }
  EXPECT_EQ(receive_packets(ch, 3), 3);
  EXPECT_EQ(ch.rtp_recv_state, 2u);
  EXPECT_EQ(ch.net2dsp_ring.read, 3u) << "the first packet after a start empties the ring";
  EXPECT_EQ(ring_ts(ch), (std::vector<int32_t>{1000, 80, 80, 80, 80, 80}));
  EXPECT_EQ(ch.last_rx_ts, 1400u);
  EXPECT_EQ(ch.net2dsp_ring.slots[5].data[0], 1);
  EXPECT_EQ(ch.net2dsp_ring.slots[5].codec, 0);
  EXPECT_GE(ch.audio_stream.recv_ts, 30u) << "recv_ts moves by 10 on every receive call";
  EXPECT_EQ(ch.audio_stream.recv_ts % 10, 0u);
}

TEST_F(NetReceiveTest, APacketWithTheSameTimestampIsDropped) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  const uint16_t local = call_with_session(ch, peer);
  peer.send_rtp(local, {false, 0, 1, 800, 9}, std::vector<uint8_t>(160, 1));
  peer.send_rtp(local, {false, 0, 2, 800, 9}, std::vector<uint8_t>(160, 2));
  peer.send_rtp(local, {false, 0, 3, 960, 9}, std::vector<uint8_t>(160, 3));
  EXPECT_EQ(receive_packets(ch, 2), 2) << "the repeat never comes out of the receive";
  EXPECT_EQ(ring_ts(ch), (std::vector<int32_t>{800, 80, 80, 80}));
  EXPECT_EQ(ch.net2dsp_ring.slots[2].data[0], 3);
}

TEST_F(NetReceiveTest, AnOlderPacketIsDroppedAndANewerOneInsideThePreviousGivesANegativeDistance) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  const uint16_t local = call_with_session(ch, peer);
  peer.send_rtp(local, {false, 0, 1, 800, 9}, std::vector<uint8_t>(160, 1));
  peer.send_rtp(local, {false, 0, 2, 640, 9}, std::vector<uint8_t>(160, 2));  // older: dropped
  peer.send_rtp(local, {false, 0, 3, 840, 9}, std::vector<uint8_t>(80, 3));   // newer, overlapping
  EXPECT_EQ(receive_packets(ch, 2), 2) << "the older packet never comes out of the receive";
  EXPECT_EQ(ring_ts(ch), (std::vector<int32_t>{800, 80, -40}));
}

TEST_F(NetReceiveTest, TelephoneEventsGoToTheHookAndNeverToTheVoicePath) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  const uint16_t local = call_with_session(ch, peer);
  std::vector<RtpHeaderFields> events;
  std::vector<std::vector<uint8_t>> bodies;
  ch.audio_stream.session->telephone_event_hook = [&](RtpSession& s, const RtpPacketView& p) {
    EXPECT_EQ(&s, ch.audio_stream.session.get());
    events.push_back(p.header);
    bodies.emplace_back(p.payload.begin(), p.payload.end());
  };
  peer.send_rtp(local, {true, 101, 1, 4000, 9}, std::vector<uint8_t>{5, 0x18, 0, 160});
  peer.send_rtp(local, {false, 101, 2, 4000, 9}, std::vector<uint8_t>{5, 0x98, 1, 0x60});
  peer.send_rtp(local, {false, 0, 3, 4160, 9}, std::vector<uint8_t>(160, 7));
  EXPECT_EQ(receive_packets(ch, 1), 1) << "only the voice packet comes out of the receive";
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].marker);
  EXPECT_EQ(events[0].payload_type, 101);
  EXPECT_EQ(events[0].seq, 1);
  EXPECT_EQ(events[1].ts, 4000u);
  EXPECT_EQ(bodies[1], (std::vector<uint8_t>{5, 0x98, 1, 0x60}));
  EXPECT_EQ(ring_ts(ch), (std::vector<int32_t>{4160, 80}));
}

TEST_F(NetReceiveTest, TelephoneEventsWithoutAHookAreStillWithheld) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  const uint16_t local = call_with_session(ch, peer);
  peer.send_rtp(local, {false, 101, 1, 160, 9}, std::vector<uint8_t>{5, 0x18, 0, 160});
  peer.send_rtp(local, {false, 0, 2, 320, 9}, std::vector<uint8_t>(160, 7));
  EXPECT_EQ(receive_packets(ch, 1), 1);
  EXPECT_EQ(ring_ts(ch), (std::vector<int32_t>{320, 80}));
}

TEST_F(NetReceiveTest, PayloadTypesTheProfileDoesNotKnowAreDropped) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  const uint16_t local = call_with_session(ch, peer);
  peer.send_rtp(local, {false, 55, 1, 160, 9}, std::vector<uint8_t>(160, 1));
  peer.send_rtp(local, {false, 3, 2, 320, 9}, std::vector<uint8_t>(160, 2));
  peer.send_rtp(local, {false, 8, 3, 480, 9}, std::vector<uint8_t>(160, 3));  // known: accepted
  EXPECT_EQ(receive_packets(ch, 1), 1);
  EXPECT_EQ(ring_ts(ch), (std::vector<int32_t>{480, 80}));
  EXPECT_EQ(ch.net2dsp_ring.slots[0].codec, 8);
  EXPECT_EQ(ch.audio_stream.session->send_payload_type(), 0) << "outgoing voice keeps the DSP's codec";
}

TEST_F(NetReceiveTest, MalformedDatagramsAreDroppedAndTheStreamGoesOn) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  const uint16_t local = call_with_session(ch, peer);
  std::vector<std::vector<uint8_t>> junk = {
      {},
      {0x80},
      std::vector<uint8_t>(11, 0x80),
      test::rtp_datagram({false, 0, 1, 160, 9}, {}),  // header only
  };
  auto v1 = test::rtp_datagram({false, 0, 2, 320, 9}, std::vector<uint8_t>(160));
  v1[0] = 0x40;  // version 1
  junk.push_back(v1);
  auto v0 = v1;
  v0[0] = 0x00;
  junk.push_back(v0);
  auto csrc = test::rtp_datagram({false, 0, 3, 480, 9}, std::vector<uint8_t>(8));
  csrc[0] = 0x8F;  // 15 CSRCs announced, 2 present
  junk.push_back(csrc);
  auto ext = test::rtp_datagram({false, 0, 4, 640, 9}, std::vector<uint8_t>(8, 0xFF));
  ext[0] = 0x90;  // an extension of 65535 words
  junk.push_back(ext);
  for (int i = 0; i < 50; ++i) {
    std::vector<uint8_t> noise(static_cast<size_t>(13 + i * 29), 0);
    for (size_t k = 0; k < noise.size(); ++k) noise[k] = static_cast<uint8_t>((k * 131 + i * 17) ^ 0x5C);
    // Not RTP version 2, or version 2 with a payload type outside the profile: noise, whatever
    // its other bytes say.
    noise[0] = static_cast<uint8_t>((noise[0] & 0x3F) | (i % 4 == 2 ? 0x80 : (i % 4) << 6));
    if (i % 4 == 2) noise[1] = static_cast<uint8_t>(96 + i % 30);
    junk.push_back(noise);
  }
  for (const auto& j : junk) peer.send_raw(local, j);
  peer.send_rtp(local, {false, 0, 50, 8000, 9}, std::vector<uint8_t>(160, 0x77));
  while (ring_pending(ch.net2dsp_ring) == 0 || newest_slot(ch).data[0] != 0x77) {
    if (GetMediaPackFromNET(d, &ch) == 0) {
      ASSERT_TRUE(test::wait_readable(ch.audio_stream.session->rtp_socket(), 2000)) << "the last packet never came";
    }
  }
  EXPECT_EQ(ring_pending(ch.net2dsp_ring), 2) << "only the well-formed packet left frames";
  EXPECT_EQ(newest_slot(ch).len, 80);
}

TEST_F(NetReceiveTest, AnOversizedDatagramIsCutNotOverrun) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  const uint16_t local = call_with_session(ch, peer);
  peer.send_rtp(local, {false, 0, 1, 160, 9}, std::vector<uint8_t>(4000, 0x11));
  EXPECT_EQ(receive_packets(ch, 1), 1);
  // The library reads at most 1500 bytes: 1488 of payload, 18 whole frames and a part, so 17.
  EXPECT_EQ(ring_pending(ch.net2dsp_ring), 17);
}

TEST_F(NetReceiveTest, AFloodCannotHoldThePassInOneChannel) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  const uint16_t local = call_with_session(ch, peer);
  std::atomic<bool> flooding{true};
  std::thread sender([&] {
    const std::vector<uint8_t> voice(160, 0x10);
    for (uint32_t k = 0; flooding; ++k) {
      peer.send_rtp(local, {false, 0, static_cast<uint16_t>(k), 160u * (k + 1), 9}, voice);
    }
  });
  ASSERT_TRUE(test::wait_readable(ch.audio_stream.session->rtp_socket(), 2000));
  int total = 0;
  for (int pass = 0; pass < 50; ++pass) {
    const int got = GetMediaPackFromNET(d, &ch);  // returns although packets keep coming
    EXPECT_LE(got, kMaxRxPacketsPerPass);
    total += got;
  }
  flooding = false;
  sender.join();
  EXPECT_GT(total, 0);
  EXPECT_EQ(ch.rtp_recv_state, 2u);
}

TEST_F(NetReceiveTest, APassReadsABoundedNumberOfDatagramsAndLeavesTheRestForTheNext) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  const uint16_t local = call_with_session(ch, peer);
  constexpr int kSent = 120;
  for (uint16_t k = 1; k <= kSent; ++k) {
    peer.send_rtp(local, {false, 0, k, 80u * k, 9}, std::vector<uint8_t>(80, static_cast<uint8_t>(k)));
  }
  // Each pass takes at most its share from the kernel; the rest is still waiting when the next
  // wait looks, so it is read without any new input.
  const int expected[] = {kMaxDatagramsPerPass, kMaxDatagramsPerPass, kSent - 2 * kMaxDatagramsPerPass};
  for (int want : expected) {
    end_pass(ch);
    ASSERT_TRUE(rtp_input_seen(ch)) << "datagrams are left in the kernel";
    EXPECT_EQ(GetMediaPackFromNET(d, &ch), want);
  }
  end_pass(ch);
  EXPECT_FALSE(rtp_input_seen(ch)) << "everything was read";
  EXPECT_EQ(GetMediaPackFromNET(d, &ch), 0);
  EXPECT_EQ(ring_pending(ch.net2dsp_ring), kSent) << "nothing was lost on the way";
  EXPECT_EQ(newest_slot(ch).data[0], kSent);
}

// What waits when a pass begins is read with one system call, and none is spent finding the
// socket empty; the library still gets each datagram as its own read would give it: in order,
// with its own sender (the sender lock and the packet's source go by it), the time it arrived
// and its TTL.
TEST_F(NetReceiveTest, WhatWaitsBeforeAPassIsReadWithOneCallEachDatagramWithItsSender) {
  constexpr in_addr_t kSecondHost = 0x7F000002;  // 127.0.0.2, also loopback
  int default_ttl = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_default_ttl") >> default_ttl;
  const struct {
    std::string name;
    uint16_t datagrams;  // odd sequence numbers from 127.0.0.1, even ones from 127.0.0.2
    bool lock_to_second;
    std::vector<uint16_t> returned;
  } cases[] = {
      {"one datagram", 1, false, {1}},
      {"two senders, interleaved", 6, false, {1, 2, 3, 4, 5, 6}},
      {"two senders, the session takes only the second", 6, true, {2, 4, 6}},
  };
  uint32_t num = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer first;
    UdpPeer second(kSecondHost);
    handle_channel& ch = routed_call(num++, 0);
    const uint16_t local = call_with_session(ch, first);
    RtpSession& s = *ch.audio_stream.session;
    s.locked_sender_addr = c.lock_to_second ? htonl(kSecondHost) : 0;
    timeval sent{};
    gettimeofday(&sent, nullptr);
    for (uint16_t k = 1; k <= c.datagrams; ++k) {
      (k % 2 ? first : second).send_rtp(local, {false, 0, k, 160u * k, 9}, std::vector<uint8_t>(160, static_cast<uint8_t>(k)));
    }
    end_pass(ch);
    ASSERT_TRUE(rtp_input_seen(ch));
    uint64_t calls = 0;
    const std::vector<ReceivedRtp> got = receive_pass(ch, calls);
    EXPECT_EQ(calls, 1u) << "one read for everything waiting, none that finds the socket empty";
    std::vector<uint16_t> seqs;
    for (const ReceivedRtp& in : got) {
      ASSERT_TRUE(in.header_ok);
      const uint16_t seq = in.packet.header.seq;
      seqs.push_back(seq);
      SCOPED_TRACE("seq " + std::to_string(seq));
      EXPECT_EQ(in.packet.payload[0], seq);
      const UdpPeer& sender = seq % 2 ? first : second;
      EXPECT_EQ(ntohl(in.source.sin_addr.s_addr), seq % 2 ? INADDR_LOOPBACK : kSecondHost);
      EXPECT_EQ(ntohs(in.source.sin_port), sender.rtp_port());
      const msgb& m = *in.message;
      EXPECT_EQ(m.ttl_or_hl, default_ttl);
      const double arrived = m.timestamp.tv_sec - sent.tv_sec + (m.timestamp.tv_usec - sent.tv_usec) / 1e6;
      EXPECT_GE(arrived, -0.001) << "the kernel's reception time";
      EXPECT_LT(arrived, 5.0);
    }
    EXPECT_EQ(seqs, c.returned);
    EXPECT_EQ(s.foreign_sender_seen, c.lock_to_second);
  }
}

TEST_F(NetReceiveTest, ABatchTakesNoMoreThanThePassMayReadAndLeavesTheRestInOrder) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  const uint16_t local = call_with_session(ch, peer);
  constexpr uint16_t kSent = kMaxDatagramsPerPass + 5;
  for (uint16_t k = 1; k <= kSent; ++k) {
    peer.send_rtp(local, {false, 0, k, 160u * k, 9}, std::vector<uint8_t>(160, static_cast<uint8_t>(k)));
  }
  uint16_t next_seq = 1;
  for (const int want : {int{kMaxDatagramsPerPass}, 5}) {
    end_pass(ch);
    ASSERT_TRUE(rtp_input_seen(ch)) << "what the bound left is still in the kernel";
    uint64_t calls = 0;
    const std::vector<ReceivedRtp> got = receive_pass(ch, calls);
    EXPECT_EQ(calls, 1u);
    ASSERT_EQ(static_cast<int>(got.size()), want);
    for (const ReceivedRtp& in : got) EXPECT_EQ(in.packet.header.seq, next_seq++);
  }
  end_pass(ch);
  EXPECT_FALSE(rtp_input_seen(ch));
  uint64_t calls = 0;
  EXPECT_TRUE(receive_pass(ch, calls).empty());
  EXPECT_EQ(calls, 0u) << "a socket the wait did not see readable is not read";
}

TEST_F(NetReceiveTest, ASocketTheWaitDidNotSeeReadableIsNotRead) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  const uint16_t local = call_with_session(ch, peer);
  end_pass(ch);  // nothing has arrived yet
  peer.send_rtp(local, {false, 0, 1, 160, 9}, std::vector<uint8_t>(160, 1));
  ASSERT_TRUE(test::wait_readable(ch.audio_stream.session->rtp_socket(), 2000));
  EXPECT_EQ(GetMediaPackFromNET(d, &ch), 0) << "the pass goes by what the wait saw";
  EXPECT_EQ(ring_pending(ch.net2dsp_ring), 0);
  end_pass(ch);
  EXPECT_TRUE(rtp_input_seen(ch));
  EXPECT_EQ(GetMediaPackFromNET(d, &ch), 1);
  EXPECT_EQ(ring_pending(ch.net2dsp_ring), 2);

  // Outside the paced pass (a receive of its own, as the paging receiver makes) the session
  // reads what has arrived: the pass left no gate closed behind it.
  end_pass(ch);
  peer.send_rtp(local, {false, 0, 2, 320, 9}, std::vector<uint8_t>(160, 2));
  ASSERT_TRUE(test::wait_readable(ch.audio_stream.session->rtp_socket(), 2000));
  EXPECT_TRUE(audio_rtp_session_recvm_with_ts(ch.audio_stream, ch.audio_stream.recv_ts += 10));
}

// A far end that changes (command 17 re-targets the call after a transfer, or the same sender
// restarts its numbering) is heard from its first packet when its timestamps are newer.
TEST_F(NetReceiveTest, ANewStreamWithNewerTimestampsPlaysAtOnce) {
  constexpr uint32_t kOldSsrc = 9, kNewSsrc = 77;
  constexpr uint32_t kBaseTs = 100000;
  const struct {
    std::string name;
    bool retarget;  // command 17 moves the call to a new far end
    uint32_t ssrc;
    uint16_t seq;
    int32_t ts_from_last;  // first timestamp of the new stream against the last one played
  } cases[] = {
      {"new far end, new SSRC, sequence behind", true, kNewSsrc, 10, 160},
      {"new far end, new SSRC, sequence ahead", true, kNewSsrc, 4000, 160},
      {"new far end, timestamps far ahead", true, kNewSsrc, 10, 900000},
      {"new far end, timestamps far behind", true, kNewSsrc, 10, -900000},
      {"same sender, sequence restarted", false, kOldSsrc, 0, 160},
  };
  uint32_t num = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer old_end, new_end;
    handle_channel& ch = routed_call(num++, 0);
    const uint16_t local = call_with_session(ch, old_end);
    for (uint16_t k = 0; k < 20; ++k) {
      old_end.send_rtp(local, {false, 0, static_cast<uint16_t>(1000 + k), kBaseTs + 160u * k, kOldSsrc},
                       std::vector<uint8_t>(160, 0x11));
    }
    ASSERT_EQ(receive_packets(ch, 20), 20);
    const uint32_t last_ts = kBaseTs + 160u * 19;
    const UdpPeer* sender = &old_end;
    if (c.retarget) {
      test::CapturedStdout quiet;
      DSPStartRTPSession(d, rtp_command(ch.channel_num, local, new_end.rtp_port(), 0));
      sender = &new_end;
    }
    const uint32_t first_ts = last_ts + static_cast<uint32_t>(c.ts_from_last);
    for (uint16_t k = 0; k < 3; ++k) {
      sender->send_rtp(local, {false, 0, static_cast<uint16_t>(c.seq + k), first_ts + 160u * k, c.ssrc},
                       std::vector<uint8_t>(160, static_cast<uint8_t>(0x20 + k)));
    }
    // Of 60 ms of audio, the same sender's restarted stream plays whole; a new sender is followed
    // from its second packet on (the first is its probation).
    const int played = c.ssrc == kOldSsrc ? 3 : 2;
    ASSERT_EQ(receive_packets(ch, played), played);
    EXPECT_EQ(ring_pending(ch.net2dsp_ring), 40 + 2 * played);
    EXPECT_EQ(ch.net2dsp_ring.slots[40].data[0], 0x20 + 3 - played);
    EXPECT_EQ(newest_slot(ch).data[0], 0x22);

    // A late packet of the stream that was left behind does not interrupt the new one.
    old_end.send_rtp(local, {false, 0, 1020, first_ts + 160u, kOldSsrc}, std::vector<uint8_t>(160, 0x33));
    sender->send_rtp(local, {false, 0, static_cast<uint16_t>(c.seq + 3), first_ts + 480u, c.ssrc},
                     std::vector<uint8_t>(160, 0x23));
    EXPECT_EQ(receive_packets(ch, 1), 1);
    EXPECT_EQ(newest_slot(ch).data[0], 0x23);
    EXPECT_EQ(ring_pending(ch.net2dsp_ring), 40 + 2 * played + 2);
  }
}

// The jump limit (10000 units, 1.25 s) is the same distance from the last packet played whether
// or not late packets are kept. A silence shorter than it is no new stream: the packet queued
// before the first one after it is played. A sender that restarts further back than it is a new
// stream: only its first packet is lost.
TEST_F(NetReceiveTest, TheJumpLimitIsTheSameWithLatePacketsKept) {
  constexpr uint32_t kTs = 50000;
  constexpr uint32_t kLast = kTs + 160u * 4;  // the fifth packet, the last one played
  struct Sent {
    uint16_t seq;
    uint32_t ts;
    uint8_t byte;
  };
  const struct {
    const char* name;
    std::vector<Sent> sent;  // reach the socket together
    int played;              // of them, the last ones
  } cases[] = {
      {"a silence of 875 ms", {{105, kLast + 160u, 0x55}, {106, kLast + 160u + 7000u, 0x66}}, 2},
      {"numbering and timestamps restarted 1.5 s back",
       {{3, kLast - 12000u, 0x70}, {4, kLast - 11840u, 0x71}, {5, kLast - 11680u, 0x72}},
       2},
  };
  uint32_t num = 1;
  for (const auto& c : cases) {
    for (const bool in_order : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_order ? ", late packets kept" : ", late packets dropped"));
      d.rtp_reorder = in_order;
      UdpPeer peer;
      handle_channel& ch = routed_call(num++, 0);
      const uint16_t local = call_with_session(ch, peer);
      for (uint16_t k = 0; k < 5; ++k) {
        peer.send_rtp(local, {false, 0, static_cast<uint16_t>(100 + k), kTs + 160u * k, 9},
                      std::vector<uint8_t>(160, static_cast<uint8_t>(k)));
      }
      ASSERT_EQ(receive_packets(ch, 5), 5);
      for (const Sent& p : c.sent) peer.send_rtp(local, {false, 0, p.seq, p.ts, 9}, std::vector<uint8_t>(160, p.byte));
      ASSERT_TRUE(test::wait_readable(ch.audio_stream.session->rtp_socket(), 2000));
      int got = 0;
      {
        test::CapturedStdout quiet;
        for (int pass = 0; pass < 10 && got < c.played; ++pass) {
          got += GetMediaPackFromNET(d, &ch);
          if (got < c.played) test::wait_readable(ch.audio_stream.session->rtp_socket(), 50);
        }
      }
      EXPECT_EQ(got, c.played);
      EXPECT_EQ(ring_pending(ch.net2dsp_ring), 10 + 2 * c.played);
      EXPECT_EQ(ch.net2dsp_ring.slots[10].data[0], c.sent[c.sent.size() - static_cast<size_t>(c.played)].byte);
      EXPECT_EQ(newest_slot(ch).data[0], c.sent.back().byte);
    }
  }
}

TEST_F(NetReceiveTest, PaddingIsNotPlayed) {
  const struct {
    std::string name;
    uint32_t payload;
    std::vector<uint8_t> audio;
    std::vector<uint8_t> padding;  // its last byte is the count
    int frames;                    // frames played
  } cases[] = {
      {"G.711 with 4 bytes of padding", 0, std::vector<uint8_t>(160, 0x41), {0, 0, 0, 4}, 2},
      {"G.729 with a frame's worth of padding", 18, std::vector<uint8_t>(20, 0x42), {0x55, 0, 0, 0, 0, 0, 0, 0, 0, 10}, 2},
      {"G.723.1 with padding that reads as frames", 4, std::vector<uint8_t>(24, 0x40), {0x03, 0x03, 0x03}, 1},
      {"a count longer than the payload", 0, std::vector<uint8_t>(160, 0x44), {0, 200}, 0},
      {"a count of zero", 0, std::vector<uint8_t>(160, 0x45), {0, 0}, 0},
  };
  uint32_t num = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer peer;
    handle_channel& ch = routed_call(num++, c.payload);
    const uint16_t local = call_with_session(ch, peer);
    std::vector<uint8_t> body = c.audio;
    body.insert(body.end(), c.padding.begin(), c.padding.end());
    auto datagram = test::rtp_datagram({false, static_cast<uint8_t>(c.payload), 1, 480, 9}, body);
    datagram[0] |= 0x20;  // P: the payload ends in padding
    peer.send_raw(local, datagram);
    // A plain packet after it shows that the stream goes on either way.
    const size_t frame = c.payload == 4 ? 24 : c.payload == 18 ? 10 : 80;
    peer.send_rtp(local, {false, static_cast<uint8_t>(c.payload), 2, 960, 9}, std::vector<uint8_t>(frame, 0x70));
    while (ring_pending(ch.net2dsp_ring) == 0 || newest_slot(ch).data[0] != 0x70) {
      if (GetMediaPackFromNET(d, &ch) == 0) {
        ASSERT_TRUE(test::wait_readable(ch.audio_stream.session->rtp_socket(), 2000)) << "the last packet never came";
      }
    }
    EXPECT_EQ(ring_pending(ch.net2dsp_ring), c.frames + 1);
    for (int i = 0; i < c.frames; ++i) {
      const MediaPack& slot = ch.net2dsp_ring.slots[static_cast<size_t>(i)];
      EXPECT_EQ(slot.len, static_cast<int32_t>(frame)) << "frame " << i;
      EXPECT_EQ(slot.data[0], c.audio[0]) << "frame " << i;
    }
  }
}

TEST_F(NetReceiveTest, ReceivedAudioIsNotKeptWhileItCannotBePlayed) {
  const struct {
    std::string name;
    uint32_t payload;
    int32_t output;
    bool file_playing;
    uint32_t tone;
    bool kept;
  } cases[] = {
      {"handset output", 0, 1, false, 0, true},
      {"no output", 0, -1, false, 0, false},
      {"a file plays", 0, 1, true, 0, false},
      {"G.711 during a tone", 0, 1, false, 3, true},
      {"G.723.1 during a tone", 4, 1, false, 3, false},
  };
  uint32_t num = 1;
  for (const auto& c : cases) {
    UdpPeer peer;
    handle_channel& ch = routed_call(num++, c.payload);
    const uint16_t local = call_with_session(ch, peer);
    ch.NET2DSP_direct = c.output;
    if (c.file_playing) {
      ch.play_voc.ItemList = std::make_unique<PLAYDATA>();
      ch.play_voc.CurItem = ch.play_voc.ItemList.get();
    }
    ch.tone_type = c.tone;
    const size_t frame = c.payload == 4 ? 24 : 80;
    const uint32_t step = c.payload == 4 ? 240 : 80;
    for (uint16_t k = 0; k < 3; ++k) {
      peer.send_rtp(local, {false, static_cast<uint8_t>(c.payload), k, step * (k + 1), 9},
                    std::vector<uint8_t>(frame, static_cast<uint8_t>(0x10 + k * 4)));  // low bits 0: 24-byte G.723.1
    }
    EXPECT_EQ(receive_packets(ch, 3), 3) << c.name;
    EXPECT_EQ(ring_pending(ch.net2dsp_ring), c.kept ? 3 : 0) << c.name;
    if (!c.kept) {
      EXPECT_EQ(ch.net2dsp_ring.slots[0].data[0], 0x18) << c.name << ": each frame overwrote the last";
    }
  }
}

TEST_F(NetReceiveTest, ReceivedFramesGoToTheRecording) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 4);
  const uint16_t local = call_with_session(ch, peer);
  ch.rec_timer = 1;
  ch.rec_source = 1;
  ch.rec_file.reset(std::tmpfile());
  std::vector<uint8_t> frames = {0x01};  // a 20-byte frame, then a 24-byte one
  frames.resize(20, 0x33);
  frames.push_back(0x00);
  frames.resize(44, 0x44);
  peer.send_rtp(local, {false, 4, 1, 240, 9}, frames);
  EXPECT_EQ(receive_packets(ch, 1), 1);
  EXPECT_EQ(ring_pending(ch.net2dsp_ring), 0);
  EXPECT_EQ(std::ftell(ch.rec_file.get()), 48) << "the 20-byte frame is stored as 24 bytes";
}

TEST_F(NetReceiveTest, NothingIsReceivedWithoutASessionOrAFrameLayout) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  EXPECT_EQ(GetMediaPackFromNET(d, &ch), 0);
  EXPECT_EQ(GetMediaPackFromNET(d, nullptr), 0);
  const uint16_t local = call_with_session(ch, peer);
  ch.frame_size = 0;
  peer.send_rtp(local, {false, 0, 1, 160, 9}, std::vector<uint8_t>(160));
  EXPECT_EQ(receive_packets(ch, 1), 1);
  EXPECT_EQ(ring_pending(ch.net2dsp_ring), 0);
}

}  // namespace
}  // namespace voiced

namespace voiced {
namespace {

// Two far ends sending at once (the old one still talks for a moment after a transfer re-targets
// the call, or a stray sender on the port): packets interleave, A B A B. Whichever stream plays,
// it must not change back and forth every two packets, each change restarting the stream.
TEST_F(NetReceiveTest, TwoSendersAtOnceDoNotTakeTurnsEveryOtherPacket) {
  UdpPeer a;
  UdpPeer b;
  handle_channel& ch = routed_call(1, 0);
  const uint16_t local = call_with_session(ch, a);
  std::vector<int> origin;  // which sender each stored frame came from
  for (uint16_t k = 0; k < 12; ++k) {
    for (int who : {1, 2}) {
      const UdpPeer& peer = who == 1 ? a : b;
      const uint32_t base = who == 1 ? 1'000'000u : 3'000'000u;
      const uint16_t seq = static_cast<uint16_t>((who == 1 ? 100 : 5000) + k);
      peer.send_rtp(local, {false, 0, seq, base + 160u * k, who == 1 ? 11u : 22u},
                    std::vector<uint8_t>(160, static_cast<uint8_t>(who)));
      ASSERT_TRUE(test::wait_readable(ch.audio_stream.session->rtp_socket(), 2000));
      const uint32_t before = ch.net2dsp_ring.write;
      GetMediaPackFromNET(d, &ch);
      for (uint32_t i = before; i != ch.net2dsp_ring.write; i = (i + 1) % kRingSlots) {
        origin.push_back(ch.net2dsp_ring.slots[i].data[0]);
      }
    }
  }
  int changes = 0;
  for (size_t i = 1; i < origin.size(); ++i) changes += origin[i] != origin[i - 1];
  EXPECT_LE(changes, 1) << "the played stream changed " << changes << " times in " << origin.size() << " frames";
}

// An empty and a garbage datagram in the middle of a batch: the datagrams after them are still
// handed over in the same pass, and the next pass reads only what came since.
TEST_F(NetReceiveTest, EmptyAndGarbageDatagramsInABatchLeaveNothingForTheNextPass) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  const uint16_t local = call_with_session(ch, peer);
  const int rtp = ch.audio_stream.session->rtp_socket();
  peer.send_rtp(local, {false, 0, 1, 160, 9}, std::vector<uint8_t>(160, 1));
  peer.send_raw(local, std::vector<uint8_t>{});
  peer.send_rtp(local, {false, 0, 2, 320, 9}, std::vector<uint8_t>(160, 2));
  peer.send_raw(local, std::vector<uint8_t>(7, 0xFF));
  peer.send_rtp(local, {false, 0, 3, 480, 9}, std::vector<uint8_t>(160, 3));
  const auto pass_seqs = [&] {
    end_pass(ch);
    uint64_t calls = 0;
    std::vector<uint16_t> seqs;
    for (const ReceivedRtp& in : receive_pass(ch, calls)) seqs.push_back(in.packet.header.seq);
    return seqs;
  };
  ASSERT_TRUE(test::wait_readable(rtp, 2000));  // loopback queues each datagram as it is sent
  EXPECT_EQ(pass_seqs(), (std::vector<uint16_t>{1, 2, 3}));
  peer.send_rtp(local, {false, 0, 4, 640, 9}, std::vector<uint8_t>(160, 4));
  ASSERT_TRUE(test::wait_readable(rtp, 2000));
  EXPECT_EQ(pass_seqs(), (std::vector<uint16_t>{4}));
}

}  // namespace
}  // namespace voiced
