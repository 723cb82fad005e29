#pragma once
// Opens the files companions name for playback and recording. A path may name anything; opening
// a FIFO or a device blocking would hold the main loop until some other process answers, so
// only regular files are taken, and the open itself never waits.
#include <string>

#include "platform/unique_fd.h"
#include "platform/unique_file.h"

namespace voiced {

// A regular file to read, or an invalid descriptor (errno set: EINVAL for anything else).
UniqueFd open_media_for_read(const std::string& path);
UniqueFile open_media_stream_for_read(const std::string& path);
// A regular file created or truncated for writing, or null (errno set).
UniqueFile open_media_for_write(const std::string& path);

}  // namespace voiced
