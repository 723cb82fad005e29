#pragma once
// Process-wide descriptor hygiene: what the daemon opens stays out of the programs it starts, and
// its own descriptor numbers never collide with the standard streams.

namespace voiced {

// Marks `fd` close-on-exec; false when it could not be set (or fd < 0).
bool set_cloexec(int fd);
// Opens /dev/null on whichever of 0, 1 and 2 is closed, so that nothing opened later takes one
// of those numbers (descriptor 0 means "not open" to parts of the daemon). False when one of them
// could not be opened.
bool ensure_standard_descriptors();
// Closes every descriptor from `first` up. Safe between fork and exec.
void close_descriptors_from(int first);

}  // namespace voiced
