#pragma once
// Executes one command message read from a command FIFO.
#include "control/fifo_frame.h"

namespace voiced {

struct Daemon;

// mode 1: from the UI agent (/tmp/U2D.fifo), 2: from the SIP user agent (/tmp/S2D.fifo). Always 0.
int dial_client_cmd(Daemon& d, const fifo_data& msg, int mode);

// Bytes of payload the handler of `cmd` reads; 0 for commands without a payload record.
uint32_t command_payload_size(uint32_t cmd);

}  // namespace voiced
