/*
 * Turns raw FIFO bytes into events and renders them as text lines. feed() appends whatever arrived
 * to one buffer and next() cuts whole frames off its front, so a frame may span several feeds. One
 * feed can also complete several events, so next() has to be called until it returns nullopt.
 */
#include "client/event_stream.h"

#include <cstdio>
#include <cstring>

#include "control/events.h"
#include "control/fifo_frame.h"

namespace voiced::client {
namespace {

uint32_t u32_at(std::span<const uint8_t> bytes, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

constexpr size_t kEventFixedBytes = 12;

}  // namespace

void EventAssembler::feed(std::span<const uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

std::optional<Event> EventAssembler::next() {
  while (pending_.size() >= kFifoHeaderSize) {
    const uint32_t cmd = u32_at(pending_, 0);
    const auto len = static_cast<int32_t>(u32_at(pending_, 8));
    // Checked before the length is used as a size: cast to size_t, -1 would become a huge value
    // and the frame size would wrap. broken_ stays set even if later frames parse.
    if (len < 0 || len > kMaxFifoPayload) {
      pending_.clear();
      broken_ = true;
      return std::nullopt;
    }
    const size_t frame = kFifoHeaderSize + static_cast<size_t>(len);
    if (pending_.size() < frame) return std::nullopt;
    std::span<const uint8_t> payload(pending_.data() + kFifoHeaderSize, static_cast<size_t>(len));
    std::optional<Event> event;
    if (cmd == kEventCmd && payload.size() >= kEventFixedBytes) {
      event.emplace();
      event->channel = u32_at(payload, 0);
      event->code = u32_at(payload, 4);
      event->data_length = static_cast<int32_t>(u32_at(payload, 8));
      if (event->data_length > 0) {
        // Clipped to what the frame holds: data_length 50 in a 20-byte payload copies 8 bytes,
        // while data_length itself stays 50.
        size_t n = std::min(static_cast<size_t>(event->data_length), payload.size() - kEventFixedBytes);
        event->data.assign(payload.begin() + kEventFixedBytes, payload.begin() + kEventFixedBytes + n);
      }
    }
    // The erase comes last because payload points into pending_; event->data is already a copy.
    // Skipped frames are removed here too.
    pending_.erase(pending_.begin(), pending_.begin() + frame);
    if (event) return event;
  }
  return std::nullopt;
}

const char* event_name(uint32_t code) {
  switch (code) {
    case kEventToneEnd: return "tone-end";
    case kEventRecordEnd: return "record-end";
    case kEventPlayEnd: return "play-end";
    case kEventPagingStart: return "paging-start";
    case kEventPagingStop: return "paging-end";
    default: return nullptr;
  }
}

std::string format_event(const Event& event) {
  char line[64];
  std::snprintf(line, sizeof line, "event channel=%u code=%u", event.channel, event.code);
  std::string out = line;
  if (const char* name = event_name(event.code)) out += std::string(" name=") + name;
  if (!event.data.empty()) {
    out += " data=";
    for (uint8_t b : event.data) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      out += hex;
    }
  }
  return out;
}

}  // namespace voiced::client
