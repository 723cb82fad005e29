/*
 * Appends recorded bytes to a channel's open file and closes it at the first short write, so later
 * calls find no file and return.
 */
#include "channel/record_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channel/channel.h"

namespace voiced {

void write_recorded(handle_channel& channel, std::span<const uint8_t> bytes) {
  std::FILE* file = channel.rec_file.get();
  if (!file || bytes.empty()) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size()) return;
  // Saved first, because closing the file may change errno.
  const int err = errno;
  channel.rec_file.reset();
  std::printf("DSP_Rec_File : cannot write channel %u : %s\n", channel.channel_num, std::strerror(err));
}

}  // namespace voiced
