/*
 * Gives RTP tests a network partner on the loopback interface and a few socket probes. A UdpPeer
 * holds two UDP sockets on consecutive ports, the lower for RTP and the next for RTCP; it sends
 * from the RTP socket and can receive on either. Receiving goes through wait_readable first, so a
 * test waits no longer than its timeout.
 */
#include "udp_peer.h"

#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <utility>

namespace voiced::test {

namespace {

sockaddr_in loopback(uint16_t port, in_addr_t host = INADDR_LOOPBACK) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host);
  return a;
}

// A UDP socket bound to host:port (0: any free port); invalid when the port is taken.
UniqueFd bound_socket(uint16_t port, in_addr_t host = INADDR_LOOPBACK) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port, host);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Two sockets on consecutive free ports.
std::pair<UniqueFd, UniqueFd> bound_pair(in_addr_t host = INADDR_LOOPBACK) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd first = bound_socket(0, host);
    if (!first.valid()) continue;
    const uint16_t p = port_of(first.get());
    // There is no port above 65535: adding 1 would wrap to 0, which asks bind for any free port
    // and breaks the consecutive pair.
    if (p == 65535) continue;
    UniqueFd second = bound_socket(static_cast<uint16_t>(p + 1), host);
    if (second.valid()) return {std::move(first), std::move(second)};
  }
  ADD_FAILURE() << "no pair of free UDP ports on the loopback address " << std::hex << host;
  return {};
}

std::optional<std::vector<uint8_t>> receive_on(int fd, int timeout_ms) {
  if (!wait_readable(fd, timeout_ms)) return std::nullopt;
  std::array<uint8_t, 65536> buf;
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  // Only errors give nullopt here; a datagram of length 0 is a valid receipt and comes back as an
  // empty vector.
  if (n < 0) return std::nullopt;
  return std::vector<uint8_t>(buf.begin(), buf.begin() + n);
}

}  // namespace

// Both sockets close on return so that the code under test can bind the ports; nothing reserves
// them after that. Gives 0 when no pair was found.
uint16_t free_port_pair() {
  auto [first, second] = bound_pair();
  return first.valid() ? port_of(first.get()) : 0;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

UdpPeer::UdpPeer(in_addr_t host) {
  auto [rtp, rtcp] = bound_pair(host);
  rtp_ = std::move(rtp);
  rtcp_ = std::move(rtcp);
  port_ = rtp_.valid() ? port_of(rtp_.get()) : 0;
}

void UdpPeer::send_raw(uint16_t port, std::span<const uint8_t> datagram) const {
  sockaddr_in to = loopback(port);
  const ssize_t n = ::sendto(rtp_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_EQ(n, static_cast<ssize_t>(datagram.size())) << "sendto 127.0.0.1:" << port;
}

void UdpPeer::send_rtp(uint16_t port, const RtpHeaderFields& header, std::span<const uint8_t> payload) const {
  send_raw(port, rtp_datagram(header, payload));
}

std::optional<std::vector<uint8_t>> UdpPeer::receive(int timeout_ms) const { return receive_on(rtp_.get(), timeout_ms); }

std::optional<std::vector<uint8_t>> UdpPeer::receive_rtcp(int timeout_ms) const {
  return receive_on(rtcp_.get(), timeout_ms);
}

// With a timeout of 0 it takes what has already arrived on the RTP socket and stops at the first
// empty poll.
std::vector<std::vector<uint8_t>> UdpPeer::take_waiting() const {
  std::vector<std::vector<uint8_t>> out;
  while (auto d = receive_on(rtp_.get(), 0)) out.push_back(std::move(*d));
  return out;
}

std::vector<uint8_t> rtp_datagram(const RtpHeaderFields& header, std::span<const uint8_t> payload) {
  std::vector<uint8_t> bytes(kRtpHeaderBytes + payload.size());
  write_rtp_header(bytes, header);
  std::copy(payload.begin(), payload.end(), bytes.begin() + kRtpHeaderBytes);
  return bytes;
}

uint16_t local_port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int tos_of(int fd) {
  int tos = -1;
  socklen_t len = sizeof tos;
  getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len);
  return tos;
}

// The zeroed address means all local interfaces, so a socket holding the port on any one of them
// makes the bind fail.
bool port_is_free(uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  return bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace voiced::test
