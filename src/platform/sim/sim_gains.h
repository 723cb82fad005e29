#pragma once
// How the simulated DSP turns the gain fields of a channel record into audio gain.
//
//   digital output gain (open block 72) and digital input gain (open block 80), 0..63:
//       (value - 32) / 2 dB            0 -> -16 dB, 32 -> 0 dB, 63 -> +15.5 dB
//   analog output gain (codec block 96), 0..30, an attenuator:
//       -2 x value dB                  0 -> 0 dB, 5 -> -10 dB, 30 -> -60 dB
//   analog input gain (codec block 100), 0..30, a preamplifier:
//       (value - 18) dB                0 -> -18 dB, 18 -> 0 dB, 30 -> +12 dB
// Values outside the ranges count as the nearest end.
//
// With the handset defaults the two directions come out near unity:
//   receive: digital 51 (+9.5 dB) and analog 5 (-10 dB)  = -0.5 dB
//   send:    digital 26 (-3 dB) and analog 21 (+3 dB)     =  0 dB
// The analog output falls as its value rises because the volume steps lower it for louder levels
// (level 10 gives analog 0 and digital 53: +10.5 dB; level 0 gives 10 and 51: -10.5 dB).
#include <cstdint>

namespace voiced::sim {

double digital_gain_db(int32_t value);
double analog_output_gain_db(int32_t value);
double analog_input_gain_db(int32_t value);

double db_to_linear(double db);

// Linear factors of the two directions of a channel.
float receive_gain(int32_t digital_out, int32_t analog_out);
float send_gain(int32_t digital_in, int32_t analog_in);

}  // namespace voiced::sim
