#pragma once
// Starting SRTP on a call (command 103) and the SRTP library's one-time set-up.
#include <cstddef>
#include <cstdint>

#include "control/fifo_frame.h"
#include "rtp/rtp_data.h"
#include "rtp/srtp_key.h"

namespace voiced {

struct Daemon;

// The start-SRTP command record: the start-RTP record, 4 unread bytes, then the 30-byte master key
// and salt for what this phone sends and the same for what the far end sends. The key bytes are
// wiped when the record goes away.
struct SRTP_DATA {
  RTP_DATA rtp;
  uint8_t reserved[4] = {};
  SrtpKeyBytes local_key{};
  SrtpKeyBytes remote_key{};

  SRTP_DATA() = default;
  ~SRTP_DATA();
  SRTP_DATA(const SRTP_DATA&) = delete;
  SRTP_DATA& operator=(const SRTP_DATA&) = delete;
};

static_assert(sizeof(SRTP_DATA) == 108, "the command record is 108 bytes");
static_assert(offsetof(SRTP_DATA, local_key) == 48 && offsetof(SRTP_DATA, remote_key) == 78,
              "key offsets of the command record");

// Fills `out` from a command payload; false when the payload is shorter than the record or the
// start-RTP part is refused (see parse_RTP_DATA).
bool parse_SRTP_DATA(const Payload& payload, SRTP_DATA& out);

// Command 103: a new session on the channel (any earlier one stopped first) with both SRTP
// contexts; a direction whose key is the one its context of the call was made from keeps that
// context, so the packet index goes on. When a context cannot be made the start is refused with a
// diagnostic and the channel is left without a session: media never flows unprotected. The
// record's keys are wiped. Returns 0.
int DspDaemonStartSRTP(Daemon& d, SRTP_DATA& data);

// Start-up: loads and sets up the SRTP library for the process's life (a diagnostic when it cannot
// be, and the daemon goes on), stores its status, and installs the telephone-event hook of every
// session.
void InitSrtpData(Daemon& d);

}  // namespace voiced
