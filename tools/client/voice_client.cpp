#include "client/voice_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "control/command_codes.h"
#include "control/fifo_transport.h"

namespace voiced::client {
namespace {

constexpr int kRetryMs = 20;
// How long a frame may wait for room in a full command FIFO before send() gives up.
constexpr int kWriteTimeoutMs = 3000;

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

int remaining_ms(int64_t deadline) {
  int64_t left = deadline - now_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool same_file(int fd, const std::string& path) {
  struct stat by_fd {
  }, by_path{};
  if (fd < 0 || ::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

bool is_fifo(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// A write into a FIFO whose reader has gone raises SIGPIPE; the library must not kill the test
// or tool that uses it, whatever that process does with the signal. So SIGPIPE is blocked
// around the write and a SIGPIPE it caused is consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&pipe_set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

}  // namespace

VoiceClient::VoiceClient(std::string root, Side side) : side_(side) {
  Paths paths(std::move(root));
  command_path_ = paths(side == Side::ui ? kU2DPath : kS2DPath);
  event_path_ = paths(side == Side::ui ? kD2UPath : kD2SPath);
}

bool VoiceClient::open_command_once() {
  int fd = ::open(command_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error_ = errno == ENXIO ? "no daemon reads " + command_path_ : command_path_ + ": " + std::strerror(errno);
    return false;
  }
  UniqueFd owned(fd);
  if (!is_fifo(fd)) {
    error_ = command_path_ + " is not a FIFO";
    return false;
  }
  command_fd_ = std::move(owned);
  return true;
}

bool VoiceClient::connect(int wait_ms) {
  if (command_fd_.valid()) return true;
  const int64_t deadline = now_ms() + (wait_ms > 0 ? wait_ms : 0);
  for (;;) {
    if (open_command_once()) return true;
    if (remaining_ms(deadline) == 0) return false;
    sleep_ms(kRetryMs);
  }
}

bool VoiceClient::write_frame(std::span<const uint8_t> bytes) {
  if (!connect(0)) return false;
  SigpipeGuard guard;
  const int64_t deadline = now_ms() + kWriteTimeoutMs;
  size_t done = 0;
  // One write when it fits, so a frame of up to PIPE_BUF bytes is never interleaved with
  // another writer's.
  while (done < bytes.size()) {
    ssize_t n = ::write(command_fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{command_fd_.get(), POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0 && remaining_ms(deadline) == 0) {
        error_ = "timed out writing " + command_path_;
        return false;
      }
      continue;
    }
    error_ =
        errno == EPIPE ? "the daemon stopped reading " + command_path_ : command_path_ + ": " + std::strerror(errno);
    command_fd_.reset();  // a restarted daemon has a new FIFO: open again next time
    return false;
  }
  return true;
}

bool VoiceClient::send(uint32_t cmd, std::span<const uint8_t> payload) {
  if (payload.size() > static_cast<size_t>(kMaxFifoPayload)) {
    error_ = "payload too large";
    return false;
  }
  return write_frame(encode_frame(cmd, payload));
}

bool VoiceClient::send_raw(std::span<const uint8_t> bytes) { return write_frame(bytes); }

bool VoiceClient::hello(int wait_ms) {
  const int64_t deadline = now_ms() + (wait_ms > 0 ? wait_ms : 0);
  command_fd_.reset();
  event_fd_.reset();
  assembler_ = EventAssembler();
  events_closed_ = false;
  // The daemon creates the event FIFO before it opens the command FIFO, so once the command
  // FIFO has a reader the event FIFO on disk is this daemon's.
  if (!connect(wait_ms)) return false;
  for (;;) {
    int fd = ::open(event_path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      event_fd_.reset(fd);
      break;
    }
    if (errno != ENOENT || remaining_ms(deadline) == 0) {
      error_ = event_path_ + ": " + std::strerror(errno);
      return false;
    }
    sleep_ms(kRetryMs);
  }
  if (!is_fifo(event_fd_.get())) {
    event_fd_.reset();
    error_ = event_path_ + " is not a FIFO";
    return false;
  }
  return send(CMD_HELLO);
}

std::optional<Event> VoiceClient::next_event(int timeout_ms) {
  if (auto event = assembler_.next()) return event;
  if (!event_fd_.valid()) return std::nullopt;
  const int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    pollfd p{event_fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0) return std::nullopt;  // interrupted: let the caller look at its signals
    if (r == 0) return std::nullopt;
    uint8_t buf[4096];
    ssize_t n = ::read(event_fd_.get(), buf, sizeof buf);
    if (n > 0) {
      events_closed_ = false;
      assembler_.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (auto event = assembler_.next()) return event;
      continue;
    }
    if (n == 0) {
      // No writer: poll reports the hang-up at once until the daemon opens the FIFO again, so
      // wait in small steps instead of spinning.
      events_closed_ = true;
      int left = remaining_ms(deadline);
      if (left == 0) return std::nullopt;
      sleep_ms(left < 10 ? left : 10);
      continue;
    }
    if (errno != EAGAIN && errno != EINTR) return std::nullopt;
    if (remaining_ms(deadline) == 0) return std::nullopt;
  }
}

std::optional<Event> VoiceClient::wait_event(uint32_t code, int timeout_ms) {
  const int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    if (!event_fd_.valid()) return std::nullopt;
    auto event = next_event(remaining_ms(deadline));
    if (event && event->code == code) return event;
    if (!event && remaining_ms(deadline) == 0) return std::nullopt;
  }
}

bool VoiceClient::daemon_present() {
  struct stat st {};
  if (::stat(command_path_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  if (command_fd_.valid()) {
    // The write end of a FIFO without a reader polls as an error.
    pollfd p{command_fd_.get(), 0, 0};
    if (::poll(&p, 1, 0) == 0 || !(p.revents & (POLLERR | POLLHUP))) {
      if (same_file(command_fd_.get(), command_path_)) return true;
    }
    command_fd_.reset();
  }
  return open_command_once();
}

bool VoiceClient::fifos_replaced() const {
  if (!event_fd_.valid()) return false;
  struct stat st {};
  if (::stat(event_path_.c_str(), &st) != 0) return false;  // gone, not replaced
  return !same_file(event_fd_.get(), event_path_);
}

}  // namespace voiced::client
