// The PC platform: the simulated DSP and the stand-ins for the phone's other devices.
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/platform.h"
#include "platform/sim/sim_clock_devices.h"
#include "platform/sim/sim_dsp.h"
#include "platform/sim/sim_processes.h"

namespace voiced {

std::unique_ptr<Platform> make_sim_platform(const PlatformOptions& options) {
  auto p = std::make_unique<Platform>();
  p->paths = Paths(options.root);
  p->kind = PlatformKind::sim;
  p->hook = std::make_unique<SimHook>();
  p->timer = std::make_unique<SimTimer>();
  p->processes = std::make_unique<SimProcesses>(p->paths);
  p->pacer = std::make_unique<SimPacer>(options.pass_us);
  p->sleep_us = sleep_microseconds;

  sim::SimDspOptions dsp_options;
  dsp_options.sim_dir = options.sim_dir.empty() ? p->paths("/sim") : options.sim_dir;
  // The error code overload does not throw, and a failure is ignored here.
  std::error_code ec;
  std::filesystem::create_directories(dsp_options.sim_dir, ec);
  if (const char* fail = std::getenv("VOICED_SIM_FAIL")) dsp_options.fail_list = fail;
  // Only the exact value 1 turns accounting on.
  if (const char* cpu = std::getenv("VOICED_SIM_CPU")) dsp_options.account_cpu = std::string_view(cpu) == "1";
  auto dsp = std::make_unique<sim::SimDsp>(std::move(dsp_options));
  // The pointer is borrowed: p->dsp owns the simulator, so p->flush may be called only while that
  // object lives.
  sim::SimDsp* raw = dsp.get();
  p->dsp = std::move(dsp);
  p->flush = [raw] { raw->flush(); };
  return p;
}

}  // namespace voiced
