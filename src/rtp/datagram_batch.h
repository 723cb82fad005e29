#pragma once
// Datagrams of one socket read with a single system call and handed out one at a time, with what
// the kernel said about each (sender, reception time, TTL, local address). Reading a socket's
// backlog this way costs one call where reading it one datagram at a time costs one call per
// datagram plus one that finds the socket empty.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace voiced {

inline constexpr size_t kBatchDatagramBytes = 1500;  // longer datagrams are cut, as a plain read cuts them
inline constexpr int kBatchDatagrams = 48;

// What came with one datagram besides its bytes. The optional parts are there only when the
// socket asked for them (SO_TIMESTAMP, IP_RECVTTL, IP_PKTINFO and their IPv6 forms).
struct DatagramInfo {
  sockaddr_storage from{};
  socklen_t from_len = 0;
  bool has_timestamp = false;
  timeval timestamp{};
  bool has_ttl = false;
  uint8_t ttl = 0;
  int local_family = AF_UNSPEC;  // AF_INET / AF_INET6 when the local address came with it
  in_addr local4{};
  in6_addr local6{};
};

struct BatchedDatagram {
  std::span<const uint8_t> bytes;
  const DatagramInfo& info;  // valid until the next take() or fill()
};

class DatagramBatch {
 public:
  DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Reads what is waiting on the (non-blocking) socket, at most `max` datagrams (clamped to
  // 1..kBatchDatagrams), in one system call. What the batch still held is dropped: call it only
  // when empty(). The number read, or -1 with errno as the call left it (EAGAIN: nothing waiting).
  int fill(int fd, int max);
  bool empty() const { return next_ >= count_; }
  // The oldest datagram read and not yet taken; only when !empty().
  BatchedDatagram take();

 private:
  static constexpr size_t kControlBytes = 256;
  struct Slot {
    std::array<uint8_t, kBatchDatagramBytes> bytes;
    alignas(cmsghdr) std::array<uint8_t, kControlBytes> control;
    sockaddr_storage from;
  };
  // Left uninitialised: the kernel writes what a read needs, and only those pages are touched.
  std::array<Slot, kBatchDatagrams> slots_;
  std::array<iovec, kBatchDatagrams> iov_;
  std::array<mmsghdr, kBatchDatagrams> headers_;
  DatagramInfo info_;
  int count_ = 0;
  int next_ = 0;
};

}  // namespace voiced
