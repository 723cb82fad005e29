/*
 * Moves one coded-voice packet per call between a caller's buffer and an open DSP channel. The
 * 40-byte command record holds only the packet's description and the low 32 bits of its address;
 * the payload stays in the caller's buffer, which goes to the driver beside the record. Receiving
 * checks what the driver filled in before passing it on, and sending checks its arguments before
 * building a record.
 */
#include "dsp/media_packet.h"

#include <cstdio>

namespace voiced {

namespace {

// 256 - 4 = 252, the longest packet that still fits behind the prefix.
constexpr uint32_t kMaxPacketBytes = dsp::media::kPacketBufferSize - dsp::media::kPrefixSize;

}  // namespace

uint32_t encode_ac494(DspDevice& dsp, int32_t* channel_io, std::span<uint8_t, dsp::media::kPacketBufferSize> buffer) {
  namespace m = dsp::media;
  const int32_t ch = *channel_io;
  if (ch < 0 || ch >= dsp::kDspChannels || dsp.dsp_fd[ch] <= 0) {
    std::printf("Encode : channel %d not open\n", ch);
    return 0;
  }
  dsp::MediaPacketRecord record;  // zero-filled
  auto f = record.f();
  // The fields are set singly because set_header would put a channel in word 2, where a receive
  // record carries 1.
  f.set_u32<0>(dsp::GET_PACKET_CMD_E);
  f.set_u32<m::kRecvOne>(1);
  f.set_u32<m::kRecvProtocol>(m::kProtocolRtp);
  f.set_u32<m::kRecvAddress>(dsp::address_word(buffer.data()));
  if (dsp.driver->read(dsp.dsp_fd[ch], record.span(), buffer) != 0) return 0;

  // The driver fills the same record in place, so these fields now hold its answer, not the
  // request.
  const uint32_t protocol = f.u32<m::kRecvProtocol>();
  if (protocol != m::kProtocolRtp && protocol != m::kProtocolRtcp) {
    std::printf("rxMediaPacket.RxPacketParams.Protocol = %d\n", static_cast<int>(protocol));
    return 0;
  }
  const uint32_t from = f.u32<m::kRecvChannel>();
  const uint32_t length = f.u32<m::kRecvLength>();
  // Callers index by the channel and read `length` bytes after the prefix: refuse what would
  // take them outside the port table or the buffer.
  if (from >= dsp::kDspChannels || length > kMaxPacketBytes) {
    std::printf("Encode : bad packet, channel %u length %u\n", from, length);
    return 0;
  }
  *channel_io = static_cast<int32_t>(from);
  // A length is at most 252, so the flag bit cannot collide with it: an RTCP packet of 100 bytes
  // returns 65636.
  return protocol == m::kProtocolRtcp ? length + kRtcpFlag : length;
}

int decode_ac494(DspDevice& dsp, int ch, std::span<const uint8_t> buffer, int length) {
  namespace m = dsp::media;
  if (ch < 0 || ch >= dsp::kDspChannels) {
    std::printf("Illegal ch %d\n", ch);
    return length;
  }
  if (dsp.dsp_fd[ch] <= 0) {
    std::printf("Decode : channel %d not open\n", ch);
    return 0;
  }
  // first() below requires a count no larger than the span; a length of 0 passes and is sent.
  if (length < 0 || static_cast<size_t>(length) > buffer.size()) {
    std::printf("Decode : channel %d bad length %d\n", ch, length);
    return 0;
  }
  dsp::MediaPacketRecord record;  // zero-filled
  record.set_header(dsp::SEND_PACKET_CMD_E, static_cast<uint32_t>(ch));
  auto f = record.f();
  f.set_u32<m::kSendOne>(1);
  f.set_u32<m::kSendProtocol>(m::kProtocolRtp);
  f.set_u32<m::kSendAddress>(dsp::address_word(buffer.data()));
  f.set_u32<m::kSendLength>(static_cast<uint32_t>(length));
  dsp.driver->write(dsp.dsp_fd[ch], record.span(), buffer.first(static_cast<size_t>(length)));
  return length;
}

}  // namespace voiced
