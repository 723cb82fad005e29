#pragma once
// The four one-shot timers of a channel (local DTMF, network DTMF, tone, recording): a state
// byte (0 idle, 1 armed, 2 armed beyond the clock's wrap) and a deadline in clock units.
#include <cstdint>

namespace voiced {

struct Daemon;
struct handle_channel;

// Arms a timer `ms` milliseconds after `now`: writes the deadline and returns the state to store
// with it (1, or 2 when the deadline lies beyond the wrap of the 32-bit clock).
uint8_t Set_Check_Timer(uint32_t now, uint32_t& deadline, uint32_t ms);

// Fires the channel's expired timers, in the order local DTMF, network DTMF, tone, recording,
// against the clock value of the pass. Returns 0.
int check_system_timer(Daemon& d, handle_channel& channel);

}  // namespace voiced
