/*
 * Pulls a socket's waiting datagrams in with recvmmsg and unpacks them one at a time. The
 * constructor ties each message header to its slot's byte buffer, fill() re-arms the headers and
 * sets the count, and take() walks the slots in order, turning the raw address and control
 * messages into info_. The returned bytes point into the slot, so they must be used before the
 * next fill() overwrites it.
 */
#include "rtp/datagram_batch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace voiced {

// The headers and iovecs hold addresses inside this object, so it must stay where it was built.
DatagramBatch::DatagramBatch() {
  for (int i = 0; i < kBatchDatagrams; ++i) {
    iov_[i].iov_base = slots_[i].bytes.data();
    iov_[i].iov_len = slots_[i].bytes.size();
    headers_[i] = mmsghdr{};
    headers_[i].msg_hdr.msg_iov = &iov_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
}

int DatagramBatch::fill(int fd, int max) {
  count_ = 0;
  next_ = 0;
  const int want = std::clamp(max, 1, kBatchDatagrams);
  // The kernel replaces these lengths and flags with what each datagram had; without restoring
  // them, a short sender address would cut the next one.
  for (int i = 0; i < want; ++i) {
    msghdr& h = headers_[i].msg_hdr;
    h.msg_name = &slots_[i].from;
    h.msg_namelen = sizeof slots_[i].from;
    h.msg_control = slots_[i].control.data();
    h.msg_controllen = slots_[i].control.size();
    h.msg_flags = 0;
    headers_[i].msg_len = 0;
  }
  int got;
  do {
    got = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  // On an error or zero, count_ stays 0 and empty() remains true.
  if (got > 0) count_ = got;
  return got;
}

BatchedDatagram DatagramBatch::take() {
  const int i = next_++;
  const msghdr& h = headers_[i].msg_hdr;
  // Starts blank so that no timestamp or TTL carries over from the previous datagram.
  info_ = DatagramInfo{};
  info_.from_len = std::min<socklen_t>(h.msg_namelen, sizeof info_.from);
  std::memcpy(&info_.from, &slots_[i].from, info_.from_len);
  // The same control messages a single read would parse; a truncated list yields what fitted.
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
    // cmsg_len includes the aligned header: on 64-bit Linux an int TTL gives 20 - 16 = 4.
    const size_t data_len = c->cmsg_len - CMSG_LEN(0);
    const unsigned char* data = CMSG_DATA(c);
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP && data_len >= sizeof(timeval)) {
      std::memcpy(&info_.timestamp, data, sizeof(timeval));
      info_.has_timestamp = true;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL && data_len >= sizeof(int)) {
      int ttl = 0;
      std::memcpy(&ttl, data, sizeof ttl);
      info_.ttl = static_cast<uint8_t>(ttl & 0xFF);
      info_.has_ttl = true;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT && data_len >= sizeof(int)) {
      int hops = 0;
      std::memcpy(&hops, data, sizeof hops);
      info_.ttl = static_cast<uint8_t>(hops & 0xFF);
      info_.has_ttl = true;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && data_len >= sizeof(in_pktinfo)) {
      in_pktinfo pi{};
      std::memcpy(&pi, data, sizeof pi);
      info_.local4 = pi.ipi_addr;
      info_.local_family = AF_INET;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && data_len >= sizeof(in6_pktinfo)) {
      in6_pktinfo pi{};
      std::memcpy(&pi, data, sizeof pi);
      info_.local6 = pi.ipi6_addr;
      info_.local_family = AF_INET6;
    }
  }
  const size_t len = std::min<size_t>(headers_[i].msg_len, slots_[i].bytes.size());
  return BatchedDatagram{std::span<const uint8_t>(slots_[i].bytes.data(), len), info_};
}

}  // namespace voiced
