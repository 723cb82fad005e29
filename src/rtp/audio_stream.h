#pragma once
// A channel's RTP stream record: the owned RTP session and the SRTP state.
#include <cstdint>
#include <memory>

#include "rtp/srtp_context.h"

namespace voiced {

class RtpSession;  // rtp/rtp_session.h: the library session with the daemon's extension fields
struct RtpSessionDeleter {
  void operator()(RtpSession* session) const;
};
using RtpSessionPtr = std::unique_ptr<RtpSession, RtpSessionDeleter>;

// What the in-order receive did with frames that came after newer ones, in this session.
struct RxOrderCounts {
  uint32_t placed = 0;      // put in their place before newer frames
  uint32_t late = 0;        // their place had already gone to the DSP: dropped
  uint32_t duplicates = 0;  // the same frame was waiting: dropped
  // Late frames are reported at most once a second (a sender replaying old packets would
  // otherwise print a line per packet): those not yet reported, the timestamp of the last late
  // packet, and when (daemon clock) the last line was printed.
  uint32_t unreported = 0;
  uint32_t last_late_ts = 0;
  uint32_t reported_at = 0;
  bool reported_any = false;
};

// The downlink's view of the session's stream: the generation it last saw, and whether the next
// frame it puts in the ring is the first of a stream (see MediaPack::opens_stream).
struct RxStreamMark {
  uint32_t generation = 0;
  bool opening = false;
};

struct AudioStream {
  uint32_t channel_num = 0;
  uint32_t rtp_on = 0;
  RtpSessionPtr session;
  uint32_t recv_ts = 0;
  // 1 while the session uses both SRTP contexts: everything it sends is protected with srtp_out,
  // everything it receives is checked with srtp_in.
  uint32_t srtp_on = 0;
  // The call's contexts outlive its sessions: a session made anew (start again, hold and resume)
  // that brings the same keys goes on with them, so no packet index is used twice under a key.
  // They go with the channel record (or when other keys replace them).
  SrtpContexts srtp;
  RxOrderCounts rx_order;
  RxStreamMark rx_stream;
};

}  // namespace voiced
