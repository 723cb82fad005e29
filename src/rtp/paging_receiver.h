#pragma once
// The paging receiver's record: its embedded channel record never enters the channel list.
#include <cstdint>

#include "channel/channel.h"

namespace voiced {

struct broad_case {
  uint32_t brocast_on = 0;
  uint32_t miss_count = 0;
  uint32_t payload_type = 0;  // payload type latched from the paging stream
  handle_channel brocast_chan;
};

}  // namespace voiced
