// SRTP over libsrtp: keys typed as text, two contexts that talk to each other, and the packets a
// receiving context must refuse (wrong key, tampered, replayed) or a sending one cannot protect.
#include "rtp/srtp_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "captured_stdout.h"
#include "rtp/rtp_packet.h"
#include "rtp/srtp_key.h"
#include "rtp/srtp_library.h"

namespace voiced {
namespace {

// Sixty hex digits spell 30 bytes, here 0x00 to 0x1D counting up, so counting_key(0x00) builds the
// same key without the parser.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";
// Upper case on purpose, bytes 0xE0 to 0xFD: it covers the other digit case and shares no byte
// with the first key.
constexpr const char* kOtherKeyHex = "E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4F5F6F7F8F9FAFBFCFD";

// The check is an EXPECT because an ASSERT can only return from a void function; a bad fixture
// fails the test, and the caller still gets a key.
SrtpKeyBytes key_of(const char* text) {
  SrtpKeyBytes key{};
  EXPECT_EQ(parse_srtp_key(text, key), SrtpKeyParse::ok) << "fixture key";
  return key;
}

bool all_zero(const SrtpKeyBytes& key) {
  return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

// The cast takes the sum modulo 256. The starts used here never wrap: 0xE0 plus 29 ends at 0xFD.
SrtpKeyBytes counting_key(uint8_t first) {
  SrtpKeyBytes k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

// The text is a std::string rather than a C string, so that a case can hold a NUL byte in the
// middle.
struct KeyCase {
  std::string name;
  std::string text;
  SrtpKeyParse result;
  // The exact bytes expected in the output. Refused cases leave it as {}, which demands a cleared
  // output.
  SrtpKeyBytes key;  // when accepted
};

TEST(SrtpKey, ParsesHexAndBase64AndRefusesTheRest) {
  const SrtpKeyBytes low = counting_key(0x00);
  const SrtpKeyBytes high = counting_key(0xE0);
  // The length picks the notation before any character is looked at: 60 characters are read as
  // hex, 40 as base64, and other lengths give bad_length. A wrong character therefore gives
  // bad_hex or bad_base64 only at the right length. The NUL case states its length of 40, since
  // the string would otherwise end at the NUL with 39 characters and be refused for its length.
  const KeyCase cases[] = {
      {"hex, lower case", kKeyHex, SrtpKeyParse::ok, low},
      {"hex, upper case", kOtherKeyHex, SrtpKeyParse::ok, high},
      {"base64", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", SrtpKeyParse::ok, low},
      {"base64 with + and /", "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9", SrtpKeyParse::ok, high},
      {"empty", "", SrtpKeyParse::bad_length, {}},
      {"59 hex digits", "00102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d", SrtpKeyParse::bad_length, {}},
      {"61 hex digits", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d0", SrtpKeyParse::bad_length, {}},
      {"hex with a trailing blank",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d ",
       SrtpKeyParse::bad_length,
       {}},
      {"32-byte key in base64", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", SrtpKeyParse::bad_length, {}},
      {"60 characters, one not hex",
       "00010203040506070g090a0b0c0d0e0f101112131415161718191a1b1c1d",
       SrtpKeyParse::bad_hex,
       {}},
      {"60 characters with a blank",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa a",
       SrtpKeyParse::bad_hex,
       {}},
      {"base64 url alphabet", "4OHi4-Tl5ufo6err7O3u7_Dx8vP09fb3-Pn6-_z9", SrtpKeyParse::bad_base64, {}},
      {"padding inside 40 characters", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGw==", SrtpKeyParse::bad_base64, {}},
      {"NUL inside", std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw\0", 40), SrtpKeyParse::bad_base64, {}},
  };
  for (const auto& c : cases) {
    SrtpKeyBytes out;
    // Filled with a value no case expects, so a parser that returned early without clearing the
    // output would fail the comparison below.
    out.fill(0xAA);
    EXPECT_EQ(parse_srtp_key(c.text, out), c.result) << c.name;
    EXPECT_EQ(out, c.key) << c.name << ": a refused key leaves nothing behind";
  }
}

TEST(SrtpKey, DiagnosticsNeverQuoteTheKey) {
  for (const auto r : {SrtpKeyParse::bad_length, SrtpKeyParse::bad_hex, SrtpKeyParse::bad_base64}) {
    const std::string message = srtp_key_parse_message(r);
    EXPECT_NE(message.find("refused"), std::string::npos) << message;
    // "0001" is how the first test key begins in hex. The message function gets only the result
    // code, so it has no key text to quote.
    EXPECT_EQ(message.find("0001"), std::string::npos) << message;
  }
}

// The alignment is a precondition of protect and unprotect, which refuse a buffer that is not on a
// 4-byte boundary. 1024 bytes leave ample room for the trailer behind a 172-byte packet.
struct alignas(4) PacketBuf {
  std::array<uint8_t, 1024> bytes{};
};

// A voice packet: 12-byte header and a recognisable 160-byte payload.
int build_packet(PacketBuf& buf, uint16_t seq, uint32_t ssrc) {
  // The timestamp follows the sequence number at 160 samples a packet, so sequence 7 gets 1120.
  write_rtp_header(buf.bytes, {false, 0, seq, seq * 160u, ssrc});
  // Each byte depends on its position and on the sequence number, so shifted or mixed-up payloads
  // do not compare equal. For sequence 7 the payload starts 7, 14, 21; the cast wraps larger
  // values.
  for (size_t i = 0; i < 160; ++i) buf.bytes[12 + i] = static_cast<uint8_t>(i * 7 + seq);
  return 172;
}

// One sender and one receiver, each made from its own key text: equal texts give a pair that
// understands each other, different texts a receiver that must refuse. Creating a context wipes
// the key passed in, hence the local copies.
struct ContextPair {
  SrtpContext out;
  SrtpContext in;
  ContextPair(const char* sender_key, const char* receiver_key) {
    SrtpKeyBytes a = key_of(sender_key);
    SrtpKeyBytes b = key_of(receiver_key);
    EXPECT_EQ(out.create(SrtpDirection::outbound, a), 0);
    EXPECT_EQ(in.create(SrtpDirection::inbound, b), 0);
    EXPECT_TRUE(all_zero(a) && all_zero(b)) << "keys wiped once the contexts exist";
  }
};

TEST(SrtpContext, RoundTripBetweenTwoContexts) {
  ContextPair pair(kKeyHex, kKeyHex);
  for (const uint32_t ssrc : {0x1000u, 0x2000u}) {  // two senders through one any-SSRC template
    // The numbers start at 1 again for the second SSRC. That is no replay, because SRTP keeps the
    // sequence state for each SSRC separately.
    for (uint16_t seq = 1; seq <= 5; ++seq) {
      PacketBuf plain, wire;
      const int length = build_packet(plain, seq, ssrc);
      // Both calls work in place, so the plain packet is kept aside for comparison.
      wire = plain;
      const int protected_length = pair.out.protect(wire.bytes, length);
      ASSERT_EQ(protected_length, length + static_cast<int>(kSrtpTagBytes));
      // SRTP authenticates the RTP header but leaves it readable; encryption starts at byte 12.
      EXPECT_TRUE(std::equal(wire.bytes.begin(), wire.bytes.begin() + 12, plain.bytes.begin()));
      EXPECT_FALSE(std::equal(wire.bytes.begin() + 12, wire.bytes.begin() + length, plain.bytes.begin() + 12))
          << "payload encrypted";
      ASSERT_EQ(pair.in.unprotect(wire.bytes, protected_length), length);
      EXPECT_TRUE(std::equal(wire.bytes.begin(), wire.bytes.begin() + length, plain.bytes.begin()));
    }
  }
}

TEST(SrtpContext, ReceiverRefusesForgedPackets) {
  struct Case {
    std::string name;
    const char* receiver_key;
    // An offset into the protected packet: 0 to 11 is the header, 12 to 171 the payload, 172 to
    // 181 the tag. Offset 3 is the low byte of the sequence number, so the flip turns 7 into 6, a
    // number the receiver has not seen: the tag must catch it, not the replay check.
    int tamper_at;  // byte flipped after protection, -1 none
    bool replay;    // the packet was already accepted once
  };
  const Case cases[] = {
      {"wrong key", kOtherKeyHex, -1, false},
      {"payload byte flipped", kKeyHex, 40, false},
      {"sequence number changed", kKeyHex, 3, false},
      {"tag byte flipped", kKeyHex, 172 + 9, false},
      {"replayed", kKeyHex, -1, true},
  };
  for (const auto& c : cases) {
    ContextPair pair(kKeyHex, c.receiver_key);
    PacketBuf wire;
    // The packet is built while the arguments are evaluated, so it is complete before protect runs
    // on the same bytes.
    const int protected_length = pair.out.protect(wire.bytes, build_packet(wire, 7, 0x42));
    ASSERT_GT(protected_length, 0) << c.name;
    if (c.replay) {
      // A copy is accepted first, because unprotect decrypts in place and the protected bytes are
      // needed again for the second try.
      PacketBuf first = wire;
      ASSERT_GT(pair.in.unprotect(first.bytes, protected_length), 0) << c.name;
    }
    // The test for -1 must come first: cast to size_t it would index far outside the buffer.
    if (c.tamper_at >= 0) wire.bytes[static_cast<size_t>(c.tamper_at)] ^= 0x01;
    EXPECT_EQ(pair.in.unprotect(wire.bytes, protected_length), -1) << c.name;
    // A refused packet does not poison the context: the next genuine packet passes.
    if (c.receiver_key == kKeyHex) {
      PacketBuf next;
      // Sequence 8, since the sending context has already used 7 and would refuse it.
      const int n = pair.out.protect(next.bytes, build_packet(next, 8, 0x42));
      EXPECT_EQ(pair.in.unprotect(next.bytes, n), 172) << c.name;
    }
  }
}

TEST(SrtpContext, RefusesWhatItCannotProtectSafely) {
  ContextPair pair(kKeyHex, kKeyHex);
  PacketBuf buf;
  // The same packet serves the refusals that follow and must still be protectable after them. A
  // refused call may therefore not use up sequence 1 in the sending context.
  const int length = build_packet(buf, 1, 9);
  // No room for the largest trailer libsrtp may append.
  EXPECT_EQ(pair.out.protect(std::span<uint8_t>(buf.bytes.data(), length + kSrtpTrailerRoomBytes - 1), length), -1);
  // Not 32-bit aligned: word access would trap on the phone's CPU.
  EXPECT_EQ(pair.out.protect(std::span<uint8_t>(buf.bytes.data() + 1, 1000), length), -1);
  EXPECT_EQ(pair.in.unprotect(std::span<uint8_t>(buf.bytes.data() + 2, 1000), length), -1);
  // Shorter than a header, or longer than the buffer.
  EXPECT_EQ(pair.out.protect(buf.bytes, 11), -1);
  // The stated length is one byte more than the span holds, so it must be refused before anything
  // is read.
  EXPECT_EQ(pair.in.unprotect(std::span<uint8_t>(buf.bytes.data(), 100), 101), -1);
  // A sequence number protected twice.
  EXPECT_EQ(pair.out.protect(buf.bytes, length), length + 10);
  // The buffer holds the protected packet by now, so the plain one is built again with the same
  // number. Protecting it would use the same keystream for a second time.
  build_packet(buf, 1, 9);
  EXPECT_EQ(pair.out.protect(buf.bytes, length), -1);
  // No context at all.
  SrtpContext none;
  EXPECT_FALSE(none.active());
  EXPECT_EQ(none.protect(buf.bytes, length), -1);
  EXPECT_EQ(none.unprotect(buf.bytes, length), -1);
}

TEST(SrtpContext, StopAndMoveLeaveOneOwner) {
  ContextPair pair(kKeyHex, kKeyHex);
  // The source must end up empty, or both objects would release the same context.
  SrtpContext moved = std::move(pair.out);
  EXPECT_FALSE(pair.out.active());
  ASSERT_TRUE(moved.active());
  PacketBuf buf;
  const int n = moved.protect(buf.bytes, build_packet(buf, 3, 5));
  EXPECT_EQ(pair.in.unprotect(buf.bytes, n), 172);
  moved.stop();
  moved.stop();  // twice is harmless
  EXPECT_FALSE(moved.active());
  EXPECT_EQ(moved.protect(buf.bytes, 172), -1);
}

TEST(SrtpConfigure, BothContextsFromTheTwoKeys) {
  // Two ends with crossed keys: what A sends with its local key B receives with its remote key.
  SrtpContexts a, b;
  SrtpKeyBytes a_local = key_of(kKeyHex), a_remote = key_of(kOtherKeyHex);
  SrtpKeyBytes b_local = key_of(kOtherKeyHex), b_remote = key_of(kKeyHex);
  // The local key goes to the outbound context and the remote key to the inbound one, so each end
  // needs the other's pair in reverse.
  ASSERT_EQ(Init_SRTP_configure(a, a_local, a_remote), 0);
  ASSERT_EQ(Init_SRTP_configure(b, b_local, b_remote), 0);
  EXPECT_TRUE(a.on() && b.on());
  EXPECT_TRUE(all_zero(a_local) && all_zero(a_remote) && all_zero(b_local) && all_zero(b_remote));
  PacketBuf buf;
  int n = a.srtp_out.protect(buf.bytes, build_packet(buf, 1, 1));
  EXPECT_EQ(b.srtp_in.unprotect(buf.bytes, n), 172);
  n = b.srtp_out.protect(buf.bytes, build_packet(buf, 1, 2));
  EXPECT_EQ(a.srtp_in.unprotect(buf.bytes, n), 172);

  // Configured again (a new start): the earlier contexts are replaced, their state goes with them.
  SrtpKeyBytes again_local = key_of(kKeyHex), again_remote = key_of(kOtherKeyHex);
  // The keys are parsed again because the first call wiped its arguments. B is left alone, so its
  // next packet must be sequence 2.
  ASSERT_EQ(Init_SRTP_configure(a, again_local, again_remote), 0);
  n = b.srtp_out.protect(buf.bytes, build_packet(buf, 2, 2));
  EXPECT_EQ(a.srtp_in.unprotect(buf.bytes, n), 172);
  a.stop();
  EXPECT_FALSE(a.on());
}

TEST(SrtpConfigure, NothingPrintedCarriesKeyMaterial) {
  test::CapturedStdout out;
  SrtpContexts c;
  SrtpKeyBytes local = key_of(kKeyHex), remote = key_of(kOtherKeyHex);
  ASSERT_EQ(Init_SRTP_configure(c, local, remote), 0);
  PacketBuf buf;
  c.srtp_out.protect(buf.bytes, build_packet(buf, 1, 1));
  // The inbound context holds the other key, so the packet just protected, 172 + 10 = 182 bytes,
  // does not authenticate here.
  c.srtp_in.unprotect(buf.bytes,
                      182);  // a failure on the receive side is silent too
  c.stop();
  // Read after the stop, so that the teardown is covered as well.
  EXPECT_EQ(out.text(), "");
}

TEST(SrtpConfigure, ALibraryThatCannotBeUsedMakesNoContextAndNoPlainFallback) {
  struct LibraryCase {
    const char* what;
    std::string name;  // empty: the process's own library (it is set up once per process)
    std::string said;  // in the diagnostic besides the name; empty: the library works
  };
  // The first library cannot be opened at all; the second opens but lacks the needed functions.
  // Both texts come from the dynamic loader.
  const LibraryCase cases[] = {
      {"not installed", "libsrtp2-absent.so.1", "cannot open shared object file"},
      {"not libsrtp", "libc.so.6", "undefined symbol: srtp_"},
      {"the process's own", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SrtpLibrary named(c.name);
    SrtpLibrary& library = c.name.empty() ? srtp_library() : named;
    SrtpContexts contexts;
    SrtpKeyBytes local = key_of(kKeyHex), remote = key_of(kOtherKeyHex);
    test::CapturedStdout out;
    const int made = Init_SRTP_configure(contexts, local, remote, library);
    // Taken before the packet is tried, so it holds only what the configuration printed.
    const std::string said = out.text();
    EXPECT_TRUE(all_zero(local) && all_zero(remote)) << "keys wiped in every case";
    PacketBuf buf;
    const int sent = contexts.srtp_out.protect(buf.bytes, build_packet(buf, 1, 1));
    if (c.said.empty()) {
      EXPECT_EQ(made, 0);
      EXPECT_TRUE(contexts.on());
      EXPECT_EQ(sent, 172 + static_cast<int>(kSrtpTagBytes));
      EXPECT_EQ(said, "");
      EXPECT_TRUE(library.warm()) << "a session of its own keeps the crypto back end up between calls";
      continue;
    }
    EXPECT_EQ(made, -1);
    EXPECT_FALSE(contexts.srtp_out.active() || contexts.srtp_in.active());
    EXPECT_EQ(sent, -1) << "nothing leaves unprotected";
    // Both directions must report: a failed outbound context does not keep the inbound one from
    // being tried.
    for (const char* direction : {"outbound", "inbound"})
      EXPECT_NE(said.find("): " + std::string(direction) + " context not created\n"), std::string::npos) << said;
    EXPECT_NE(said.find("SRTP library not loaded: " + c.name + " ("), std::string::npos) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(library.init(), -1) << "the failure is kept, not retried per call";
    EXPECT_FALSE(library.warm());
  }
}

// A start that brings the key again must go on with the context that key already protected
// packets with: across a sequence wrap a new context would start its rollover count at 0 again, and
// the receiver (which followed the call) refuses what it protects.
TEST(SrtpContext, TheSameKeyGoesOnWithItsIndexAnotherKeyGetsANewContext) {
  ContextPair pair(kKeyHex, kKeyHex);
  // True only if the sender protects the packet and the receiver accepts it at full length. The
  // pair is captured by reference, so later calls use whatever context pair.out holds by then.
  const auto arrives = [&pair](uint16_t seq) {
    PacketBuf wire;
    const int length = pair.out.protect(wire.bytes, build_packet(wire, seq, 0x77));
    return length > 0 && pair.in.unprotect(wire.bytes, length) == 172;
  };
  ASSERT_TRUE(arrives(65534));
  ASSERT_TRUE(arrives(65535));
  ASSERT_TRUE(arrives(0)) << "wrapped: rollover count 1 on both sides";

  SrtpKeyBytes same = key_of(kKeyHex);
  EXPECT_TRUE(pair.out.made_from(same));
  EXPECT_EQ(pair.out.keep_or_create(SrtpDirection::outbound, same), 0);
  EXPECT_TRUE(all_zero(same)) << "the caller's copy is wiped when the context is kept";
  // SRTP counts packets as 65536 times the rollover count plus the sequence number, so this one is
  // 65537 at both ends. A new sending context would count it as 1, and the tag would not match.
  EXPECT_TRUE(arrives(1)) << "the kept context goes on with rollover count 1";

  SrtpKeyBytes other = key_of(kOtherKeyHex);
  EXPECT_FALSE(pair.out.made_from(other));
  EXPECT_EQ(pair.out.keep_or_create(SrtpDirection::outbound, other), 0);
  EXPECT_TRUE(all_zero(other));
  // A return of 0 does not tell a kept context from a new one; the key it answers to does.
  EXPECT_TRUE(pair.out.made_from(key_of(kOtherKeyHex)));
  EXPECT_FALSE(pair.out.made_from(key_of(kKeyHex)));
  EXPECT_FALSE(arrives(2)) << "another key: the receiver of the first one refuses it";

  // A replacement that cannot be made leaves the context in use as it was.
  SrtpLibrary absent("libsrtp2-absent.so.1");
  // A key that matches neither earlier one, so the context cannot simply be kept and the absent
  // library has to be asked.
  SrtpKeyBytes third = counting_key(0x40);
  {
    test::CapturedStdout quiet;
    EXPECT_NE(pair.out.keep_or_create(SrtpDirection::outbound, third, absent), 0);
  }
  EXPECT_TRUE(all_zero(third));
  // The replacement must therefore succeed before the old context is given up.
  EXPECT_TRUE(pair.out.made_from(key_of(kOtherKeyHex)));

  pair.out.stop();
  EXPECT_FALSE(pair.out.made_from(key_of(kOtherKeyHex))) << "no key is recognised once the context is gone";
  EXPECT_FALSE(pair.out.made_from(SrtpKeyBytes{})) << "nor the zero key of an empty context";
}

TEST(SecureWipe, ClearsEveryByte) {
  // Starting at 1 makes the bytes 1 to 30, none of them zero before the wipe.
  SrtpKeyBytes key = counting_key(1);
  secure_wipe(key.data(), key.size());
  EXPECT_TRUE(all_zero(key));
  secure_wipe(nullptr, 4);  // harmless
}

}  // namespace
}  // namespace voiced
