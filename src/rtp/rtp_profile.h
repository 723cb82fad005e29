#pragma once
// The daemon's RTP payload profile: five audio payload types, nothing else. Library records live
// only in the .cpp so that no RTP library header reaches the rest of the program.
#include <memory>

#include "rtp/telephone_event_hook.h"

namespace voiced {

struct RtpProfileImpl;
struct RtpProfileImplDeleter {
  void operator()(RtpProfileImpl* p) const;
};

struct RtpProfile {
  std::unique_ptr<RtpProfileImpl, RtpProfileImplDeleter> avprofile;
  // Handed to every session created from now on (rtp_session_setup_telephone_cb).
  TelephoneEventHook telephone_event_hook;
};

// Installs the telephone-event hook of every later session.
void rtp_session_setup_telephone_cb(RtpProfile& profile, TelephoneEventHook hook);

// Installs the five entries (PCMU 0, G723 4, PCMA 8, G722 9, G729 18) named "AV profile".
void av_profile_init(RtpProfile& profile);

}  // namespace voiced
