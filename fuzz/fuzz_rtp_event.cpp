// What a received RFC 2833 telephone-event packet plays, on any datagrams, with the state one
// stream carries from packet to packet (the timestamp of the last event acted on).
//
//   byte 0: bit 0 whole_event_only (as for packets that came through SRTP); bytes 1-4: the
//   starting last_event_ts; then repeated: [length: 1 byte][datagram]
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "rtp/rtp_event.h"
#include "rtp/rtp_packet.h"

using namespace voiced;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const bool whole_event_only = in.u8() & 1;
  uint32_t last_event_ts = in.u16() | (static_cast<uint32_t>(in.u16()) << 16);
  while (!in.empty()) {
    const auto datagram = in.take(in.u8());
    const auto packet = parse_rtp_packet(datagram);
    if (!packet) continue;
    const uint32_t before = last_event_ts;
    const auto key = rfc2833_received_key(last_event_ts, *packet, whole_event_only);
    if (key) {
      if (*key == '\0' || !std::strchr(kRfc2833DigitTable, *key)) std::abort();
      if (last_event_ts != packet->header.ts || before == packet->header.ts) std::abort();
      // The same packet again is a repeat of the event.
      if (rfc2833_received_key(last_event_ts, *packet, whole_event_only)) std::abort();
    }
  }
  return 0;
}
