#pragma once
// Events reported to the companions: one message with CMD 3 and a payload of
// {channel, code, data length, data, 14 zero bytes}.
#include <cstdint>

namespace voiced {

struct MainStruct;

enum EventCode : uint32_t {
  kEventToneEnd = 6,
  kEventRecordEnd = 7,
  kEventPlayEnd = 8,
  kEventPagingStart = 60,
  kEventPagingStop = 61,
};

int Send_Event(const MainStruct& main_struct, uint32_t channel, uint32_t code, int32_t data_length = 0,
               const uint8_t* data = nullptr);
int Send_Event_Sip(const MainStruct& main_struct, uint32_t channel, uint32_t code, int32_t data_length = 0,
                   const uint8_t* data = nullptr);

}  // namespace voiced
