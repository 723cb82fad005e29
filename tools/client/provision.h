#pragma once
// `voicectl provision ROOT`: everything a daemon on the sim platform needs under a fresh root —
// firmware images, settings files, the codec file of the SIP agent, the platform environment,
// the simulated microphones and, on request, stand-in companion programs.
#include <string>

namespace voiced::client {

struct ProvisionOptions {
  std::string root;
  bool g722 = false;          // linp.cfg enables G.722, so the daemon boots the G.722 image
  bool companions = false;    // write phone/bin/kelvui and phone/bin/linphonec
  std::string voicectl_path;  // what the companion scripts run; absolute
};

// The default voice settings: the daemon's default tones and gains, written out, and two
// named ring tones ("Classic", "Chirp").
std::string default_voice_settings();

// Writes the files, creating directories as needed. Refuses (false, *error set) an empty root
// and any symbolic link where it creates a directory or writes a file.
bool provision_root(const ProvisionOptions& options, std::string* error);

}  // namespace voiced::client
