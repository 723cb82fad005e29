#include "media/url_fetch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace voiced {
namespace {

bool has_prefix_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// In the child between fork and exec: only async-signal-safe calls.
void close_from(int low_fd) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(low_fd), ~0u, 0u) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = low_fd; fd < max; ++fd) ::close(fd);
}

[[noreturn]] void run_child(int out_fd, int err_fd, const char* const argv[]) {
  // The daemon's handlers and ignored signals must not leak into wget: it has to die of
  // SIGPIPE once the reader goes away.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0) {
    const int e = errno;
    (void)!::write(err_fd, &e, sizeof e);
    ::_exit(127);
  }
  // Keep the exec-error pipe (close-on-exec) past the sweep of inherited descriptors.
  if (::dup2(err_fd, 3) < 0) ::_exit(127);
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  err_fd = 3;
  close_from(4);
  ::execvp(argv[0], const_cast<char* const*>(argv));
  const int e = errno;
  (void)!::write(err_fd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

bool url_fetch_allowed(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "ftp://"}) {
    if (has_prefix_nocase(url, scheme)) return url.size() > scheme.size();
  }
  return false;
}

UrlFetch::UrlFetch(UrlFetch&& other) noexcept
    : pipe_(std::move(other.pipe_)), child_(std::exchange(other.child_, -1)) {}

UrlFetch& UrlFetch::operator=(UrlFetch&& other) noexcept {
  if (this != &other) {
    stop();
    pipe_ = std::move(other.pipe_);
    child_ = std::exchange(other.child_, -1);
  }
  return *this;
}

bool UrlFetch::start(const char* url, const char* program) {
  stop();
  if (!url || !url_fetch_allowed(url)) {
    std::printf("Mp3_OpenUrl : only http, https and ftp urls are fetched\n");
    return false;
  }
  int data[2], err[2];
  if (::pipe2(data, O_CLOEXEC) != 0) {
    std::printf("Mp3_OpenUrl : pipe : %s\n", std::strerror(errno));
    return false;
  }
  UniqueFd data_r(data[0]), data_w(data[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    std::printf("Mp3_OpenUrl : pipe : %s\n", std::strerror(errno));
    return false;
  }
  UniqueFd err_r(err[0]), err_w(err[1]);

  const char* const argv[] = {program, "-q", "-O", "-", "--", url, nullptr};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::printf("Mp3_OpenUrl : fork : %s\n", std::strerror(errno));
    return false;
  }
  if (pid == 0) run_child(data_w.get(), err_w.get(), argv);

  data_w.reset();
  err_w.reset();
  // Closed by a successful exec; carries errno when the exec (or the set-up) failed.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_r.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    std::printf("Mp3_OpenUrl : cannot start %s : %s\n", program, std::strerror(child_errno));
    return false;
  }
  const int flags = ::fcntl(data_r.get(), F_GETFL);
  ::fcntl(data_r.get(), F_SETFL, flags | O_NONBLOCK);
  pipe_ = std::move(data_r);
  child_ = pid;
  return true;
}

ssize_t UrlFetch::read(uint8_t* buf, size_t len) {
  if (!pipe_.valid()) return 0;
  ssize_t n;
  do {
    n = ::read(pipe_.get(), buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

void UrlFetch::stop() {
  pipe_.reset();
  if (child_ <= 0) return;
  // Only our own child, by its pid, which nobody else collects (the companion reaper waits on
  // the companions' pids only), so the pid cannot have been reused: if it has ended it is
  // collected here, otherwise it is killed first.
  const pid_t r = ::waitpid(child_, nullptr, WNOHANG);
  if (r == 0) {
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  child_ = -1;
}

}  // namespace voiced
