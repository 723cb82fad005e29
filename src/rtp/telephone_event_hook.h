#pragma once
// The hook that receives a session's telephone-event packets (header values in host order, payload
// already unprotected when the stream uses SRTP). Installed once for the process in the RTP
// profile; every session created afterwards calls it.
#include <functional>

namespace voiced {

class RtpSession;
struct RtpPacketView;

using TelephoneEventHook = std::function<void(RtpSession&, const RtpPacketView&)>;

}  // namespace voiced
