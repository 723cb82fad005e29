/*
 * Forwards UDP datagrams between two loopback endpoints from one loop in run(), which alternates
 * between sending what is due and waiting for the next due instant or for input. What happens to
 * an RTP datagram is drawn when it arrives: admit() decides loss, duplication and delay and pushes
 * survivors onto a heap shared by both directions, and send_due() pops them when their time comes.
 * The mutex covers the heap, the random state, the counters and the fates, so other threads can
 * take copies while the loop runs. The constructor binds the sockets, so the ports are known
 * before the loop starts.
 */
#include "relay/impairment_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

namespace voiced::relay {

namespace {

constexpr size_t kMaxDatagram = 2048;
// With an empty heap the loop still wakes after this long and looks at the stop flag.
constexpr int64_t kIdleWaitNs = 100'000'000;
// Below this the thread sleeps to the due instant instead of waiting in ppoll, whose wake-up is
// coarser; a datagram that arrives meanwhile waits in the socket for at most this long.
constexpr int64_t kSpinWindowNs = 300'000;
constexpr int kRealtimePriority = 10;

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Needs ns >= 0, since a negative value would give a negative tv_nsec, which the kernel rejects.
// 1'500'000'000 becomes 1 s and 500'000'000 ns.
timespec to_timespec(int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Non-blocking matters: the receive loops read until recv fails, and a blocking socket would hold
// up the sends there.
UniqueFd bound_socket(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a = loopback(port);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// An RTP pair at `port` (RTP) and port + 1 (RTCP); port 0 finds a free pair.
bool bind_pair(uint16_t port, UniqueFd& rtp, UniqueFd& rtcp) {
  // A fixed port gets one try. With port 0 the kernel picks the RTP port and the try fails if the
  // port above it is taken; the next socket is bound before the old one is replaced, so it gets
  // another port.
  for (int attempt = 0; attempt < (port == 0 ? 100 : 1); ++attempt) {
    rtp = bound_socket(port);
    if (!rtp.valid()) continue;
    const uint16_t p = port_of(rtp.get());
    if (p == 65535) continue;
    rtcp = bound_socket(static_cast<uint16_t>(p + 1));
    if (rtcp.valid()) return true;
  }
  return false;
}

}  // namespace

struct ImpairmentRelay::Pending {
  int64_t due_ns = 0;
  uint64_t index = 0;  // arrival order: ties leave in the order they came
  int leg = 0;
  bool copy = false;
  int64_t fate = -1;   // index into the leg's fates, -1 for a copy or a datagram that is not RTP
  // An own copy, because the receive buffer is reused for the next datagram.
  std::vector<uint8_t> bytes;
};

struct ImpairmentRelay::Leg {
  Impairment imp;
  std::mt19937_64 rng;
  int burst_left = 0;
  uint64_t max_sent_index = 0;
  bool sent_any = false;
  DirectionCounters counters;
  std::vector<PacketFate> fates;

  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
  // The delay is never below the base: with a base of 20 ms, a draw of -7.5 ms gives 27.5 ms, or
  // 27'500'000 ns.
  int64_t delay_ns() {
    double ms = imp.base_delay_ms;
    if (imp.jitter_ms > 0) ms += std::fabs(std::normal_distribution<double>(0.0, imp.jitter_ms)(rng));
    return static_cast<int64_t>(std::llround(ms * 1e6));
  }
  // Whether the next datagram is lost, counting it.
  bool loses() {
    // A running burst takes the datagram without drawing a random number, so each loss is counted
    // either as burst or as random.
    if (burst_left > 0) {
      --burst_left;
      ++counters.lost_in_bursts;
      return true;
    }
    if (imp.burst_start > 0 && uniform() < imp.burst_start) {
      // The distribution needs lo <= hi, so a minimum below 1 becomes 1 and a maximum below the
      // minimum is raised to it.
      const int lo = std::max(1, imp.burst_min);
      const int hi = std::max(lo, imp.burst_max);
      // The current datagram is the first of the burst: a draw of 4 leaves 3 more to lose.
      burst_left = std::uniform_int_distribution<int>(lo, hi)(rng) - 1;
      ++counters.bursts;
      ++counters.lost_in_bursts;
      return true;
    }
    if (imp.loss > 0 && uniform() < imp.loss) {
      ++counters.lost_random;
      return true;
    }
    return false;
  }
};

namespace {

// The standard heap keeps its greatest element in front, so the comparison is inverted to bring
// the earliest due there. It is a template because Pending is private to the relay and cannot be
// named here.
struct LaterFirst {
  template <class P>
  bool operator()(const P& x, const P& y) const {
    return x.due_ns != y.due_ns ? x.due_ns > y.due_ns : x.index > y.index;
  }
};

}  // namespace

ImpairmentRelay::ImpairmentRelay(const RelayConfig& config) : config_(config), legs_(2) {
  legs_[0].imp = config.a_to_b;
  legs_[1].imp = config.b_to_a;
  // Separate streams per direction: the impairment of one does not depend on the traffic of the
  // other.
  legs_[0].rng.seed(config.a_to_b.seed * 2 + 1);
  // One direction gets an odd seed and the other an even one, so the two differ even when the
  // configured seeds are equal: 1 and 1 become 3 and 4.
  legs_[1].rng.seed(config.b_to_a.seed * 2 + 2);
  const uint16_t wanted[2] = {config.facing_a_port, config.facing_b_port};
  for (int i = 0; i < 2; ++i) {
    if (!bind_pair(wanted[i], rtp_[i], rtcp_[i])) {
      error_ = "cannot bind a UDP port pair on 127.0.0.1" +
               (wanted[i] ? " at " + std::to_string(wanted[i]) : std::string()) + ": " + std::strerror(errno);
      return;
    }
    facing_port_[i] = port_of(rtp_[i].get());
  }
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) error_ = std::string("eventfd: ") + std::strerror(errno);
}

ImpairmentRelay::~ImpairmentRelay() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void ImpairmentRelay::start() {
  // A second call does nothing, even after stop(), because the thread stays joinable until the
  // destructor joins it.
  if (!ok() || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void ImpairmentRelay::stop() {
  // The flag is set before the wake-up, so the loop finds it when ppoll returns. It is never
  // cleared: a later run() returns without forwarding.
  stopping_.store(true);
  if (wake_.valid()) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);  // async-signal-safe
  }
}

DirectionCounters ImpairmentRelay::counters(Direction d) const {
  std::lock_guard lock(mutex_);
  return legs_[static_cast<size_t>(d)].counters;
}

// An entry also shows sent_ns as -1 while its datagram still waits in the heap.
std::vector<PacketFate> ImpairmentRelay::fates(Direction d) const {
  std::lock_guard lock(mutex_);
  return legs_[static_cast<size_t>(d)].fates;
}

void ImpairmentRelay::admit(int leg, const uint8_t* bytes, size_t size, int64_t now_ns) {
  Leg& l = legs_[static_cast<size_t>(leg)];
  ++l.counters.received;
  int64_t fate = -1;
  // An RTP header has at least 12 bytes and version 2 in its top two bits. Anything else is
  // impaired and forwarded too, but gets no fate.
  if (size >= 12 && (bytes[0] & 0xC0) == 0x80) {
    PacketFate f;
    f.seq = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    f.ts = static_cast<uint32_t>(bytes[4]) << 24 | static_cast<uint32_t>(bytes[5]) << 16 |
           static_cast<uint32_t>(bytes[6]) << 8 | bytes[7];
    f.arrival_ns = now_ns;
    l.fates.push_back(f);
    fate = static_cast<int64_t>(l.fates.size()) - 1;
  }
  // The fate is already recorded, so a lost datagram stays in the list with sent_ns at -1.
  if (l.loses()) return;
  const bool twice = l.imp.duplicate > 0 && l.uniform() < l.imp.duplicate;
  const uint64_t index = next_index_++;
  for (int n = 0; n < (twice ? 2 : 1); ++n) {
    Pending p;
    // Original and copy share the index but draw separate delays, so the copy may leave first.
    p.due_ns = now_ns + l.delay_ns();
    p.index = index;
    p.leg = leg;
    p.copy = n == 1;
    p.fate = n == 0 ? fate : -1;
    p.bytes.assign(bytes, bytes + size);
    heap_.push_back(std::move(p));
    std::push_heap(heap_.begin(), heap_.end(), LaterFirst{});
  }
  if (twice) ++l.counters.duplicated;
}

void ImpairmentRelay::receive_from(int leg) {
  std::array<uint8_t, kMaxDatagram> buf;
  for (;;) {
    const ssize_t n = ::recv(rtp_[leg].get(), buf.data(), buf.size(), 0);
    if (n < 0) return;
    // Stamped before taking the lock, so waiting for a reader of the counters does not push back
    // the due time.
    const int64_t arrived = monotonic_ns();
    std::lock_guard lock(mutex_);
    admit(leg, buf.data(), static_cast<size_t>(n), arrived);
  }
}

void ImpairmentRelay::send_due(int64_t now_ns) {
  std::lock_guard lock(mutex_);
  while (!heap_.empty() && heap_.front().due_ns <= now_ns) {
    std::pop_heap(heap_.begin(), heap_.end(), LaterFirst{});
    Pending p = std::move(heap_.back());
    heap_.pop_back();
    Leg& l = legs_[static_cast<size_t>(p.leg)];
    const uint16_t to = p.leg == 0 ? config_.endpoint_b_port : config_.endpoint_a_port;
    const sockaddr_in dest = loopback(to);
    // Leaves from the pair facing the receiver: that is where the receiver sends its own.
    const int out = rtp_[1 - p.leg].get();
    (void)::sendto(out, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    const int64_t sent = monotonic_ns();
    DirectionCounters& c = l.counters;
    ++c.sent;
    const int64_t late = sent - p.due_ns;
    if (late < 0) c.early_max_ns = std::max(c.early_max_ns, -late);
    c.late_max_ns = std::max(c.late_max_ns, late);
    c.late_sum_ns += late;
    if (late > 1'000'000) ++c.late_over_1ms;
    if (p.fate >= 0) l.fates[static_cast<size_t>(p.fate)].sent_ns = sent;
    if (!p.copy) {
      // If originals 0, 1, 2 leave as 1, 0, 2, only 0 counts as reordered, since 1 had already
      // left.
      if (l.sent_any && p.index < l.max_sent_index) ++c.reordered;
      l.max_sent_index = l.sent_any ? std::max(l.max_sent_index, p.index) : p.index;
      l.sent_any = true;
    }
  }
}

void ImpairmentRelay::run() {
  if (!ok()) return;
  // The default timer slack (50 us) would be most of the error budget. A network does not wait
  // for the CPU the endpoints use: where allowed, the relay's thread runs before theirs.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  // SCHED_FIFO usually needs a privilege; if it is refused, the thread carries on with its normal
  // scheduling.
  const sched_param realtime{kRealtimePriority};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realtime);
  std::array<uint8_t, kMaxDatagram> buf;
  // Datagrams still in the heap when the loop ends are not sent.
  while (!stopping_.load()) {
    int64_t now = monotonic_ns();
    send_due(now);
    int64_t due = -1;
    {
      std::lock_guard lock(mutex_);
      if (!heap_.empty()) due = heap_.front().due_ns;
    }
    now = monotonic_ns();
    // The sleep is to an absolute instant, so a restart after a signal adds no drift, and a due
    // time already past returns at once.
    if (due >= 0 && due - now <= kSpinWindowNs) {
      const timespec at = to_timespec(due);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
      continue;
    }
    // Waking half a window early leaves the rest to the precise sleep: for a datagram due in 5 ms,
    // ppoll waits up to 4.85 ms.
    const int64_t wait_ns = due < 0 ? kIdleWaitNs : due - now - kSpinWindowNs / 2;
    std::array<pollfd, 5> fds{};
    for (int i = 0; i < 2; ++i) {
      fds[static_cast<size_t>(i)] = {rtp_[i].get(), POLLIN, 0};
      fds[static_cast<size_t>(2 + i)] = {rtcp_[i].get(), POLLIN, 0};
    }
    fds[4] = {wake_.get(), POLLIN, 0};
    const timespec timeout = to_timespec(wait_ns);
    if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[static_cast<size_t>(i)].revents & POLLIN) receive_from(i);
      if (fds[static_cast<size_t>(2 + i)].revents & POLLIN) {
        // RTCP goes to the other endpoint's RTP port plus one, bypassing heap and random draws, so
        // it does not alter the sequence of impairments.
        const sockaddr_in dest = loopback(static_cast<uint16_t>((i == 0 ? config_.endpoint_b_port : config_.endpoint_a_port) + 1));
        for (;;) {
          const ssize_t n = ::recv(rtcp_[i].get(), buf.data(), buf.size(), 0);
          if (n < 0) break;
          (void)::sendto(rtcp_[1 - i].get(), buf.data(), static_cast<size_t>(n), 0,
                         reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
          std::lock_guard lock(mutex_);
          ++legs_[static_cast<size_t>(i)].counters.rtcp_forwarded;
        }
      }
    }
  }
}

// "3-6" gives 3 and 6, and "4" gives 4 and 4; "0-4", "6-3", "3-" and "3-6x" fail. lo and hi may
// have been overwritten even when the result is false.
bool parse_range(const std::string& text, int& lo, int& hi) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto [p, ec] = std::from_chars(begin, end, lo);
  if (ec != std::errc()) return false;
  if (p == end) {
    hi = lo;
  } else {
    if (*p != '-') return false;
    auto [q, ec2] = std::from_chars(p + 1, end, hi);
    if (ec2 != std::errc() || q != end) return false;
  }
  return lo >= 1 && hi >= lo;
}

}  // namespace voiced::relay
