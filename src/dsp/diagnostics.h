#pragma once
// Failure lines of the DSP layer that carry the system error: the fixed text, then ": " and the
// error text, the way perror writes it, but on standard output with every other diagnostic.
namespace voiced::dsp {

// Prints `message`, then ": <strerror(errno)>\n". errno is read on entry.
void print_with_errno(const char* message);

}  // namespace voiced::dsp
