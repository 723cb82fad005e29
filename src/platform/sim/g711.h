#pragma once
// G.711 companding (segment encoding as the standard gives it). Silence encodes to the
// idle patterns 0xFF (mu-law) and 0xD5 (A-law).
#include <cstdint>

namespace voiced::sim {

uint8_t linear_to_ulaw(int16_t sample);
int16_t ulaw_to_linear(uint8_t code);
uint8_t linear_to_alaw(int16_t sample);
int16_t alaw_to_linear(uint8_t code);

}  // namespace voiced::sim
