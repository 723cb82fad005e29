#include "media/media_file_open.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voiced {
namespace {

// Non-blocking for the open (a FIFO without its other end must not wait), blocking afterwards
// for the plain file reads and writes that follow.
UniqueFd open_regular(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.get() < 0) return UniqueFd();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return UniqueFd();
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

UniqueFile to_stream(UniqueFd fd, const char* mode) {
  if (fd.get() < 0) return nullptr;
  std::FILE* f = ::fdopen(fd.get(), mode);
  if (!f) return nullptr;
  fd.release();
  return UniqueFile(f);
}

}  // namespace

UniqueFd open_media_for_read(const std::string& path) { return open_regular(path, O_RDONLY); }

UniqueFile open_media_stream_for_read(const std::string& path) {
  return to_stream(open_regular(path, O_RDONLY), "rb");
}

UniqueFile open_media_for_write(const std::string& path) {
  // Not O_TRUNC at the open: a FIFO or device must be refused untouched; a regular file is
  // truncated once it is known to be one.
  UniqueFd fd = open_regular(path, O_WRONLY | O_CREAT);
  if (fd.get() < 0) return nullptr;
  if (::ftruncate(fd.get(), 0) != 0) return nullptr;
  return to_stream(std::move(fd), "wb");
}

}  // namespace voiced
