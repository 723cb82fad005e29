/*
 * Copies a start-RTP record out of a command payload by the struct's own field offsets, and prints
 * such a record for diagnosis. Length and address text are checked before any field is copied, so
 * the result is a complete record or nullopt.
 */
#include "rtp/rtp_data.h"

#include <cstdio>
#include <cstring>

namespace voiced {

std::optional<RTP_DATA> parse_RTP_DATA(const Payload& payload) {
  // This one length check covers the fixed offsets read below.
  if (!payload.has(0, sizeof(RTP_DATA))) return std::nullopt;
  auto ip = payload.text(offsetof(RTP_DATA, remoteip), sizeof(RTP_DATA::remoteip));
  if (!ip) return std::nullopt;
  RTP_DATA data;
  data.channel_num = payload.u32(offsetof(RTP_DATA, channel_num));
  data.remote_port = payload.u32(offsetof(RTP_DATA, remote_port));
  data.local_port = payload.u32(offsetof(RTP_DATA, local_port));
  data.payload = payload.u32(offsetof(RTP_DATA, payload));
  // The terminating NUL must lie within the 16 bytes, so at most 15 characters are copied.
  std::memcpy(data.remoteip, ip->data(), ip->size());  // the rest of the field stays NUL
  data.Tos = payload.u32(offsetof(RTP_DATA, Tos));
  data.PackNum = payload.u32(offsetof(RTP_DATA, PackNum));
  data.RFC2833FG = payload.u32(offsetof(RTP_DATA, RFC2833FG));
  return data;
}

void Debug_Print_RTP_DATA(const RTP_DATA* data) {
  if (!data) return;
  std::printf("================================================================== start\n");
  // The casts print the unsigned fields as signed: 0xFFFFFFFF shows as -1.
  std::printf("channel_num == %d\n", static_cast<int>(data->channel_num));
  std::printf("remote_port == %d\n", static_cast<int>(data->remote_port));
  std::printf("local_port  == %d\n", static_cast<int>(data->local_port));
  std::printf("payload     == %d\n", static_cast<int>(data->payload));
  // strnlen bounds the read to the field, even for a record filled without a NUL.
  std::printf("remoteip    == %.*s\n", static_cast<int>(strnlen(data->remoteip, sizeof data->remoteip)),
              data->remoteip);
  std::printf("Tos         == %d\n", static_cast<int>(data->Tos));
  std::printf("PackNum     == %d\n", static_cast<int>(data->PackNum));
  std::printf("RFC2833FG   == %d\n", static_cast<int>(data->RFC2833FG));
  std::printf("================================================================== end\n");
}

}  // namespace voiced
