#pragma once
// The daemon's RTP payload profile: five audio payload types, nothing else. Library records live
// only in the .cpp so that no RTP library header reaches the rest of the program.
#include <memory>

namespace voiced {

struct RtpProfileImpl;
struct RtpProfileImplDeleter {
  void operator()(RtpProfileImpl* p) const;
};

struct RtpProfile {
  std::unique_ptr<RtpProfileImpl, RtpProfileImplDeleter> avprofile;
};

// Installs the five entries (PCMU 0, G723 4, PCMA 8, G722 9, G729 18) named "AV profile".
void av_profile_init(RtpProfile& profile);

}  // namespace voiced
