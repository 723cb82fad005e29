#pragma once
// Events as a companion receives them: frames with CMD 3 and the payload {channel, code,
// data length, data, padding}, assembled from whatever pieces the FIFO hands over.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace voiced::client {

struct Event {
  uint32_t channel = 0;
  uint32_t code = 0;
  int32_t data_length = 0;
  std::vector<uint8_t> data;
};

class EventAssembler {
 public:
  void feed(std::span<const uint8_t> bytes);
  // The next complete event. Frames that are not events are skipped. A header with an
  // impossible length loses the frame boundary: what is buffered is dropped and broken() is set.
  std::optional<Event> next();
  bool broken() const { return broken_; }
  size_t buffered() const { return pending_.size(); }

 private:
  std::vector<uint8_t> pending_;
  bool broken_ = false;
};

// The name `listen` shows for an event code, or null for a code the daemon does not send.
const char* event_name(uint32_t code);

// "event channel=N code=C name=NAME", without the name for an unknown code and with " data=HEX"
// when the event carries data.
std::string format_event(const Event& event);

}  // namespace voiced::client
