#pragma once
// One platform, chosen at start: the phone's real devices or the PC stand-ins.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dsp_driver.h"
#include "platform/hook_device.h"
#include "platform/pass_pacer.h"
#include "platform/paths.h"
#include "platform/process_control.h"
#include "platform/timer_region.h"

namespace voiced {

enum class PlatformKind { device, sim };

struct PlatformOptions {
  std::string root;           // --root; empty on the phone
  PlatformKind kind = PlatformKind::sim;
  std::string sim_dir;        // --sim-dir; empty means ROOT/sim
  uint32_t pass_us = 10000;   // --pass-us: length of one main-loop pass on the sim side
};

struct Platform {
  Paths paths;
  PlatformKind kind = PlatformKind::sim;
  std::unique_ptr<HookDevice> hook;
  std::unique_ptr<TimerRegion> timer;
  std::unique_ptr<ProcessControl> processes;
  std::unique_ptr<DspDriver> dsp;
  std::unique_ptr<PassPacer> pacer;
  // Blocking sleeps of the daemon (restart pauses, boot waits), in microseconds.
  std::function<void(uint64_t)> sleep_us;
  // Writes out what the platform buffers (the simulator's audio and trace); called before exit.
  std::function<void()> flush;
};

std::unique_ptr<Platform> make_device_platform(const PlatformOptions& options);
std::unique_ptr<Platform> make_sim_platform(const PlatformOptions& options);

// Real sleep, shared by both sides.
void sleep_microseconds(uint64_t us);

}  // namespace voiced
