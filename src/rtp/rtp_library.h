#pragma once
// The RTP library as the rest of the rtp/ sources see it: one-time set-up of the library and
// access to the library profile behind RtpProfile. Library types are only forward-declared so
// that its headers stay inside the .cpp files.
#include "rtp/rtp_profile.h"

struct _RtpProfile;

namespace voiced {

struct RtpProfileImpl {
  _RtpProfile* profile = nullptr;  // owned; static payload records are not owned
};

// Initialises the library once per process and keeps its logging off standard output. Safe to
// call any number of times.
void rtp_library_init();

// The library profile of `profile`, installed by av_profile_init when that has not run yet.
_RtpProfile* library_profile(RtpProfile& profile);

}  // namespace voiced
