/*
 * Checks one command record against the driver's table of shapes and reports the first rule it
 * breaks, together with the code and channel as far as they could be read. Call direction is
 * tested before size, then device and channel, so a record with several faults is reported under
 * the earliest.
 */
#include "platform/sim/record_rules.h"

#include "dsp/records.h"

namespace voiced::sim {

using namespace voiced::dsp;

RecordCheck check_record(bool is_read, std::span<const uint8_t> record) {
  RecordCheck check;
  if (record.size() < 4) {
    check.fault = RecordFault::wrong_length;
    return check;
  }
  check.code = load_u32(record, 0);
  const RecordShape* rule = record_shape(check.code);
  if (rule == nullptr) {
    check.fault = RecordFault::unknown_code;
    if (record.size() >= 12) check.channel = load_i32(record, 8);
    return check;
  }
  // Filled in before the checks below, so a refused record still reports its channel.
  if (rule->has_channel && record.size() >= 12) check.channel = load_i32(record, 8);
  if (rule->read != is_read) {
    check.fault = RecordFault::wrong_call;
  } else if (record.size() != rule->size) {
    check.fault = RecordFault::wrong_length;
  } else if (rule->has_device && load_u32(record, 4) != 0) {
    check.fault = RecordFault::wrong_device;
  } else if (rule->has_channel && load_u32(record, 8) >= static_cast<uint32_t>(kDspChannels)) {
    // The word is compared unsigned, so -1 counts as 4294967295 and is refused too.
    check.fault = RecordFault::wrong_channel;
  }
  return check;
}

std::string_view fault_text(RecordFault fault) {
  switch (fault) {
    case RecordFault::none: return "";
    case RecordFault::unknown_code: return "unknown code";
    case RecordFault::wrong_call: return "wrong call";
    case RecordFault::wrong_length: return "wrong length";
    case RecordFault::wrong_device: return "wrong device";
    case RecordFault::wrong_channel: return "wrong channel";
  }
  return "";
}

}  // namespace voiced::sim
