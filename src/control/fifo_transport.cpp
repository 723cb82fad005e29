#include "control/fifo_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "core/main_struct.h"
#include "platform/paths.h"
#include "platform/stop_request.h"

namespace voiced {
namespace {

// A companion that floods a FIFO after a bad header must not hold the loop for long.
constexpr size_t kMaxDrainBytes = 1 << 20;
constexpr int kAttachRetryMs = 10;

ssize_t read_some(int fd, void* buf, size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, buf, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Waits until `fd` takes more bytes. SIGINT is held back between the look at the stop request and
// the wait, and let in only by the wait itself, so a stop can never slip in between and leave the
// daemon blocked. False on a stop request (errno EINTR) or a failed wait.
bool wait_writable(int fd) {
  sigset_t sigint, open_mask;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  ::sigprocmask(SIG_BLOCK, &sigint, &open_mask);
  int r;
  pollfd p{fd, POLLOUT, 0};
  do {
    if (stop_requested()) {
      r = -1;
      errno = EINTR;
      break;
    }
    r = ::ppoll(&p, 1, nullptr, &open_mask);
  } while (r < 0 && errno == EINTR);
  const int saved = errno;
  ::sigprocmask(SIG_SETMASK, &open_mask, nullptr);
  errno = saved;
  return r > 0;
}

// Writes all of `count` bytes to an event FIFO. On a blocking descriptor a companion that stopped
// reading holds the write up until it reads again; only a stop request ends that wait, and the
// write is then given up and reported as failed like any other write error. The bytes are written
// without blocking and the waiting is done by wait_writable, which a stop cannot slip past. On a
// non-blocking descriptor a full FIFO fails at once. -1 on failure, else `count`.
ssize_t write_all(int fd, const void* buf, size_t count) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  const bool blocking = (flags & O_NONBLOCK) == 0;
  if (blocking) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  ssize_t result = static_cast<ssize_t>(count);
  while (done < count) {
    if (stop_requested()) {
      result = -1;
      break;
    }
    const ssize_t n = ::write(fd, p + done, count - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN && blocking && wait_writable(fd)) continue;
    result = -1;
    break;
  }
  if (blocking) {
    const int saved = errno;
    ::fcntl(fd, F_SETFL, flags);
    errno = saved;
  }
  return result;
}

// After a header we cannot trust, the bytes that follow it are not a frame boundary we can find
// again, so whatever is waiting is discarded and the reader starts over with the next write.
void drain_fifo(int fd) {
  uint8_t scratch[4096];
  size_t drained = 0;
  while (drained < kMaxDrainBytes) {
    ssize_t n = read_some(fd, scratch, sizeof scratch);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

void reset_reader(fifo_reader& reader) {
  reader.state = 0;
  reader.count = 0;
}

uint8_t* header_bytes(fifo_reader& reader) { return reinterpret_cast<uint8_t*>(&reader.head); }

int64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The companion opens its read end only after it has sent command 1, so the write end is
// retried non-blocking until it does or the wait runs out; the loop must never hang on a
// companion that died in between.
int attach_writer(const std::string& path, int wait_ms) {
  // Microseconds: a deadline on a clock rounded to whole milliseconds could end the wait early.
  const int64_t deadline = monotonic_us() + int64_t{wait_ms > 0 ? wait_ms : 0} * 1000;
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != ENXIO) {
      printf("attach_fifo open error %s : %s\n", path.c_str(), std::strerror(errno));
      return -1;
    }
    // A stop request ends the wait at once; the daemon is about to leave.
    if (stop_requested()) return -1;
    if (monotonic_us() >= deadline) {
      printf("attach_fifo timeout %s : no reader after %d ms\n", path.c_str(), wait_ms);
      return -1;
    }
    sleep_ms(kAttachRetryMs);
  }
}

}  // namespace

int create_fifo(const std::string& path) {
  ::unlink(path.c_str());
  // Owner only: whoever can write a command FIFO can make the daemon write files.
  int result = ::mkfifo(path.c_str(), 0600);
  printf("mkfifo1 %s-> %d \n", path.c_str(), result);
  return result;
}

int attach_fifo(const std::string& path, int mode, int wait_ms) {
  if (mode == 1) return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (mode == 2) return attach_writer(path, wait_ms);
  printf("attach_fifo mode error %s mode = %d, only support %d -%d\n", path.c_str(), mode, 1, 2);
  return -1;
}

int Init_connect_channel(MainStruct& main_struct, const Paths& paths) {
  create_fifo(paths(kU2DPath));
  create_fifo(paths(kD2UPath));
  main_struct.u2d_fd = attach_fifo(paths(kU2DPath), 1);
  main_struct.d2u_fd = -1;
  create_fifo(paths(kS2DPath));
  create_fifo(paths(kD2SPath));
  main_struct.s2d_fd = attach_fifo(paths(kS2DPath), 1);
  main_struct.d2s_fd = -1;
  return 0;
}

void init_dsp_control(FifoReaders& readers) {
  for (fifo_reader* reader : {&readers.dsp_ua_read, &readers.dsp_sip_read}) {
    reader->state = 0;
    reader->count = 0;
    reader->size = 0;
    reader->buffer.clear();
  }
}

int read_fifo(int fd, fifo_reader& reader) {
  if (fd <= 0) {
    printf("read_fifo error fd = %d <=0\n", fd);
    return -1;
  }

  if (reader.state == 0) {
    ssize_t n = read_some(fd, header_bytes(reader), kFifoHeaderSize);
    if (n <= 0) return 1;
    if (static_cast<size_t>(n) == kFifoHeaderSize) {
      reader.state = 2;
      reader.count = 0;
    } else {
      reader.state = 1;
      reader.count = static_cast<uint32_t>(n);
    }
  }

  if (reader.state == 1) {
    if (reader.count >= kFifoHeaderSize) {
      printf("read_fifo error , read head , length error\n");
      reset_reader(reader);
      return 1;
    }
    ssize_t n = read_some(fd, header_bytes(reader) + reader.count, kFifoHeaderSize - reader.count);
    if (n <= 0) return 1;
    reader.count += static_cast<uint32_t>(n);
    if (reader.count == kFifoHeaderSize) {
      reader.state = 2;
      reader.count = 0;
    }
  }

  if (reader.state == 2) {
    const int32_t len = reader.head.len;
    if (len < 0 || len > kMaxFifoPayload) {
      printf("read_fifo error , bad length %d\n", len);
      drain_fifo(fd);
      reset_reader(reader);
      return 1;
    }
    if (len == 0) {
      reader.state = 0;
      return 0;
    }
    if (reader.size < len || reader.buffer.size() < static_cast<size_t>(len)) {
      reader.buffer.assign(static_cast<size_t>(len), 0);
      reader.size = len;
    }
    ssize_t n = read_some(fd, reader.buffer.data(), static_cast<size_t>(len));
    if (n <= 0) return 1;
    if (n == len) {
      reset_reader(reader);
      return 0;
    }
    reader.state = 3;
    reader.count = static_cast<uint32_t>(n);
  }

  if (reader.state == 3) {
    const int32_t len = reader.head.len;
    // Only reachable with a record someone else tampered with; never read past the buffer.
    if (len <= 0 || reader.count >= static_cast<uint32_t>(len) || reader.buffer.size() < static_cast<size_t>(len)) {
      printf("read_fifo error , read data , length error\n");
      reset_reader(reader);
      return 1;
    }
    ssize_t n = read_some(fd, reader.buffer.data() + reader.count, static_cast<size_t>(len) - reader.count);
    if (n <= 0) return 1;
    reader.count += static_cast<uint32_t>(n);
    if (reader.count == static_cast<uint32_t>(len)) {
      reset_reader(reader);
      return 0;
    }
  }
  return 1;
}

int Clone_fifo_struct(const fifo_reader& src, fifo_data& dst) {
  dst.head = src.head;
  dst.data.clear();
  const int32_t len = src.head.len;
  if (len == 0) return 0;
  if (len < 0 || src.buffer.size() < static_cast<size_t>(len)) return 1;
  try {
    dst.data.assign(src.buffer.begin(), src.buffer.begin() + len);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

int DSPUARead_Fifo(int fd, FifoReaders& readers, fifo_data& msg) {
  if (read_fifo(fd, readers.dsp_ua_read) != 0) return 0;
  return Clone_fifo_struct(readers.dsp_ua_read, msg) == 0 ? 1 : 0;
}

int DSPSIPRead_Fifo(int fd, FifoReaders& readers, fifo_data& msg) {
  if (read_fifo(fd, readers.dsp_sip_read) != 0) return 0;
  return Clone_fifo_struct(readers.dsp_sip_read, msg) == 0 ? 1 : 0;
}

int SendDataToFiFo(int fd, const fifo_data& msg) {
  if (fd <= 0) return -1;
  const int32_t len = msg.head.len;
  if (len > 0 && msg.data.size() < static_cast<size_t>(len)) {
    printf("SendDataToFiFo error , len %d > data %zu\n", len, msg.data.size());
    return -3;
  }
  if (write_all(fd, &msg.head, kFifoHeaderSize) < 0) return -2;
  if (len > 0 && write_all(fd, msg.data.data(), static_cast<size_t>(len)) < 0) return -3;
  return 0;
}

int SendMessage(const MainStruct& main_struct, int dest, const fifo_data& msg) {
  int sent = -1;
  if (dest == 1) {
    if (main_struct.d2u_fd != -1) sent = SendDataToFiFo(main_struct.d2u_fd, msg);
  } else if (dest == 2) {
    sent = SendDataToFiFo(main_struct.d2s_fd, msg);
  }
  // A companion that has gone (its read end closed: EPIPE, SIGPIPE is ignored) or stopped
  // reading loses the event; say so. Nobody announced yet (-1) is no failure.
  if (sent == -2 || sent == -3) {
    const int err = errno;
    uint32_t code = 0;
    if (msg.data.size() >= 8) std::memcpy(&code, msg.data.data() + 4, sizeof code);
    printf("SendMessage : event %u to the %s agent lost : %s\n", code, dest == 1 ? "ui" : "sip", std::strerror(err));
  }
  return 0;
}

void close_event_fifo(MainStruct& main_struct, int dest) {
  int& fd = dest == 1 ? main_struct.d2u_fd : main_struct.d2s_fd;
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace voiced
