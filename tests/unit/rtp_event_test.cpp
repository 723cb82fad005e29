// RFC 2833 telephone events: the burst a key press puts on the wire, byte for byte, the
// sequence-number hand-over to voice, and what received event packets play.
#include "rtp/rtp_event.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "captured_stdout.h"
#include "rtp/media_ring.h"
#include "rtp/srtp_context.h"
#include "rtp/srtp_key.h"

namespace voiced {
namespace {

using Bytes = std::vector<uint8_t>;

struct alignas(4) SendBuf {
  std::array<uint8_t, 1024> bytes{};
};

// A sender whose datagrams and pauses are recorded instead of going to a socket.
struct RecordingSender {
  SendBuf buf;
  std::vector<Bytes> sent;
  std::vector<uint32_t> pauses_us;
  Rfc2833Sender sender;

  RecordingSender(uint8_t pt, uint32_t ssrc, uint16_t seq) {
    sender.payload_type = pt;
    sender.ssrc = ssrc;
    sender.seq = seq;
    sender.buf = buf.bytes;
    // The datagram is copied at the time of the call: a stored span would only view the sender's
    // buffer, which the next packet may overwrite. Both callbacks capture this, so a copied or
    // moved RecordingSender would go on recording into the original object.
    sender.send = [this](std::span<const uint8_t> d) { sent.emplace_back(d.begin(), d.end()); };
    sender.pause_us = [this](uint32_t us) { pauses_us.push_back(us); };
  }
};

// Seven packets become eleven datagrams because the first and the last go out three times and the
// five between them once: 3 + 5 + 3. Sequence numbers 1000 to 1006 are used, and both the result
// and sender.seq give the next free one, 1007. The printed text has one line for each packet, so
// repeats add none.
TEST(Rfc2833Burst, KeyFiveIsSevenPacketsInElevenDatagrams) {
  RecordingSender r(101, 0x11223344, 1000);
  test::CapturedStdout out;
  const int result = rfc2833_send_event(r.sender, '5', 0xA0B0C0D0);
  EXPECT_EQ(result, 1007);
  EXPECT_EQ(r.sender.seq, 1007);
  EXPECT_EQ(out.text(),
            "seq = 1000\nseq = 1001\nseq = 1002\nseq = 1003\nseq = "
            "1004\nseq = 1005\nseq = 1006\n");

  // Marker on the first only (0x80 | 101 = 0xE5); E bit on the last only (0x18 -> 0x98); durations
  // 160, 320, ... 1120.
  auto packet = [](uint8_t m_pt, uint8_t seq_low, uint8_t flags, uint8_t dur_high, uint8_t dur_low) {
    // The high sequence byte can stay fixed at 0x03, since 1000 to 1006 are 0x03E8 to 0x03EE. The
    // timestamp is also the same in all seven packets; the duration grows instead, up to 7 x 160 =
    // 1120 = 0x0460.
    return Bytes{0x80, m_pt, 0x03, seq_low, 0xA0, 0xB0,  0xC0,     0xD0,
                 0x11, 0x22, 0x33, 0x44,    5,    flags, dur_high, dur_low};
  };
  const Bytes p1 = packet(0xE5, 0xE8, 0x18, 0x00, 0xA0);
  const Bytes p2 = packet(0x65, 0xE9, 0x18, 0x01, 0x40);
  const Bytes p3 = packet(0x65, 0xEA, 0x18, 0x01, 0xE0);
  const Bytes p4 = packet(0x65, 0xEB, 0x18, 0x02, 0x80);
  const Bytes p5 = packet(0x65, 0xEC, 0x18, 0x03, 0x20);
  const Bytes p6 = packet(0x65, 0xED, 0x18, 0x03, 0xC0);
  const Bytes p7 = packet(0x65, 0xEE, 0x98, 0x04, 0x60);
  const std::vector<Bytes> expected = {p1, p1, p1, p2, p3, p4, p5, p6, p7, p7, p7};
  ASSERT_EQ(r.sent.size(), 11u);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r.sent[i], expected[i]) << "datagram " << i;
  // A short pause after each of the first six packets, none after the last.
  EXPECT_EQ(r.pauses_us, std::vector<uint32_t>(6, kRfc2833PauseUs));
}

TEST(Rfc2833Burst, EveryKeySendsItsEventCode) {
  // The position of a key in this string is its expected event code: '*' is 10, '#' 11, 'A' 12 and
  // '!' 16. The code is looked for in byte 12, the first one after the 12-byte RTP header.
  const std::string keys = "0123456789*#ABCD!";
  for (size_t code = 0; code < keys.size(); ++code) {
    RecordingSender r(96, 1, 0);
    test::CapturedStdout quiet;
    rfc2833_send_event(r.sender, keys[code], 0);
    ASSERT_EQ(r.sent.size(), 11u) << keys[code];
    for (const Bytes& d : r.sent) EXPECT_EQ(d[12], code) << keys[code];
  }
}

TEST(Rfc2833Burst, OtherCharactersSendNothing) {
  // Keys are case-sensitive: 'A' and 'D' have codes, 'a' and 'd' do not. 0xFF gives a char that is
  // negative where char is signed, and it must be refused like the rest.
  for (const char key : {'a', 'd', 'E', ' ', ',', 'p', '\0', '\n', static_cast<char>(0xFF)}) {
    RecordingSender r(101, 1, 500);
    test::CapturedStdout out;
    EXPECT_EQ(rfc2833_send_event(r.sender, key, 0), kRfc2833UnknownKey);
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(r.sender.seq, 500);
    const std::string& text = out.text();
    EXPECT_NE(text.find("is not a DTMF key"), std::string::npos) << text;
    EXPECT_EQ(text.find("seq = "), std::string::npos);
  }
}

TEST(Rfc2833Burst, SequenceNumbersWrapWithinAnEvent) {
  RecordingSender r(101, 1, 65533);
  test::CapturedStdout quiet;
  // 65533 + 7 = 65540, which wraps to 4 in 16 bits; a small result is therefore a normal next
  // number and no sign of failure.
  EXPECT_EQ(rfc2833_send_event(r.sender, '1', 0), 4);
  std::vector<uint16_t> seqs;
  for (const Bytes& d : r.sent) seqs.push_back(static_cast<uint16_t>((d[2] << 8) | d[3]));
  EXPECT_EQ(seqs, (std::vector<uint16_t>{65533, 65533, 65533, 65534, 65535, 0, 1, 2, 3, 3, 3}));
}

TEST(Rfc2833Burst, CallbackIsCalledBetweenPacketsWithShortPauses) {
  RecordingSender r(101, 1, 0);
  int calls = 0;
  std::vector<size_t> sent_at_call;
  test::CapturedStdout quiet;
  rfc2833_send_event(r.sender, '#', 0, [&] {
    ++calls;
    sent_at_call.push_back(r.sent.size());
  });
  EXPECT_EQ(calls, 6);
  // The first call comes after all three copies of packet 1, and each later one after a single
  // further datagram. Nothing is called after packet 7, so the count stops at 8 and not at 11.
  EXPECT_EQ(sent_at_call, (std::vector<size_t>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(r.pauses_us, std::vector<uint32_t>(6, kRfc2833CallbackPauseUs));
}

TEST(Rfc2833Burst, ProtectedOnceRepeatedByteIdentical) {
  RecordingSender r(101, 7, 10);
  int protects = 0;
  r.sender.protect = [&](std::span<uint8_t> buf, int length) {
    ++protects;
    // The ten appended bytes carry the call number: 0x10 to 0x19 on the first call, 0x70 to 0x79
    // on the seventh. If a repeat were protected again, its tail would differ from the copy before
    // it, so the equality checks below can tell the two apart.
    for (int i = 0; i < 10; ++i) buf[static_cast<size_t>(length + i)] = static_cast<uint8_t>(protects * 16 + i);
    return length + 10;
  };
  test::CapturedStdout quiet;
  EXPECT_EQ(rfc2833_send_event(r.sender, '9', 0), 17);
  EXPECT_EQ(protects, 7);
  ASSERT_EQ(r.sent.size(), 11u);
  for (const Bytes& d : r.sent) EXPECT_EQ(d.size(), 26u);
  EXPECT_EQ(r.sent[0], r.sent[1]);
  EXPECT_EQ(r.sent[0], r.sent[2]);
  EXPECT_EQ(r.sent[8], r.sent[10]);
  EXPECT_NE(r.sent[2], r.sent[3]);
}

TEST(Rfc2833Burst, ProtectionFailureCutsTheEventShort) {
  RecordingSender r(101, 7, 10);
  int protects = 0;
  r.sender.protect = [&](std::span<uint8_t>, int length) { return ++protects == 3 ? -1 : length + 10; };
  test::CapturedStdout quiet;
  EXPECT_EQ(rfc2833_send_event(r.sender, '2', 0), kRfc2833ProtectFailed);
  EXPECT_EQ(r.sent.size(), 4u);  // packet 1 three times, packet 2 once
  EXPECT_EQ(r.sender.seq,
            13);  // the third packet took its number before it failed
}

// The burst through real SRTP contexts: each packet authenticates at the far end once; its repeats
// are refused there as replays, which the receiver's timestamp check absorbs anyway.
TEST(Rfc2833Burst, SrtpProtectedBurstAuthenticatesAtTheFarEnd) {
  SrtpKeyBytes k1{}, k2{};
  ASSERT_EQ(parse_srtp_key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d", k1), SrtpKeyParse::ok);
  k2 = k1;
  SrtpContext out, in;
  ASSERT_EQ(out.create(SrtpDirection::outbound, k1), 0);
  ASSERT_EQ(in.create(SrtpDirection::inbound, k2), 0);
  RecordingSender r(101, 0x5555, 300);
  r.sender.protect = [&](std::span<uint8_t> buf, int length) { return out.protect(buf, length); };
  test::CapturedStdout quiet;
  ASSERT_EQ(rfc2833_send_event(r.sender, 'B', 4000), 307);
  ASSERT_EQ(r.sent.size(), 11u);
  int accepted = 0;
  uint32_t last_event_ts = 0;
  std::vector<char> played;
  for (const Bytes& d : r.sent) {
    ASSERT_EQ(d.size(), kRfc2833PacketBytes + kSrtpTagBytes);
    // unprotect works in place and leaves the packet in rx, so each datagram gets a fresh buffer
    // and r.sent stays as it was sent.
    SendBuf rx;
    std::copy(d.begin(), d.end(), rx.bytes.begin());
    const int n = in.unprotect(rx.bytes, static_cast<int>(d.size()));
    // Of the eleven datagrams four are repeats, two of packet 1 and two of packet 7; these end
    // here, which leaves the seven accepted.
    if (n < 0) continue;
    ++accepted;
    ASSERT_EQ(n, static_cast<int>(kRfc2833PacketBytes));
    auto view = parse_rtp_packet(std::span<const uint8_t>(rx.bytes.data(), static_cast<size_t>(n)));
    ASSERT_TRUE(view);
    // All seven carry timestamp 4000. The first differs from the initial 0 and plays; it moves
    // last_event_ts to 4000, so the other six give no key.
    if (auto key = rfc2833_received_key(last_event_ts, *view, true)) played.push_back(*key);
  }
  EXPECT_EQ(accepted, 7);
  EXPECT_EQ(played, std::vector<char>{'B'});
}

struct UplinkFixture {
  uint32_t send_ts = 1000;
  uint16_t send_seq = 50;
  MediaRing ring;
  // The uplink works on the fixture's own send_ts, send_seq and ring, as the tests see when they
  // read them after a key press. The three must stay declared above it, because members are
  // initialised in declaration order.
  Rfc2833Uplink uplink{2, 80, send_ts, send_seq, ring};

  UplinkFixture() {
    const uint8_t frame[80] = {};
    // Five captured frames of 80 bytes wait in the ring, so a test can tell an emptied ring from
    // an untouched one.
    for (int i = 0; i < 5; ++i) {
      ring_fill_slot(ring, frame, 0, 80);
      MediaPack_Jump(&ring.write);
    }
  }
};

TEST(Rfc2833KeyPress, VoiceContinuesRightAfterTheEvent) {
  UplinkFixture f;
  RecordingSender r(101, 9,
                    50);  // the session counter runs with the voice packets
  test::CapturedStdout quiet;
  EXPECT_EQ(rfc2833_key_press(r.sender, f.uplink, '*'), 57);
  // The event sits on the next voice packet position: 1000 + 2 frames x 80.
  EXPECT_EQ(f.send_ts, 1160u);
  for (const Bytes& d : r.sent) EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 8), (Bytes{0, 0, 0x04, 0x88}));
  const Bytes& last = r.sent.back();
  EXPECT_EQ((last[2] << 8) | last[3], 56);
  EXPECT_EQ(f.send_seq,
            57);  // the next voice packet follows the event's last number
  EXPECT_EQ(ring_pending(f.ring),
            0);  // voice captured before the key is not sent after it
}

TEST(Rfc2833KeyPress, ProtectionFailureGoesOnAfterTheNumberBuiltAndEmptiesTheRing) {
  UplinkFixture f;
  RecordingSender r(101, 9, 50);
  r.sender.protect = [](std::span<uint8_t>, int) { return -1; };
  test::CapturedStdout quiet;
  EXPECT_EQ(rfc2833_key_press(r.sender, f.uplink, '0'), kRfc2833ProtectFailed);
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(f.send_seq, 51) << "the number that went through the context is never used again, nor one before it";
  EXPECT_EQ(ring_pending(f.ring), 0);
}

TEST(Rfc2833KeyPress, UnknownKeyChangesNothing) {
  UplinkFixture f;
  RecordingSender r(101, 9, 50);
  test::CapturedStdout quiet;
  EXPECT_EQ(rfc2833_key_press(r.sender, f.uplink, 'x'), kRfc2833UnknownKey);
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(f.send_ts, 1000u);
  EXPECT_EQ(f.send_seq, 50);
  EXPECT_EQ(ring_pending(f.ring), 5);
}

struct ReceivedCase {
  std::string name;
  uint32_t ts;
  Bytes payload;
  // When set, the five-byte payload in the cases plays nothing, while without it a single byte is
  // enough.
  bool whole_event_only;
  std::optional<char> played;
  uint32_t last_event_ts_after;
};

TEST(Rfc2833Receive, EachEventPlaysOnceAndUnknownCodesPlayNothing) {
  // One receiver, packets in arrival order; last_event_ts starts at 0 as in a new session.
  const ReceivedCase cases[] = {
      {"event 3 begins", 800, {3, 0x18, 0x00, 0xA0}, false, '3', 800},
      {"same event, later packet", 800, {3, 0x18, 0x01, 0x40}, false, std::nullopt, 800},
      {"same event, end repeated", 800, {3, 0x98, 0x04, 0x60}, false, std::nullopt, 800},
      {"event 3 again, new timestamp", 1600, {3, 0x18, 0x00, 0xA0}, false, '3', 1600},
      {"flash", 2400, {16, 0x18, 0x00, 0xA0}, false, '!', 2400},
      {"code 17", 3200, {17, 0x18, 0x00, 0xA0}, false, std::nullopt, 3200},
      {"code 255", 4000, {255, 0x18, 0x00, 0xA0}, false, std::nullopt, 4000},
      {"code 12 after ignored ones", 4800, {12, 0x18, 0x00, 0xA0}, false, 'A', 4800},
      {"empty payload", 5600, {}, false, std::nullopt, 5600},
      {"first byte is the code", 6400, {7}, false, '7', 6400},
      {"decrypted: one whole event", 7200, {9, 0x18, 0x00, 0xA0}, true, '9', 7200},
      {"decrypted: not one event", 8000, {9, 0x18, 0x00, 0xA0, 0}, true, std::nullopt, 8000},
      {"timestamp 0 after others", 0, {1, 0x18, 0x00, 0xA0}, false, '1', 0},
  };
  // Kept across the cases, so their order matters. A known key plays when the timestamp differs
  // from the last one, not only when it is larger: the final row goes from 8000 to 0 and still
  // plays. Unknown codes, and an empty or oversized payload, move last_event_ts as well although
  // they play nothing.
  uint32_t last_event_ts = 0;
  for (const auto& c : cases) {
    RtpPacketView view;
    view.header.payload_type = 101;
    view.header.ts = c.ts;
    view.payload = c.payload;
    EXPECT_EQ(rfc2833_received_key(last_event_ts, view, c.whole_event_only), c.played) << c.name;
    EXPECT_EQ(last_event_ts, c.last_event_ts_after) << c.name;
  }
}

}  // namespace
}  // namespace voiced
