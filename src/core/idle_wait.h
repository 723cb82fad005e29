#pragma once
// How the loop ends a pass: with work every pass it waits for the next one; with nothing to do it
// sleeps on the command FIFOs until input or the next thing that is due, and counts the passes
// that went by so the pass-count rules keep their timing.
#include <cstdint>

namespace voiced {

struct Daemon;
struct LoopState;

// Passes from now until the loop next has work of its own: 1 while anything needs every pass (a
// channel, the paging receiver, a pending reboot), else up to the heartbeat check, whose turn
// also brings the day check and the companion restart.
uint32_t passes_until_due(const Daemon& d, const LoopState& loop);

// The pacer's wait after a pass (the watch list already collected). Passes the wait stood for
// beyond the next one are counted as idle passes. Returns the passes that elapsed.
uint32_t end_pass(Daemon& d, LoopState& loop);

}  // namespace voiced
