#pragma once
// The four one-shot timers of a channel (local DTMF, network DTMF, tone, recording): a state
// byte (0 idle, 1 armed), the clock value it was armed at and a deadline in clock units.
#include <cstdint>

namespace voiced {

struct Daemon;
struct handle_channel;

// Longest duration a timer can time. The clock (microseconds) wraps after about 71.6 minutes and a
// timer fires on the time elapsed since it was armed, so the duration keeps a margin below the
// wrap for a pass that runs late.
inline constexpr uint32_t kMaxTimerMs = 70u * 60u * 1000u;

// Arms a timer `ms` milliseconds (at most kMaxTimerMs) after `now`: writes the arming time and
// the deadline and returns the state to store with them (1). The timer fires in the first later
// pass whose clock is past the deadline, measured as time elapsed since arming (modulo 2^32), so
// a deadline near or beyond the clock's wrap is met on time.
uint8_t Set_Check_Timer(uint32_t now, uint32_t& armed_at, uint32_t& deadline, uint32_t ms);

// Ends a running tone timer early, as its expiry would: event 6 is sent now, so a tone whose end
// was still to be reported is not left without it. Nothing when no tone timer runs.
void report_tone_end_now(Daemon& d, handle_channel& channel);
// Ends a running recording now, as its timer would (file closed, event 7 when asked).
void end_recording_now(Daemon& d, handle_channel& channel);

// Fires the channel's expired timers, in the order local DTMF, network DTMF, tone, recording,
// against the clock value of the pass. Returns 0.
int check_system_timer(Daemon& d, handle_channel& channel);

}  // namespace voiced
