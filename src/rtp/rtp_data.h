#pragma once
// The start-RTP command record (command 17; it also opens the start-SRTP record): 44 bytes in
// host byte order, written by the companion processes on the same host.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "control/fifo_frame.h"

namespace voiced {

struct RTP_DATA {
  uint32_t channel_num = 0;
  uint32_t remote_port = 0;   // remote RTCP port is this + 1
  uint32_t local_port = 0;    // local RTCP port is this + 1
  uint32_t payload = 0;       // RTP payload type of the voice codec
  char remoteip[16] = {};     // dotted IPv4 text, NUL-terminated within the field
  uint32_t Tos = 0;           // TOS level 0..5
  uint32_t PackNum = 0;       // codec frames per outgoing packet
  uint32_t RFC2833FG = 0;     // payload type of telephone events
};

static_assert(sizeof(RTP_DATA) == 44, "the command record is 44 bytes");
static_assert(offsetof(RTP_DATA, remoteip) == 16 && offsetof(RTP_DATA, Tos) == 32 &&
              offsetof(RTP_DATA, RFC2833FG) == 40, "field offsets of the command record");

// The record at the start of a command payload; nullopt when the payload is shorter than the
// record or `remoteip` has no NUL within its 16 bytes.
std::optional<RTP_DATA> parse_RTP_DATA(const Payload& payload);

// One line per field between two marker lines; nothing for a null pointer.
void Debug_Print_RTP_DATA(const RTP_DATA* data);

}  // namespace voiced
