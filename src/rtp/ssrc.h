#pragma once
// The SSRC a phone sends under: random, so that two phones (or two calls of one phone) that start
// in the same second still send as distinct sources.
#include <cstdint>

namespace voiced {

// A non-zero 32-bit value from the system's random source. Never waits for the entropy pool: a
// phone early after boot reads /dev/urandom instead of blocking the main loop.
uint32_t random_ssrc();

}  // namespace voiced
