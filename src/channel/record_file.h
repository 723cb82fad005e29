#pragma once
// Writing a channel's recorded frames into its recording file.
#include <cstdint>
#include <span>

namespace voiced {

struct handle_channel;

// Appends `bytes` to the channel's recording file. When the write fails (a full or failing
// filesystem) the file is closed and the reason printed: the recording stops there, its frames go
// on their way again and its timer still ends it with its event.
void write_recorded(handle_channel& channel, std::span<const uint8_t> bytes);

}  // namespace voiced
