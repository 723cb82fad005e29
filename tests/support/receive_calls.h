#pragma once
// The receive system calls (recvmsg, recvmmsg) this process has made so far, counted by standing in
// front of the C library's functions: the daemon's own reads and the RTP library's both pass here.
#include <cstdint>

namespace voiced::test {

uint64_t receive_calls();

}  // namespace voiced::test
