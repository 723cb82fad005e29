#pragma once
// Three-way conference of two calls and the local user on DSP channels 0 and 1.
#include <cstdint>

namespace voiced {

struct Daemon;

// Command 16: binds both calls, gives both the master's route and asks the DSP to mix them.
// -1 when either number names no channel (or both name the same one), else 0.
int Dsp_Star_CONF(Daemon& d, uint32_t first, uint32_t second);
// Command 25: parts the two DSP channels, releases both calls' DSP channels and routes them to
// nothing. Returns 0.
int Dsp_Stop_CONF(Daemon& d, uint32_t first, uint32_t second);

}  // namespace voiced
