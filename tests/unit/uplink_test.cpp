// Uplink: DSP packets captured into the ring (recording fake driver), and RTP packets sent from
// the ring to a real UDP peer on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "captured_stdout.h"
#include "rtp/uplink.h"
#include "rtp_call_fixture.h"

namespace voiced {
namespace {

using test::QueuedPacket;
using test::UdpPeer;

// A DSP voice packet: RTP header with the codec's payload type, then `frames` frames.
QueuedPacket dsp_voice(int payload_type, size_t frames, size_t frame_size, uint8_t fill = 0x11, size_t extra = 0) {
  QueuedPacket p;
  // With frames 2, frame_size 10 and extra 2 this gives 12 + 20 + 2 = 34 bytes, so the payload is
  // 22 bytes. The extra bytes follow the last whole frame and keep the fill value.
  p.bytes.assign(12 + frames * frame_size + extra, fill);
  write_rtp_header(p.bytes, {false, static_cast<uint8_t>(payload_type), 9, 9, 9});
  // The first byte of each frame is overwritten with its index, so a test can tell which frame
  // landed in which slot; the other bytes stay at fill.
  for (size_t i = 0; i < frames; ++i) p.bytes[12 + i * frame_size] = static_cast<uint8_t>(i);
  return p;
}

// Tests either queue packets in the fake driver and run CheckMediaPackFromDSP, or place frames in
// the ring with capture_frames and run SendMediaPackToNET, so each half of the uplink can fail on
// its own.
class UplinkTest : public test::RtpCallTest {
 protected:
  // Frames as the capture stores them.
  void capture_frames(handle_channel& ch, int n, uint8_t first_byte = 0) {
    // Bypasses the driver and writes whole frames straight into the ring. Each slot is filled
    // first and the write position moved afterwards, because the fill goes to the slot being
    // written. Every byte of frame i is first_byte + i, which lets a receiver check order across
    // packets.
    for (int i = 0; i < n; ++i) {
      std::vector<uint8_t> frame(ch.frame_size, static_cast<uint8_t>(first_byte + i));
      ring_fill_slot(ch.dsp2net_ring, frame, static_cast<int32_t>(ch.payload), static_cast<int32_t>(ch.ts_step));
      MediaPack_Jump(&ch.dsp2net_ring.write);
    }
  }
  size_t get_packet_calls() { return driver().count(dsp::GET_PACKET_CMD_E); }
};

TEST_F(UplinkTest, StoresEachFrameOfADspPacket) {
  handle_channel& ch = routed_call(1, 0);
  driver().queue_packet(dsp_voice(0, 2, 80));
  EXPECT_EQ(CheckMediaPackFromDSP(d, &ch), 1) << "one packet handled, then the DSP had nothing";
  ASSERT_EQ(ring_pending(ch.dsp2net_ring), 2);
  for (int i = 0; i < 2; ++i) {
    const MediaPack& slot = ch.dsp2net_ring.slots[static_cast<size_t>(i)];
    EXPECT_EQ(slot.len, 80);
    EXPECT_EQ(slot.codec, 0);
    // The slot's timestamp is the length of one frame in ticks, not a copy from the packet, whose
    // header was built with 9s.
    EXPECT_EQ(slot.ts, 80);
    EXPECT_EQ(slot.valid, 1);
    EXPECT_EQ(slot.data[0], i);
  }
  EXPECT_EQ(ch.dsp_frames_in, 2u);
}

TEST_F(UplinkTest, G729PayloadOf22BytesGivesTwoFrames) {
  handle_channel& ch = routed_call(1, 18);
  // The payload is 22 bytes and a frame is 10, so 22 / 10 gives two whole frames and the last 2
  // bytes must not become a third, shorter one.
  driver().queue_packet(dsp_voice(18, 2, 10, 0x11, 2));
  CheckMediaPackFromDSP(d, &ch);
  EXPECT_EQ(ring_pending(ch.dsp2net_ring), 2);
  EXPECT_EQ(ch.dsp_frames_in, 2u);
  EXPECT_EQ(ch.dsp2net_ring.slots[1].len, 10);
}

TEST_F(UplinkTest, TakesAtMostTwelveDspPacketsPerPass) {
  handle_channel& ch = routed_call(1, 0);
  // Twelve packets of two frames make the 24 pending frames, and 15 - 12 leaves three in the
  // driver. The return value separates the two endings: 0 when the limit stopped the pass,
  // otherwise the number of voice packets handled before the DSP ran empty.
  for (int i = 0; i < 15; ++i) driver().queue_packet(dsp_voice(0, 2, 80));
  EXPECT_EQ(CheckMediaPackFromDSP(d, &ch), 0) << "the limit, not an empty DSP, ended the pass";
  EXPECT_EQ(ring_pending(ch.dsp2net_ring), 24);
  EXPECT_EQ(driver().queued_packets(), 3u);
  EXPECT_EQ(CheckMediaPackFromDSP(d, &ch), 3);
}

TEST_F(UplinkTest, AnElevenFramePacketEndsTheCaptureUnlessTheStreamJustStarted) {
  // State 1 is the only one of the three that accepts the 11-frame packet, giving 1 + 11 + 1 = 13
  // frames. In states 2 and 0 the first packet's frame is kept, the long packet is consumed
  // without being stored, and the third packet stays in the driver.
  for (uint32_t state : {2u, 0u, 1u}) {
    handle_channel& ch = routed_call(state + 1, 18);
    ch.rtp_recv_state = state;
    driver().queue_packet(dsp_voice(18, 1, 10));
    driver().queue_packet(dsp_voice(18, 11, 10));
    driver().queue_packet(dsp_voice(18, 1, 10));
    const int result = CheckMediaPackFromDSP(d, &ch);
    if (state == 1) {
      EXPECT_EQ(result, 3);
      EXPECT_EQ(ring_pending(ch.dsp2net_ring), 13);
    } else {
      EXPECT_EQ(result, 0) << "state " << state;
      EXPECT_EQ(ring_pending(ch.dsp2net_ring), 1) << "state " << state << ": the long packet is dropped";
      EXPECT_EQ(driver().queued_packets(), 1u) << "and the pass ends";
      // Drains the packet left behind, since the driver is shared by all iterations and a leftover
      // would come first in the next state's capture.
      CheckMediaPackFromDSP(d, &ch);
    }
  }
}

TEST_F(UplinkTest, PacketsOfAnotherCodecAreDroppedWithAShortPause) {
  std::vector<uint64_t> sleeps;
  // The sleep is recorded instead of performed, so the test can check both how many pauses were
  // taken and how long they were: 1 microsecond for each of the two payload type 8 packets, none
  // for the matching one.
  platform_.sleep_us = [&](uint64_t us) { sleeps.push_back(us); };
  handle_channel& ch = routed_call(1, 0);
  driver().queue_packet(dsp_voice(8, 2, 80));
  driver().queue_packet(dsp_voice(8, 2, 80));
  driver().queue_packet(dsp_voice(0, 2, 80));
  EXPECT_EQ(CheckMediaPackFromDSP(d, &ch), 1);
  EXPECT_EQ(ring_pending(ch.dsp2net_ring), 2);
  EXPECT_EQ(sleeps, (std::vector<uint64_t>{1, 1}));
}

TEST_F(UplinkTest, NothingIsReadWithoutAnOpenDspChannel) {
  handle_channel& ch = routed_call(1, 0);
  driver().queue_packet(dsp_voice(0, 2, 80));
  EXPECT_EQ(CheckMediaPackFromDSP(d, nullptr), 0);
  // Each guard is tested alone: the port state is restored before the channel number is made
  // invalid. The zero call count proves that the driver was not even asked, so the queued packet
  // is still there.
  port(0).state = 0;
  EXPECT_EQ(CheckMediaPackFromDSP(d, &ch), 0);
  port(0).state = 1;
  ch.dsp_channel = -1;
  EXPECT_EQ(CheckMediaPackFromDSP(d, &ch), 0);
  EXPECT_EQ(get_packet_calls(), 0u);
  EXPECT_EQ(driver().queued_packets(), 1u);
}

TEST_F(UplinkTest, CapturedFramesGoToTheRecordingInsteadOfTheRing) {
  handle_channel& ch = routed_call(1, 0);
  ch.rec_timer = 1;
  ch.rec_source = 2;
  // rec_file owns the stream from here on. The position read at the end is the number of bytes
  // written, 2 frames of 80 = 160, and ftell counts bytes still in the stdio buffer, so no flush
  // is needed.
  ch.rec_file.reset(std::tmpfile());
  ASSERT_TRUE(ch.rec_file);
  driver().queue_packet(dsp_voice(0, 2, 80, 0x33));
  CheckMediaPackFromDSP(d, &ch);
  EXPECT_EQ(ring_pending(ch.dsp2net_ring), 0);
  EXPECT_EQ(ch.dsp_frames_in, 2u) << "recorded frames still pace the downlink";
  EXPECT_EQ(std::ftell(ch.rec_file.get()), 160);
}

TEST_F(UplinkTest, AFilePlayedToTheFarEndTakesThePlaceOfTheCapturedFrames) {
  // With PlayMode 1 the captured frames are kept out of the ring; with PlayMode 2 they are stored
  // as usual. In both modes dsp_frames_in must still rise by two.
  for (uint32_t mode : {1u, 2u}) {
    handle_channel& ch = routed_call(mode, 0);
    ch.play_voc.PlayTimes = 1;
    ch.play_voc.PlayMode = mode;
    ch.play_voc.ItemList = std::make_unique<PLAYDATA>();
    // CurItem only points into the list that ItemList owns, so it is valid just as long as that
    // list lives.
    ch.play_voc.CurItem = ch.play_voc.ItemList.get();
    driver().queue_packet(dsp_voice(0, 2, 80));
    CheckMediaPackFromDSP(d, &ch);
    EXPECT_EQ(ring_pending(ch.dsp2net_ring), mode == 2 ? 2 : 0) << "mode " << mode;
    EXPECT_EQ(ch.dsp_frames_in, 2u) << "the captured frames still pace the downlink";
  }
}

TEST_F(UplinkTest, DspRtcpIsForwardedAtOnceWithTheChannelSsrc) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  start_rtp(ch, peer);
  ch.send_ssrc = 0x11223344;
  ch.net_send_off_fg = 1;  // RTCP is forwarded even while voice is not sent
  QueuedPacket rtcp;
  rtcp.protocol = dsp::media::kProtocolRtcp;
  // A sender report header: the length field counts 32-bit words minus one, so 6 means 7 * 4 = 28
  // bytes, which is why the packet is resized to 28. Bytes 4 to 7 hold the sender SSRC that must
  // be replaced.
  rtcp.bytes = {0x80, 200, 0, 6, 0xAA, 0xAA, 0xAA, 0xAA};
  rtcp.bytes.resize(28, 0x5A);
  driver().queue_packet(rtcp);
  driver().queue_packet(dsp_voice(0, 2, 80));
  // Created after start_rtp, so the exact text comparison sees only what the capture itself
  // prints.
  test::CapturedStdout out;
  EXPECT_EQ(CheckMediaPackFromDSP(d, &ch), 1) << "RTCP packets are not counted";
  EXPECT_EQ(out.text(), "GET RTCP data .......\n");
  auto got = peer.receive_rtcp();
  ASSERT_TRUE(got);
  std::vector<uint8_t> expected = rtcp.bytes;
  expected[4] = 0x11, expected[5] = 0x22, expected[6] = 0x33, expected[7] = 0x44;
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(ring_pending(ch.dsp2net_ring), 2);
}

TEST_F(UplinkTest, RtcpSendNeedsASessionAndASenderSsrcField) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  // Filled with 1s, so writing SSRC 5 in network order would turn byte 7 from 1 into 5. Checking
  // that byte shows whether a refused packet was modified.
  std::vector<uint8_t> packet(28, 1);
  EXPECT_EQ(audio_rtcp_send(ch.audio_stream, packet.data(), 28, 5), 0);
  EXPECT_EQ(packet[7], 1) << "no session: nothing touched";
  start_rtp(ch, peer);
  EXPECT_EQ(audio_rtcp_send(ch.audio_stream, packet.data(), 6, 5), 0);
  EXPECT_EQ(packet[7], 1) << "too short to hold a sender SSRC";
  EXPECT_FALSE(peer.receive_rtcp(0));
}

// One row per codec and packing. payload_bytes and ts_per_packet are totals for a packet, not for
// a frame: payload type 4 with two frames is 2 * 24 = 48 bytes and 2 * 240 = 480 ticks.
struct CodecCase {
  uint32_t payload;
  uint32_t pack_num;
  size_t payload_bytes;
  uint32_t ts_per_packet;
};

TEST_F(UplinkTest, VoicePacketsCarryTheChannelsSequenceTimestampAndSsrc) {
  const CodecCase cases[] = {
      {0, 2, 160, 160}, {8, 1, 80, 80}, {9, 2, 160, 160}, {18, 2, 20, 160}, {4, 2, 48, 480}, {0, 8, 640, 640},
  };
  uint32_t num = 1;
  for (const auto& c : cases) {
    UdpPeer peer;
    handle_channel& ch = routed_call(num++, c.payload);
    {
      test::CapturedStdout quiet;
      start_rtp(ch, peer, c.pack_num);
    }
    // Enough frames for exactly two packets. Two passes are enough for every row: at one packet
    // per pass they send one each, and with pack_num 8 the 16 waiting frames already let the first
    // pass send both.
    capture_frames(ch, static_cast<int>(c.pack_num * 2), 0x40);
    SendMediaPackToNET(d, &ch);
    SendMediaPackToNET(d, &ch);
    const uint32_t ssrc = ch.send_ssrc;
    EXPECT_NE(ssrc, 0u);
    for (uint16_t k = 0; k < 2; ++k) {
      auto got = peer.receive();
      ASSERT_TRUE(got) << "payload " << c.payload;
      auto v = parse_rtp_packet(*got);
      ASSERT_TRUE(v);
      EXPECT_EQ((*got)[0], 0x80);
      EXPECT_EQ(v->header.marker, k == 0) << "payload " << c.payload << " packet " << k;
      EXPECT_EQ(v->header.payload_type, c.payload);
      EXPECT_EQ(v->header.seq, k);
      EXPECT_EQ(v->header.ts, (k + 1) * c.ts_per_packet) << "the timestamp includes the packet's own frames";
      EXPECT_EQ(v->header.ssrc, ssrc);
      ASSERT_EQ(v->payload.size(), c.payload_bytes);
      const size_t frame = c.payload_bytes / c.pack_num;
      for (uint32_t f = 0; f < c.pack_num; ++f) {
        // Frame numbering runs on from packet to packet: with pack_num 2, the second frame of the
        // second packet starts with 0x40 + 1 * 2 + 1 = 0x43.
        EXPECT_EQ(v->payload[f * frame], 0x40 + k * c.pack_num + f) << "frames back to back";
      }
    }
    EXPECT_EQ(ch.send_seq, 2);
    EXPECT_EQ(ch.audio_stream.session->library_send_seq(), 2) << "the library's counter follows each voice packet";
  }
}

TEST_F(UplinkTest, RetargetMarksTheNextPacketAndTheCountersRunOn) {
  UdpPeer first, second;
  handle_channel& ch = routed_call(1, 0);
  test::CapturedStdout quiet;
  const uint16_t local = start_rtp(ch, first);
  capture_frames(ch, 4);
  SendMediaPackToNET(d, &ch);
  SendMediaPackToNET(d, &ch);
  ASSERT_TRUE(first.receive());
  ASSERT_TRUE(first.receive());

  // Reusing the same local port with another remote port redirects the running session. Packets 0
  // and 1 had timestamps 160 and 320, so the next one must be sequence 2 with timestamp 480; only
  // the marker starts afresh.
  DSPStartRTPSession(d, rtp_command(1, local, second.rtp_port(), 0));
  capture_frames(ch, 4);
  SendMediaPackToNET(d, &ch);
  SendMediaPackToNET(d, &ch);
  auto a = second.receive();
  auto b = second.receive();
  ASSERT_TRUE(a && b);
  auto va = parse_rtp_packet(*a);
  auto vb = parse_rtp_packet(*b);
  EXPECT_TRUE(va->header.marker);
  EXPECT_FALSE(vb->header.marker);
  EXPECT_EQ(va->header.seq, 2);
  EXPECT_EQ(va->header.ts, 480u);
  EXPECT_TRUE(first.take_waiting().empty()) << "nothing more goes to the old far end";
}

TEST_F(UplinkTest, SsrcAndTimestampBelongToTheChannelNotTheSession) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  test::CapturedStdout quiet;
  start_rtp(ch, peer);
  capture_frames(ch, 2);
  SendMediaPackToNET(d, &ch);
  const uint32_t ssrc = ch.send_ssrc;
  StopRTPSession(ch.audio_stream);
  start_rtp(ch, peer);  // a new local port: a new session
  capture_frames(ch, 2);
  SendMediaPackToNET(d, &ch);
  // Takes the first session's packet off the peer, so that the next receive returns the one sent
  // by the second session.
  peer.receive();
  auto v = parse_rtp_packet(*peer.receive());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->header.marker) << "a new session starts with the marker";
  EXPECT_EQ(v->header.ssrc, ssrc);
  EXPECT_EQ(v->header.seq, 1);
  EXPECT_EQ(v->header.ts, 320u);
}

TEST_F(UplinkTest, OnePacketPerPassOrFourOnceElevenFramesWait) {
  // With two frames per packet, 10 waiting frames allow one packet and leave 8, while 11 allow
  // four and leave 11 - 8 = 3. A single frame is too short for a packet and stays in the ring.
  const struct {
    int waiting;
    int packets;
    uint16_t left;
  } cases[] = {{1, 0, 1}, {3, 1, 1}, {10, 1, 8}, {11, 4, 3}, {12, 4, 4}, {30, 4, 22}};
  uint32_t num = 1;
  for (const auto& c : cases) {
    UdpPeer peer;
    handle_channel& ch = routed_call(num++, 0);
    test::CapturedStdout quiet;
    start_rtp(ch, peer, 2);
    capture_frames(ch, c.waiting);
    SendMediaPackToNET(d, &ch);
    EXPECT_EQ(ch.send_seq, c.packets) << c.waiting << " waiting";
    EXPECT_EQ(ring_pending(ch.dsp2net_ring), c.left) << c.waiting << " waiting";
    for (int k = 0; k < c.packets; ++k) EXPECT_TRUE(peer.receive()) << c.waiting << " waiting";
  }
  EXPECT_EQ(uplink_packets_allowed(10), 1);
  EXPECT_EQ(uplink_packets_allowed(11), 4);
}

// Frames of a coder other than the one the session's payload type names (the DSP switched to
// PCMU for a local prompt on a G.729 call) never leave under that payload type: they are dropped
// as time that passed, and the next packet starts a talkspurt. Frames of the right coder that a
// foreign one cuts short of a packet go with it.
TEST_F(UplinkTest, OnlyFramesOfTheSessionsCoderLeaveTheRestIsTimeThatPassed) {
  struct Run {
    int codec;
    int frames;
  };
  struct Sent {
    uint32_t ts;
    bool marker;
    uint8_t first_byte;
  };
  // Each frame is 160 / 2 = 80 ticks whatever its coder. In the first row the packet of bytes 0
  // and 1 ends at 160, five foreign frames add 400, and the next packet ends at 560 + 160 = 720
  // with first byte 7. In the second row the lone frame and the foreign one add 160, so the packet
  // ends at 320.
  const struct {
    const char* name;
    std::vector<Run> ring;
    std::vector<Sent> sent;
    uint16_t left;
  } cases[] = {
      {"a prompt between two talkspurts",
       {{18, 2}, {0, 5}, {18, 4}},
       {{160, true, 0}, {720, true, 7}, {880, false, 9}},
       0},
      {"a lone frame before the prompt goes with it", {{18, 1}, {0, 1}, {18, 2}}, {{320, true, 2}}, 0},
      {"only foreign frames: nothing is sent", {{0, 6}}, {}, 0},
      {"one right frame waits for the next", {{0, 2}, {18, 1}}, {}, 1},
  };
  uint32_t num = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer peer;
    handle_channel& ch = routed_call(num++, 18);
    test::CapturedStdout quiet;
    start_rtp(ch, peer, 2);
    uint8_t byte = 0;
    for (const Run& r : c.ring) {
      // The byte counter is not reset between runs, so first_byte in the table is the frame's
      // position in the whole ring, foreign frames included.
      for (int i = 0; i < r.frames; ++i, ++byte) {
        const std::vector<uint8_t> frame(r.codec == 18 ? 10 : 80, byte);
        ring_fill_slot(ch.dsp2net_ring, frame, r.codec, 80);
        MediaPack_Jump(&ch.dsp2net_ring.write);
      }
    }
    // More passes than the rows need, so what is still pending afterwards is a frame that waits
    // for a partner and not work cut off by the per-pass limit.
    for (int pass = 0; pass < 6; ++pass) SendMediaPackToNET(d, &ch);
    std::vector<Sent> got;
    for (const auto& datagram : peer.take_waiting()) {
      const auto v = parse_rtp_packet(datagram);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->header.payload_type, 18);
      EXPECT_EQ(v->payload.size(), 20u) << "two G.729 frames";
      got.push_back({v->header.ts, v->header.marker, v->payload[0]});
    }
    ASSERT_EQ(got.size(), c.sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ts, c.sent[i].ts) << "packet " << i;
      EXPECT_EQ(got[i].marker, c.sent[i].marker) << "packet " << i;
      EXPECT_EQ(got[i].first_byte, c.sent[i].first_byte) << "packet " << i;
    }
    EXPECT_EQ(ring_pending(ch.dsp2net_ring), c.left);
    EXPECT_EQ(ch.send_seq, got.size()) << "dropped frames take no sequence number";
  }
}

TEST_F(UplinkTest, WhileSendingIsOffCapturedAudioIsDiscarded) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  capture_frames(ch, 6);
  SendMediaPackToNET(d, &ch);
  EXPECT_EQ(ring_pending(ch.dsp2net_ring), 0) << "no session";
  test::CapturedStdout quiet;
  start_rtp(ch, peer);
  ch.net_send_off_fg = 1;
  capture_frames(ch, 6);
  SendMediaPackToNET(d, &ch);
  EXPECT_EQ(ring_pending(ch.dsp2net_ring), 0);
  // Audio discarded while sending is off advances neither the sequence number nor the timestamp.
  // This differs from frames of a foreign coder in a running session, whose duration is added to
  // the timestamp.
  EXPECT_EQ(ch.send_seq, 0);
  EXPECT_EQ(ch.send_ts, 0u);
  EXPECT_TRUE(peer.take_waiting().empty());
  EXPECT_EQ(SendMediaPackToNET(d, nullptr), 0);
}

TEST_F(UplinkTest, SendRefusesWhatCannotLeaveAsIs) {
  UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  // One byte more than the longest payload accepted below. 1012 bytes plus the 12-byte RTP header
  // make 1024.
  std::vector<uint8_t> payload(1013, 0);
  EXPECT_EQ(audio_rtp_session_send_with_ts(ch.audio_stream, payload.data(), 160, 0, 0, 1), -1) << "no session";
  test::CapturedStdout quiet;
  start_rtp(ch, peer);
  AudioStream& s = ch.audio_stream;
  EXPECT_EQ(audio_rtp_session_send_with_ts(s, payload.data(), 1013, 0, 0, 1), -1) << "longer than send_buf holds";
  EXPECT_EQ(audio_rtp_session_send_with_ts(s, payload.data(), 1012, 0, 0, 1), 0);
  // Removes the accepted packet from the socket; otherwise the final check for an empty peer would
  // find it.
  ASSERT_TRUE(peer.receive());
  // Only the flag is set here, with no keys supplied by the test. The send must then fail and put
  // nothing on the wire, instead of falling back to plain RTP.
  s.srtp_on = 1;
  EXPECT_EQ(audio_rtp_session_send_with_ts(s, payload.data(), 160, 0, 1, 1), -1) << "never unprotected";
  EXPECT_TRUE(peer.take_waiting().empty());
}

}  // namespace
}  // namespace voiced
