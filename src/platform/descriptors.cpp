#include "platform/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace voiced {

bool set_cloexec(int fd) {
  if (fd < 0) return false;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is this one, since every lower one is open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return true;
}

void close_descriptors_from(int first) {
#ifdef SYS_close_range
  // One system call where the kernel has it; older kernels (the phone's) answer ENOSYS.
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
#endif
  // Only async-signal-safe calls here: this runs in a forked child.
  rlimit limit{};
  long last = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) last = static_cast<long>(limit.rlim_cur);
  if (last > 65536) last = 65536;
  for (long fd = first; fd < last; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace voiced
