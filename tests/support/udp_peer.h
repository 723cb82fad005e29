#pragma once
// The far end of a call for tests: two real UDP sockets on 127.0.0.1 (RTP on a free port p,
// RTCP on p + 1) that send raw datagrams, well-formed RTP or not, and receive what the code
// under test sends.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/unique_fd.h"
#include "rtp/rtp_packet.h"

namespace voiced::test {

// A port p on 127.0.0.1 where p and p + 1 were both free a moment ago.
uint16_t free_port_pair();

// Waits up to timeout_ms for `fd` to become readable (returns at once when it already is).
bool wait_readable(int fd, int timeout_ms);
// The local port a socket is bound to.
uint16_t local_port_of(int fd);
// The IP_TOS byte set on a socket.
int tos_of(int fd);
// Whether a plain socket can take the port now (it cannot while a session holds it).
bool port_is_free(uint16_t port);

class UdpPeer {
 public:
  // Bound to 127.0.0.1, or to another address of the loopback network (host order, e.g.
  // 0x7F000002) for a second sender address.
  explicit UdpPeer(in_addr_t host = INADDR_LOOPBACK);

  uint16_t rtp_port() const { return port_; }
  uint16_t rtcp_port() const { return static_cast<uint16_t>(port_ + 1); }

  // From the RTP socket to 127.0.0.1:port.
  void send_raw(uint16_t port, std::span<const uint8_t> datagram) const;
  void send_rtp(uint16_t port, const RtpHeaderFields& header, std::span<const uint8_t> payload) const;

  // The next datagram on the RTP (or RTCP) socket, waiting up to timeout_ms for it.
  std::optional<std::vector<uint8_t>> receive(int timeout_ms = 2000) const;
  std::optional<std::vector<uint8_t>> receive_rtcp(int timeout_ms = 2000) const;
  // Datagrams already waiting on the RTP socket, without waiting for more.
  std::vector<std::vector<uint8_t>> take_waiting() const;

 private:
  UniqueFd rtp_;
  UniqueFd rtcp_;
  uint16_t port_ = 0;
};

// An RTP packet: header fields and payload bytes.
std::vector<uint8_t> rtp_datagram(const RtpHeaderFields& header, std::span<const uint8_t> payload);

}  // namespace voiced::test
