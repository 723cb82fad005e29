// SRTP as it meets outside input: the master key typed as text, the start-SRTP command record,
// datagrams from the network checked against a context made from a fixed key, and a protect /
// unprotect round trip of fuzzed packets through a sender and a receiver sharing a key.
//
//   byte 0 % 4: 0 key text (the rest); 1 command record (the rest); 2 datagrams: repeated
//   [length: 2 bytes][bytes]; 3 round trip: repeated [payload type][length: 1 byte][payload]
//   [flip: 1 byte, an odd value changes one byte of the protected packet]
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "control/fifo_frame.h"
#include "fuzz_support.h"
#include "rtp/srtp_context.h"
#include "rtp/srtp_key.h"
#include "rtp/srtp_start.h"

using namespace voiced;

namespace {

constexpr size_t kMaxPacket = 2048;

SrtpKeyBytes fixed_key() {
  SrtpKeyBytes key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  return key;
}

bool all_zero(const SrtpKeyBytes& key) {
  return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

void key_text(fuzz::Bytes& in) {
  const auto rest = in.rest();
  SrtpKeyBytes key;
  key.fill(0xA5);
  const SrtpKeyParse r = parse_srtp_key({reinterpret_cast<const char*>(rest.data()), rest.size()}, key);
  if (r != SrtpKeyParse::ok && !all_zero(key)) std::abort();  // a refused key leaves nothing behind
  if (r == SrtpKeyParse::ok && rest.size() != kSrtpKeyHexChars && rest.size() != kSrtpKeyBase64Chars) std::abort();
  if (!srtp_key_parse_message(r)) std::abort();
}

void command_record(fuzz::Bytes& in) {
  const auto rest = in.rest();
  SRTP_DATA record;
  const bool ok = parse_SRTP_DATA(Payload(rest), record);
  if (ok && rest.size() < sizeof(SRTP_DATA)) std::abort();
  if (ok && (!std::equal(record.local_key.begin(), record.local_key.end(), rest.begin() + 48) ||
             !std::equal(record.remote_key.begin(), record.remote_key.end(), rest.begin() + 78)))
    std::abort();
}

void datagrams(fuzz::Bytes& in) {
  SrtpContext receiver;
  SrtpKeyBytes key = fixed_key();
  if (receiver.create(SrtpDirection::inbound, key) != 0) std::abort();
  alignas(kSrtpBufferAlign) static std::array<uint8_t, kMaxPacket + kSrtpTrailerRoomBytes> buf;
  while (!in.empty()) {
    const auto datagram = in.take(in.u16() % (kMaxPacket + 1));
    std::copy(datagram.begin(), datagram.end(), buf.begin());
    const int length = static_cast<int>(datagram.size());
    const int r = receiver.unprotect(buf, length);
    if (r > length || r < -1) std::abort();
  }
}

void round_trip(fuzz::Bytes& in) {
  SrtpContext sender;
  SrtpContext receiver;
  SrtpKeyBytes out_key = fixed_key();
  SrtpKeyBytes in_key = fixed_key();
  if (sender.create(SrtpDirection::outbound, out_key) != 0 || receiver.create(SrtpDirection::inbound, in_key) != 0)
    std::abort();
  alignas(kSrtpBufferAlign) static std::array<uint8_t, 12 + 255 + kSrtpTrailerRoomBytes> buf;
  std::array<uint8_t, 12 + 255> plain{};
  uint16_t seq = 1;
  while (!in.empty()) {
    const uint8_t pt = in.u8() & 0x7f;
    const auto payload = in.take(in.u8());
    const uint8_t flip = in.u8();
    const uint32_t ts = seq * 160u;
    const uint8_t header[12] = {0x80,
                                pt,
                                static_cast<uint8_t>(seq >> 8),
                                static_cast<uint8_t>(seq),
                                static_cast<uint8_t>(ts >> 24),
                                static_cast<uint8_t>(ts >> 16),
                                static_cast<uint8_t>(ts >> 8),
                                static_cast<uint8_t>(ts),
                                0x12,
                                0x34,
                                0x56,
                                0x78};
    ++seq;
    std::memcpy(plain.data(), header, sizeof header);
    std::copy(payload.begin(), payload.end(), plain.begin() + 12);
    const int length = static_cast<int>(12 + payload.size());
    std::copy(plain.begin(), plain.begin() + length, buf.begin());
    const int sent = sender.protect(buf, length);
    if (sent != length + static_cast<int>(kSrtpTagBytes)) std::abort();
    if (flip & 1) {
      buf[(flip >> 1) % sent] ^= 0x01;  // any changed bit fails authentication
      if (receiver.unprotect(buf, sent) != -1) std::abort();
      continue;
    }
    const int got = receiver.unprotect(buf, sent);
    if (got != length || !std::equal(plain.begin(), plain.begin() + length, buf.begin())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  if (srtp_library_init() != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  switch (in.u8() % 4) {
    case 0: key_text(in); break;
    case 1: command_record(in); break;
    case 2: datagrams(in); break;
    default: round_trip(in); break;
  }
  return 0;
}
