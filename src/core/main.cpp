// voiced: the voice-media daemon.
#include <cstdio>
#include <string>
#include <vector>

#include "core/daemon.h"
#include "core/daemon_run.h"
#include "core/options.h"
#include "platform/descriptors.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace voiced;
  // Before anything is opened: a closed standard stream would hand its number to a FIFO, a socket
  // or the DSP (where 0 means "not open"), and diagnostics would be written into it.
  if (!ensure_standard_descriptors()) return 1;
  // Diagnostics go to standard output line by line, also when it is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::string error;
  auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!options) {
    std::fprintf(stderr, "voiced: %s\n%s", error.c_str(), usage_text());
    return 2;
  }
  if (options->help) {
    std::fputs(usage_text(), stdout);
    return 0;
  }
  if (options->version) {
    std::printf("voiced %s\n", VOICED_VERSION);
    return 0;
  }

  std::unique_ptr<Platform> platform;
  if (options->platform.kind == PlatformKind::device) {
    platform = make_device_platform(options->platform);
  } else {
#ifdef VOICED_WITH_SIM
    platform = make_sim_platform(options->platform);
#else
    std::fprintf(stderr, "voiced: this build has no simulated platform\n");
    return 2;
#endif
  }
  if (!platform) return 1;

  int status;
  {
    Daemon d(*platform);
    status = run_daemon(d);
  }
  if (platform->flush) platform->flush();
  return status;
}
