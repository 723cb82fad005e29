/*
 * Drives a real daemon process from a test: SetUp provisions a root, starts the daemon and
 * connects as the UI agent, then run sends commands one at a time. Each run waits until the
 * daemon's output holds as many barrier banners as were sent, and refreshes the trace afterwards,
 * so a test sees the command's entries as soon as run returns.
 */
#include "sim_phone.h"

#include <signal.h>

#include <thread>

#include "client/payloads.h"
#include "platform/sim/wav_file.h"

namespace voiced::test {
namespace {

using namespace std::chrono_literals;

// No command has this code; the dispatcher prints its banner and does nothing else.
constexpr uint32_t kBarrierCmd = 99;
// Must carry the same number as kBarrierCmd and match the daemon's printed text, or run waits
// until its deadline.
constexpr const char* kBarrierBanner = "data->head.CMD = 99 mode = 1";

}  // namespace

void SimPhoneTest::SetUp() {
  ASSERT_TRUE(provision(root.path()));
  prepare_root();
  daemon = std::make_unique<DaemonProcess>(root.path());
  ASSERT_TRUE(daemon->start());
  ASSERT_TRUE(daemon->wait_ready()) << daemon->output();
  ui = std::make_unique<client::VoiceClient>(root.path(), client::Side::ui);
  trace.refresh();
}

::testing::AssertionResult SimPhoneTest::run(uint32_t cmd, std::span<const uint8_t> payload) {
  if (!ui->send(cmd, payload)) return ::testing::AssertionFailure() << "command " << cmd << ": " << ui->error();
  if (!ui->send(kBarrierCmd)) return ::testing::AssertionFailure() << "barrier: " << ui->error();
  // Counts over the daemon's whole life, as the output does: the third run waits for three
  // banners, so the two earlier ones cannot end it early.
  ++barriers_;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (daemon->count_output(kBarrierBanner) < barriers_) {
    if (!daemon->running()) return ::testing::AssertionFailure() << "the daemon ended:\n" << daemon->output();
    if (std::chrono::steady_clock::now() > deadline)
      return ::testing::AssertionFailure() << "command " << cmd << " not executed within 5 s";
    std::this_thread::sleep_for(5ms);
  }
  trace.refresh();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SimPhoneTest::routed_call(uint32_t ch, int32_t input_dir, int32_t output_dir) {
  if (auto r = run(3, client::channel_payload(ch)); !r) return r;
  if (auto r = run(11, client::codec_payload(ch, 0)); !r) return r;
  return run(4, client::route_payload(ch, input_dir, output_dir));
}

::testing::AssertionResult SimPhoneTest::stop_daemon() {
  daemon->signal(SIGINT);
  const auto status = daemon->wait_exit(5s);
  // An empty status, when the daemon has not ended within 5 s, also differs from 1 and is reported
  // as -1.
  if (status != 1) return ::testing::AssertionFailure() << "exit status " << status.value_or(-1) << "\n" << daemon->output();
  trace.refresh();
  return ::testing::AssertionSuccess();
}

std::optional<std::vector<int16_t>> SimPhoneTest::receiver(const std::string& file) const {
  return sim::read_wav_8k(root / ("sim/" + file));
}

}  // namespace voiced::test
