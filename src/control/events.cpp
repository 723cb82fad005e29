/*
 * Packs an event into one FIFO message and hands it to SendMessage. Both public functions share
 * send_event and differ in the destination number alone. The result is 0 even when the event is
 * dropped or lost, so callers learn of neither.
 */
#include "control/events.h"

#include <cstdio>
#include <cstring>

#include "control/fifo_transport.h"
#include "core/main_struct.h"

namespace voiced {
namespace {

// Channel, code and data length, then the data, then this much zero padding.
constexpr int32_t kEventFixedBytes = 12;
constexpr int32_t kEventPaddingBytes = 14;
// 65536 - 12 - 14 leaves 65510 data bytes, so the largest event still fits what read_fifo accepts.
constexpr int32_t kMaxEventData = kMaxFifoPayload - kEventFixedBytes - kEventPaddingBytes;

// Writes in host byte order, like the frame header. The vector must already reach offset + 4, as
// nothing is checked here.
void put_u32(std::vector<uint8_t>& out, size_t offset, uint32_t value) { std::memcpy(out.data() + offset, &value, 4); }

int send_event(const MainStruct& main_struct, int dest, uint32_t channel, uint32_t code, int32_t data_length,
               const uint8_t* data) {
  if (data_length < 0) data_length = 0;
  if (data_length > kMaxEventData) {
    printf("Send_Event error , data length %d\n", data_length);
    return 0;
  }
  fifo_data msg;
  msg.head.CMD = kEventCmd;
  msg.head.reserved = 0;
  // The length covers the fixed words and padding too: 5 data bytes give 12 + 5 + 14 = 31.
  msg.head.len = data_length + kEventFixedBytes + kEventPaddingBytes;
  // Zero filling the whole payload first provides the padding. It also means a null data pointer
  // with a positive length sends that many zero bytes.
  msg.data.assign(static_cast<size_t>(msg.head.len), 0);
  put_u32(msg.data, 0, channel);
  put_u32(msg.data, 4, code);
  put_u32(msg.data, 8, static_cast<uint32_t>(data_length));
  if (data_length > 0 && data) std::memcpy(msg.data.data() + kEventFixedBytes, data, static_cast<size_t>(data_length));
  SendMessage(main_struct, dest, msg);
  return 0;
}

}  // namespace

int Send_Event(const MainStruct& main_struct, uint32_t channel, uint32_t code, int32_t data_length,
               const uint8_t* data) {
  return send_event(main_struct, 1, channel, code, data_length, data);
}

int Send_Event_Sip(const MainStruct& main_struct, uint32_t channel, uint32_t code, int32_t data_length,
                   const uint8_t* data) {
  return send_event(main_struct, 2, channel, code, data_length, data);
}

}  // namespace voiced
