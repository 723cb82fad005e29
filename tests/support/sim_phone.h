#pragma once
// A provisioned root with the real daemon on the simulated DSP, the UI agent's side of the FIFOs,
// the simulator's trace and its receiver files: what the audio-path integration tests drive and
// look at.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/voice_client.h"
#include "daemon_process.h"
#include "dsp_trace.h"

namespace voiced::test {

class SimPhoneTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Runs between provisioning and the daemon's start: what the simulator reads when it starts
  // (the microphone files) must be in place by then.
  virtual void prepare_root() {}

  // Sends one command as the UI agent and returns once the daemon has executed it: a command
  // code the daemon ignores is sent behind it on the same FIFO, and commands of one FIFO run in
  // order, each to completion, so the second one's banner in the output means the first is done.
  ::testing::AssertionResult run(uint32_t cmd, std::span<const uint8_t> payload = {});
  // Channel `ch` created, set to PCMU and routed (commands 3, 11 and 4).
  ::testing::AssertionResult routed_call(uint32_t ch, int32_t input_dir, int32_t output_dir);

  // The trace as it is now; its size() marks where the entries of the next command begin.
  DspTrace& trace_now() {
    trace.refresh();
    return trace;
  }

  // SIGINT: the daemon exits with status 1 and the simulator writes out what it rendered.
  ::testing::AssertionResult stop_daemon();
  // A receiver file of the simulator (out-handset.wav, …) as it is on disk.
  std::optional<std::vector<int16_t>> receiver(const std::string& file) const;

  TempRoot root{"voiced-audio"};
  std::unique_ptr<DaemonProcess> daemon;
  std::unique_ptr<client::VoiceClient> ui;
  DspTrace trace{root / "sim/dsp-trace.jsonl"};

 private:
  size_t barriers_ = 0;
};

}  // namespace voiced::test
