#pragma once
// Recording one direction of a call into a file of raw codec frames.
namespace voiced {

struct Daemon;
struct handle_channel;

// Ends the channel's recording: disarms its timer, closes the file and, when the recording asked
// for it, reports event 7. Returns 1.
int RecFileEnd(Daemon& d, handle_channel& channel);

}  // namespace voiced
