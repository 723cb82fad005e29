#pragma once
// Whether received RTP packets that arrive out of order are played in their place: key
// "RTP_REORDER" of the "[BROCAST]" section of voice.cfg, the file the paging receiver also reads.
// Absent means off, so a phone with older files receives exactly as before.
#include <string>

namespace voiced {

inline constexpr const char* kVoiceCfgPath = "/phone/etc/config/voice.cfg";
inline constexpr const char* kRtpReorderSection = "BROCAST";
inline constexpr const char* kRtpReorderKey = "RTP_REORDER";

// True for the value 1; false for 0, for a missing file, section, key or value, and for any other
// value (which is reported on one line and refused).
bool ReadRtpReorderSetting(const std::string& path);

}  // namespace voiced
