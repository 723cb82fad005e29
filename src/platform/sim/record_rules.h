#pragma once
// What the simulated DSP accepts as a command record: the code must be one it knows, passed by the
// right call (read or write), with the record's exact length, device 0 and, where the third word
// names a DSP channel, a channel from 0 to 3.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace voiced::sim {

// The shapes themselves are the driver's (dsp::record_shape).
enum class RecordFault { none, unknown_code, wrong_call, wrong_length, wrong_device, wrong_channel };

struct RecordCheck {
  RecordFault fault = RecordFault::none;
  uint32_t code = 0;
  int channel = -1;  // -1 for device-wide records or when the record is too short to say
};
RecordCheck check_record(bool is_read, std::span<const uint8_t> record);

std::string_view fault_text(RecordFault fault);

inline uint32_t load_u32(std::span<const uint8_t> bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | (offset + i < bytes.size() ? bytes[offset + i] : 0);
  return v;
}
inline int32_t load_i32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<int32_t>(load_u32(bytes, offset));
}

}  // namespace voiced::sim
