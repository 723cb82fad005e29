#pragma once
// Synthetic audio to stand in for a talker: the default simulated microphones and the
// reference signal of the codec checks.
#include <cstdint>
#include <vector>

namespace voiced::sim {

// Deterministic speech-like audio at 8 kHz: voiced syllables (a harmonic series on a pitch
// gliding between 100 and 250 Hz, shaped by vowel formants with a falling spectral tilt),
// 3 to 6 syllables a second with a short noisy onset each, and pauses between phrases.
// Speech parts sit around -20 dBFS. The same seed always gives the same samples.
std::vector<int16_t> make_speech_like(double seconds, uint32_t seed);

}  // namespace voiced::sim
