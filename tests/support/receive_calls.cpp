#include "receive_calls.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>

namespace voiced::test {
namespace {

std::atomic<uint64_t> g_receive_calls{0};

template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

uint64_t receive_calls() { return g_receive_calls.load(); }

}  // namespace voiced::test

// Linked into a test program, these take the place of the C library's for every caller in the
// process (the program's symbols come first), then pass the call on.
extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
  using Recvmsg = ssize_t (*)(int, msghdr*, int);
  static const Recvmsg next = voiced::test::next_definition<Recvmsg>("recvmsg");
  ++voiced::test::g_receive_calls;
  return next(fd, message, flags);
}

extern "C" int recvmmsg(int fd, mmsghdr* messages, unsigned int count, int flags, timespec* timeout) {
  using Recvmmsg = int (*)(int, mmsghdr*, unsigned int, int, timespec*);
  static const Recvmmsg next = voiced::test::next_definition<Recvmmsg>("recvmmsg");
  ++voiced::test::g_receive_calls;
  return next(fd, messages, count, flags, timeout);
}
