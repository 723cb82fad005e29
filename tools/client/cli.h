#pragma once
// voicectl as a function, so its argument handling is testable: returns the exit status
// (0 done, 1 the daemon could not be reached or a file not written, 2 bad arguments).
#include <string>

namespace voiced::client {

int run_voicectl(int argc, char** argv);
std::string voicectl_usage();

}  // namespace voiced::client
