#include "rtp/rtp_profile.h"

#include <ortp/ortp.h>

#include <bctoolbox/logging.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <utility>

#include "rtp/rtp_library.h"

namespace voiced {

namespace {

// Only fatal library messages are worth a line; routine receive drops are logged by the
// library at error level once per packet and would flood standard output during a call.
void library_log(const char* domain, BctbxLogLevel level, const char* fmt, va_list args) {
  if (level < BCTBX_LOG_FATAL) return;
  std::fprintf(stderr, "%s: ", domain ? domain : "rtp");
  std::vfprintf(stderr, fmt, args);
  std::fputc('\n', stderr);
}

}  // namespace

void rtp_library_init() {
  static bool initialised = false;  // the library itself is process-wide
  if (initialised) return;
  initialised = true;
  ortp_init();  // no scheduler: the daemon stays single-threaded
  bctbx_set_log_handler(library_log);
  bctbx_set_log_level(nullptr, BCTBX_LOG_FATAL);
}

void RtpProfileImplDeleter::operator()(RtpProfileImpl* p) const {
  if (p && p->profile) rtp_profile_destroy(p->profile);
  std::default_delete<RtpProfileImpl>{}(p);
}

void av_profile_init(RtpProfile& profile) {
  rtp_library_init();
  auto impl = std::make_unique<RtpProfileImpl>();
  impl->profile = rtp_profile_new("AV profile");  // all 128 entries empty
  rtp_profile_set_payload(impl->profile, 0, &payload_type_pcmu8000);
  rtp_profile_set_payload(impl->profile, 4, &payload_type_g7231);
  rtp_profile_set_payload(impl->profile, 8, &payload_type_pcma8000);
  rtp_profile_set_payload(impl->profile, 9, &payload_type_g722);
  rtp_profile_set_payload(impl->profile, 18, &payload_type_g729);
  profile.avprofile.reset(impl.release());
}

void rtp_session_setup_telephone_cb(RtpProfile& profile, TelephoneEventHook hook) {
  profile.telephone_event_hook = std::move(hook);
}

_RtpProfile* library_profile(RtpProfile& profile) {
  if (!profile.avprofile) av_profile_init(profile);
  return profile.avprofile->profile;
}

}  // namespace voiced
