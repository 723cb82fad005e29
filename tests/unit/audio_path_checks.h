#pragma once
// Readers for what the audio-path handlers left in the recording driver: tone and digit
// requests, conference requests and the order of writes.
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "dsp/records.h"
#include "recording_driver.h"

namespace voiced::test {

// A write of the signal record: start (code 16) or stop (code 15) of a tone or a digit.
struct SignalWrite {
  uint32_t code = 0;
  int32_t channel = -1;
  int32_t number = 0;    // tone number or digit code
  int32_t duration = 0;  // ms
  uint32_t route = 0;    // 2 for a digit on the network route
  bool operator==(const SignalWrite&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const SignalWrite& s) {
  return os << "{code " << s.code << ", ch " << s.channel << ", number " << s.number << ", " << s.duration
            << " ms, route " << s.route << "}";
}
inline SignalWrite tone_start(int32_t ch, int32_t number, int32_t duration_ms, uint32_t route = 0) {
  return {dsp::SEND_EXTENDED_IBS_STRING_CMD_E, ch, number, duration_ms, route};
}
inline SignalWrite tone_stop(int32_t ch, int32_t number) { return {dsp::STOP_IBS_STRING_CMD_E, ch, number, 0, 0}; }

inline std::vector<SignalWrite> signal_writes(const RecordingDriver& driver) {
  std::vector<SignalWrite> out;
  for (const DriverCall& c : driver.writes()) {
    if (c.code != dsp::SEND_EXTENDED_IBS_STRING_CMD_E && c.code != dsp::STOP_IBS_STRING_CMD_E) continue;
    out.push_back({c.code, c.channel, c.i32(dsp::signal::kNumber), c.i32(dsp::signal::kDuration),
                   c.u32(dsp::signal::kRoute)});
  }
  return out;
}

// A conference request: the DSP channel written to, the other one, join (1) or part (0).
struct ConferenceWrite {
  int32_t channel = -1;
  int32_t other = -1;
  uint32_t mode = 0;
  uint8_t pt_conf = 0;
  uint8_t pt_other = 0;
  bool operator==(const ConferenceWrite&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const ConferenceWrite& c) {
  return os << "{ch " << c.channel << ", other " << c.other << ", mode " << c.mode << ", pt " << int(c.pt_conf)
            << "/" << int(c.pt_other) << "}";
}
inline std::vector<ConferenceWrite> conference_writes(const RecordingDriver& driver) {
  std::vector<ConferenceWrite> out;
  for (const DriverCall& c : driver.calls_of(dsp::SET_3WAYCONF_CMD_E)) {
    out.push_back({c.channel, c.i32(dsp::conference::kOther), c.u32(dsp::conference::kMode),
                   c.u8(dsp::conference::kPtConf), c.u8(dsp::conference::kPtOther)});
  }
  return out;
}

// Position of the first write with this code on this DSP channel among all writes.
inline std::optional<size_t> first_write(const RecordingDriver& driver, uint32_t code, int32_t ch) {
  const auto writes = driver.writes();
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].code == code && writes[i].channel == ch) return i;
  }
  return std::nullopt;
}

}  // namespace voiced::test
