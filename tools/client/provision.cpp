/*
 * Fills a directory tree with the files a simulated daemon reads, or reports at once that the
 * build has no simulator. provision_root first turns the root into an absolute, normalised path,
 * then creates the directories, and only then writes into them, because the file writers do not
 * create parents. Errors travel through fail, which stores a message and returns false, so the
 * first failure ends the run. Files written before a failure stay in place, and a later run
 * overwrites them.
 */
#include "client/provision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#ifdef VOICED_WITH_SIM
#include "platform/sim/firmware_image.h"
#include "platform/sim/test_signals.h"
#include "platform/sim/voice_codec.h"
#include "platform/sim/wav_file.h"
#endif

namespace voiced::client {
namespace {

namespace fs = std::filesystem;

#ifdef VOICED_WITH_SIM
// Each image carries the codecs it can run: G.711 in all, G.723.1 and G.729 only without G.722.
struct FirmwareFile {
  // Serves twice: as the file name under phone/bin and as the name given to the image generator.
  const char* name;
  std::initializer_list<int> coders;
};
const FirmwareFile kFirmwareImages[] = {
    {"494002ce3.580.08", {sim::kCoderPcmu, sim::kCoderPcma, sim::kCoderG7231, sim::kCoderG729}},
    {"494004ce3.560.11", {sim::kCoderPcmu, sim::kCoderPcma, sim::kCoderG7231, sim::kCoderG729}},
    {"494002ce8.560.11", {sim::kCoderPcmu, sim::kCoderPcma, sim::kCoderG722}},
};
#endif

struct MicFile {
  const char* name;
  // Handed to the speech generator; the entries must differ or the microphones could no longer be
  // told apart.
  uint32_t seed;
};
// Different talkers on each microphone, so a test can tell which one a call picked up.
constexpr MicFile kMicFiles[] = {{"mic-handset.wav", 1}, {"mic-handsfree.wav", 2}, {"mic-headset.wav", 3}};
constexpr double kMicSeconds = 10.0;

// Returns false so that a caller can report and leave in one statement; a null error pointer just
// drops the message.
bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// Uses lstat, which looks at the link itself where stat would follow it. A path that does not
// exist counts as no link.
bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Creates root/relative one component at a time; a component that is a symbolic link is refused,
// so nothing is written outside the root through a link planted inside it.
bool make_dirs(const std::string& root, std::string_view relative, std::string* error) {
  // Only the components below the root are examined; the root's own path is taken as given.
  std::string path = root;
  for (const auto& part : fs::path(relative)) {
    path += "/" + part.string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(error, path + " is a symbolic link");
      if (!S_ISDIR(st.st_mode)) return fail(error, path + " is not a directory");
      // An existing directory is kept, as when "phone/vset" follows "phone/bin" and finds "phone"
      // already there.
      continue;
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return fail(error, path + ": " + std::strerror(errno));
  }
  return true;
}

// Replaces the whole content of the file. O_NOFOLLOW makes the open fail when the last component
// is a symbolic link; the directories above it are the business of make_dirs. The mode given to
// open is reduced by the umask, whereas the later fchmod sets it exactly.
bool write_file(const std::string& path, std::span<const uint8_t> bytes, mode_t mode, std::string* error) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(error, path + ": " + std::strerror(errno));
  size_t done = 0;
  // A write may take only part of the data, so the loop continues from what was accepted and
  // repeats a call that a signal interrupted.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise a write that makes no progress would loop forever.
    if (n <= 0) return fail(error, path + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  // An existing file keeps its mode through O_TRUNC; the scripts must end up executable.
  if (::fchmod(fd.get(), mode) != 0) return fail(error, path + ": " + std::strerror(errno));
  return true;
}

bool write_text(const std::string& path, std::string_view text, mode_t mode, std::string* error) {
  return write_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), mode, error);
}

// Inside single quotes the shell treats every character literally except the quote itself. That
// one is written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Builds a script whose exec replaces the shell with voicectl, so the companion keeps the script's
// process id and receives its signals directly. Paths are quoted because they may hold spaces or
// quotes; side and log are inserted by the code as fixed words and need none for the former.
std::string companion_script(const ProvisionOptions& o, const std::string& root, const char* side, const char* log) {
  return "#!/bin/sh\n"
         "# Stand-in companion written by voicectl provision: announces itself, logs its events" +
         std::string(std::string_view(side) == "sip" ? " and sends the heartbeat.\n" : ".\n") + "exec " +
         shell_quote(o.voicectl_path) + " --root " + shell_quote(root) + " --as " + side + " companion --log " +
         shell_quote(root + "/tmp/" + log) + "\n";
}

}  // namespace

// One setting per line, name and value parted by a colon, with a newline after the last line as
// well.
std::string default_voice_settings() {
  return "BUSYTONE_Frequency:620~480\n"
         "BUSYTONE_Cadence:240~240\n"
         "RINGBACK_Frequency:480~440\n"
         "RINGBACK_Cadence:1440~920\n"
         "DIALTONE_Frequency:440~350\n"
         "Handset_In_Gain:10\n"
         "Handset_Out_Gain:10\n"
         "Handset_Analog_In_Gain:10\n"
         "Speak_Out_Gain:10\n"
         "Mic_In_Gain:10\n"
         "Mic_Analog_In_Gain:10\n"
         "Headset_In_Gain:10\n"
         "Headset_Analog_In_Gain:10\n"
         "Headset_Out_Gain:10\n"
         "Side_Tone_Switch:0\n"
         "RINGTONE_0_Name:Classic\n"
         "RINGTONE_0_Frequency:440~480\n"
         "RINGTONE_0_Cadence0:200~400\n"
         "RINGTONE_1_Name:Chirp\n"
         "RINGTONE_1_Frequency:1000~1400\n"
         "RINGTONE_1_Cadence0:10~10\n"
         "RINGTONE_1_Cadence1:10~10\n"
         "RINGTONE_1_Cadence2:10~10\n"
         "RINGTONE_1_Cadence3:10~200\n";
}

bool provision_root(const ProvisionOptions& options, std::string* error) {
#ifndef VOICED_WITH_SIM
  return fail(error, "this build has no simulated platform to provision");
#else
  if (options.root.empty()) return fail(error, "provision needs a root directory");
  std::error_code ec;
  // Normalising works on the text alone, so it also exposes disguised roots: "/tmp/.." becomes "/"
  // and is refused below. The absolute form matters because the root is written into the companion
  // scripts, which may start in another working directory.
  std::string root = fs::absolute(options.root, ec).lexically_normal().string();
  if (ec) return fail(error, options.root + ": " + ec.message());
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") return fail(error, "refusing to provision /");
  // Makes the root and any missing parents; a root that already exists is no error.
  fs::create_directories(root, ec);
  if (ec) return fail(error, root + ": " + ec.message());

  // Has to cover the parent directory of each file written below.
  for (const char* dir : {"phone/bin", "phone/vset", "phone/etc/config", "tmp", "proc/avalanche", "sim"}) {
    if (!make_dirs(root, dir, error)) return false;
  }

  for (const FirmwareFile& image : kFirmwareImages) {
    const std::vector<int> coders(image.coders);
    if (!write_file(root + "/phone/bin/" + image.name, sim::make_firmware_image(image.name, coders), 0644, error))
      return false;
  }
  if (!write_text(root + "/phone/vset/Voice_global.cfg", default_voice_settings(), 0644, error)) return false;
  if (!write_text(root + "/phone/etc/config/voice.cfg",
                  "[BROCAST]\nBROCAST_MODE=0\nBROCAST_PORT=50000\nBROCAST_ADDR=224.0.0.50\n", 0644, error))
    return false;
  if (!write_text(root + "/tmp/linp.cfg", options.g722 ? "enable_g722=1\n" : "enable_g722=0\n", 0644, error))
    return false;
  if (!write_text(root + "/proc/avalanche/env", "HANDSET_TYPE=new\n", 0644, error)) return false;

  for (const MicFile& mic : kMicFiles) {
    const std::string path = root + "/sim/" + mic.name;
    // These files go through the simulator's WAV writer and not through write_file, so the link
    // test is made here, before it gets the path.
    if (is_symlink(path)) return fail(error, path + " is a symbolic link");
    if (!sim::write_wav_8k(path, sim::make_speech_like(kMicSeconds, mic.seed)))
      return fail(error, path + ": cannot write");
  }

  // Comes after the other files, so a refused voicectl path leaves the rest of the tree
  // provisioned.
  if (options.companions) {
    if (options.voicectl_path.empty() || options.voicectl_path.front() != '/')
      return fail(error, "the companion scripts need the absolute path of voicectl");
    // Needs the execute bits, unlike the data files with 0644, since the script is started as a
    // program.
    if (!write_text(root + "/phone/bin/kelvui", companion_script(options, root, "ui", "ui-events.log"), 0755, error))
      return false;
    if (!write_text(root + "/phone/bin/linphonec", companion_script(options, root, "sip", "sip-events.log"), 0755,
                    error))
      return false;
  }
  return true;
#endif
}

}  // namespace voiced::client
