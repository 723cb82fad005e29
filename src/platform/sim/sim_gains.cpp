/*
 * Turns the gain fields of a channel into linear factors. Each field is clamped and mapped to dB;
 * the digital and analog values of one direction are then added and converted once, since adding
 * dB multiplies factors.
 */
#include "platform/sim/sim_gains.h"

#include <algorithm>
#include <cmath>

namespace voiced::sim {

double digital_gain_db(int32_t value) { return (std::clamp(value, 0, 63) - 32) / 2.0; }
double analog_output_gain_db(int32_t value) { return -2.0 * std::clamp(value, 0, 30); }
double analog_input_gain_db(int32_t value) { return std::clamp(value, 0, 30) - 18.0; }

double db_to_linear(double db) { return std::pow(10.0, db / 20.0); }

float receive_gain(int32_t digital_out, int32_t analog_out) {
  return static_cast<float>(db_to_linear(digital_gain_db(digital_out) + analog_output_gain_db(analog_out)));
}

float send_gain(int32_t digital_in, int32_t analog_in) {
  return static_cast<float>(db_to_linear(digital_gain_db(digital_in) + analog_input_gain_db(analog_in)));
}

}  // namespace voiced::sim
