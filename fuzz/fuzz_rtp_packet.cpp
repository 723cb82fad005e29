// The pure steps of the RTP receive path, without sockets: the header parse, the padding, the
// split of a payload into codec frames and the placing of overtaken frames in a ring. Fast, so it
// explores the byte layouts far more deeply than the socket target can.
//
//   byte 0: the codec (index into a small table); byte 1: frame size; bytes 2-5: last_rx_ts;
//   then repeated: length (2 bytes: a x 4 + b % 4), that many bytes of datagram
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "rtp/frame_split.h"
#include "rtp/media_ring.h"
#include "rtp/rtp_packet.h"
#include "rtp/rx_order.h"

using namespace voiced;

namespace {
struct CodecLayout {
  int payload_type;
  uint32_t frame_size;
  uint32_t ts_step;
};
constexpr CodecLayout kLayouts[] = {{0, 80, 80}, {8, 80, 80}, {9, 80, 80}, {18, 10, 80}, {4, 24, 240}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const uint8_t pick = in.u8();
  CodecLayout layout = kLayouts[pick % 5];
  if (pick & 0x80) layout.frame_size = in.u8();  // any frame size, 0 included
  uint32_t last_rx_ts = in.u16() | (static_cast<uint32_t>(in.u16()) << 16);
  MediaRing ring;
  ring_reset(ring);
  while (!in.empty()) {
    const size_t high = in.u8();
    const auto datagram = in.take(high * 4 + in.u8() % 4);
    const auto packet = parse_rtp_packet(datagram);
    if (!packet) continue;
    if (packet->payload.data() < datagram.data() ||
        packet->payload.data() + packet->payload.size() > datagram.data() + datagram.size())
      std::abort();
    RtpPacketView view = *packet;
    if (packet->header.padding) {
      const auto unpadded = unpadded_payload(*packet);
      if (!unpadded) continue;
      if (unpadded->size() >= packet->payload.size()) std::abort();
      view.payload = *unpadded;
    }
    FrameSplitter split(view.payload, layout.payload_type, layout.frame_size, layout.ts_step, view.header.ts,
                        last_rx_ts);
    uint32_t frame_ts = view.header.ts;
    for (int frames = 0; frames < 512; ++frames) {
      const auto frame = split.next();
      if (!frame) break;
      if (frame->bytes.data() < view.payload.data() ||
          frame->bytes.data() + frame->bytes.size() > view.payload.data() + view.payload.size())
        std::abort();
      ring_place_frame(ring, frame->bytes, layout.payload_type, frame_ts);
      frame_ts += layout.ts_step;
    }
  }
  return 0;
}
