#pragma once
// A channel's RTP stream record: the owned RTP session and the SRTP state.
#include <array>
#include <cstdint>
#include <memory>

namespace voiced {

class RtpSession;  // rtp/rtp_session.h: the library session with the daemon's extension fields
struct RtpSessionDeleter {
  void operator()(RtpSession* session) const;
};
using RtpSessionPtr = std::unique_ptr<RtpSession, RtpSessionDeleter>;

struct AudioStream {
  uint32_t channel_num = 0;
  uint32_t rtp_on = 0;
  RtpSessionPtr session;
  uint32_t recv_ts = 0;
  uint32_t srtp_on = 0;
  std::array<uint8_t, 64> local_key{};
  std::array<uint8_t, 64> remote_key{};
  // The SRTP contexts join this record with SRTP support.
};

}  // namespace voiced
