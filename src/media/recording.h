#pragma once
// Recording one direction of a call into a file of raw codec frames.
#include <cstdint>

#include "control/fifo_frame.h"

namespace voiced {

struct Daemon;
struct handle_channel;

// Bytes of command 19's record before its path: channel, source, seconds.
inline constexpr size_t kRecordFixedBytes = 12;

// Command 19: records the channel's received (source 1) or captured (source 2) frames into the
// file at the record's path for the given seconds, replacing a running recording. Ignored for an
// unknown channel, one without an open DSP channel, a duration not above 0 or an empty path.
// `report` asks for event 7 at the end.
int DSP_Rec_File(Daemon& d, const Payload& payload, uint8_t report);

// Ends the channel's recording: disarms its timer, closes the file and, when the recording asked
// for it, reports event 7. Returns 1.
int RecFileEnd(Daemon& d, handle_channel& channel);

}  // namespace voiced
