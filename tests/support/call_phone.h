#pragma once
// One simulated phone for call tests and benchmarks: a provisioned root with its own handset
// microphone signal, the real daemon, the SIP agent's side of the FIFOs and the simulator's
// trace; third-party programs run as children; and the alignment of what one phone said with what
// another heard.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/mouth_to_ear.h"
#include "client/payloads.h"
#include "client/voice_client.h"
#include "daemon_process.h"
#include "dsp_trace.h"
#include "platform/sim/test_signals.h"
#include "platform/sim/wav_file.h"
#include "signal_analysis.h"
#include "udp_peer.h"

namespace voiced::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the simulator's trace clock

inline constexpr int32_t kHandset = 1, kHandsetIn = 7;
inline constexpr uint32_t kCallChannel = 1;
inline constexpr double kMicSeconds = 30;  // longer than any call here, so the microphone never loops
inline constexpr uint32_t kPcmu = 0;
inline constexpr uint32_t kPayloadG722 = 9;

inline int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------
// One simulated phone: a provisioned root with its own handset microphone signal, the daemon,
// the SIP agent's side of the FIFOs and the simulator's trace.

class Phone {
 public:
  explicit Phone(uint32_t mic_seed) : mic_(sim::make_speech_like(kMicSeconds, mic_seed)) {}
  explicit Phone(std::vector<int16_t> mic) : mic_(std::move(mic)) {}

  ::testing::AssertionResult start(bool rtp_reorder = false) { return start(std::vector<std::string>{}, rtp_reorder); }
  // `provision_args` as `voicectl provision` takes them (--g722 boots the G.722 image). With
  // `rtp_reorder`, voice.cfg says RTP_REORDER=1 instead of the 0 provisioning writes.
  ::testing::AssertionResult start(const std::vector<std::string>& provision_args, bool rtp_reorder = false) {
    return start(provision_args, rtp_reorder, {});
  }
  // `configure` runs on the provisioned root before the daemon starts (settings files).
  ::testing::AssertionResult start(const std::function<void(const TempRoot&)>& configure) {
    return start({}, false, configure);
  }
  ::testing::AssertionResult start(const std::vector<std::string>& provision_args, bool rtp_reorder,
                                   const std::function<void(const TempRoot&)>& configure) {
    if (!provision(root_.path(), provision_args)) return ::testing::AssertionFailure() << "provision " << root_.path();
    if (configure) configure(root_);
    if (rtp_reorder) {
      const std::string cfg = root_ / "phone/etc/config/voice.cfg";
      std::string text = read_file(cfg);
      const size_t at = text.find("RTP_REORDER=0");
      if (at == std::string::npos) return ::testing::AssertionFailure() << "no RTP_REORDER in " << cfg;
      text[at + 12] = '1';
      write_file(cfg, text);
    }
    if (!sim::write_wav_8k(root_ / "sim/mic-handset.wav", mic_))
      return ::testing::AssertionFailure() << "cannot write the microphone file";
    daemon_ = std::make_unique<DaemonProcess>(root_.path(), std::vector<std::string>{}, env_);
    if (!daemon_->start() || !daemon_->wait_ready())
      return ::testing::AssertionFailure() << "the daemon did not start:\n" << daemon_->output();
    sip_ = std::make_unique<client::VoiceClient>(root_.path(), client::Side::sip);
    trace_.refresh();
    return ::testing::AssertionSuccess();
  }

  // Environment of the daemon (VOICED_SIM_FAIL, …); set before start().
  void set_env(std::map<std::string, std::string> env) { env_ = std::move(env); }

  // Sends a command and returns once it has been executed: a code the daemon ignores follows it
  // on the same FIFO, and that one's banner in the output means the first has run to completion.
  ::testing::AssertionResult run(uint32_t cmd, std::span<const uint8_t> payload = {}) {
    if (!sip_->send(cmd, payload)) return ::testing::AssertionFailure() << "command " << cmd << ": " << sip_->error();
    return barrier(5s);
  }

  ::testing::AssertionResult barrier(std::chrono::milliseconds limit) {
    if (!sip_->send(kBarrierCmd)) return ::testing::AssertionFailure() << "barrier: " << sip_->error();
    ++barriers_;
    const auto deadline = Clock::now() + limit;
    while (daemon_->count_output(kBarrierBanner) < barriers_) {
      if (!daemon_->running()) return ::testing::AssertionFailure() << "the daemon ended:\n" << daemon_->output();
      if (Clock::now() > deadline)
        return ::testing::AssertionFailure() << "a command was not executed within " << limit.count() << " ms";
      std::this_thread::sleep_for(2ms);
    }
    return ::testing::AssertionSuccess();
  }

  // Channel 1 created with the codec, routed handset microphone to handset receiver.
  ::testing::AssertionResult routed_call(uint32_t codec) {
    if (auto r = run(3, client::channel_payload(kCallChannel)); !r) return r;
    if (auto r = run(11, client::codec_payload(kCallChannel, static_cast<int32_t>(codec))); !r) return r;
    return run(4, client::route_payload(kCallChannel, kHandsetIn, kHandset));
  }

  // Command 17 (for channel 1 unless told); records when it ran, on the simulator's clock.
  ::testing::AssertionResult start_rtp(uint16_t local_port, uint16_t remote_port, uint32_t codec,
                                       uint32_t pack_num = 2, uint32_t channel = kCallChannel) {
    client::RtpParams p;
    p.channel = channel;
    p.local_port = local_port;
    p.remote_port = remote_port;
    p.payload_type = codec;
    p.remote_ip = "127.0.0.1";
    p.pack_num = pack_num;
    rtp_started_ns_ = monotonic_ns();
    return run(17, client::rtp_payload(p));
  }

  // SIGINT: the daemon exits with status 1 and the simulator writes out what it rendered.
  ::testing::AssertionResult stop() {
    daemon_->signal(SIGINT);
    const auto status = daemon_->wait_exit(5s);
    if (status != 1)
      return ::testing::AssertionFailure() << "exit status " << status.value_or(-1) << "\n" << daemon_->output();
    trace_.refresh();
    return ::testing::AssertionSuccess();
  }

  std::optional<std::vector<int16_t>> out_handset() const { return sim::read_wav_8k(root_ / "sim/out-handset.wav"); }
  const std::vector<int16_t>& mic() const { return mic_; }
  DspTrace& trace() {
    trace_.refresh();
    return trace_;
  }
  DaemonProcess& daemon() { return *daemon_; }
  client::VoiceClient& sip() { return *sip_; }
  const TempRoot& root() const { return root_; }
  int64_t rtp_started_ns() const { return rtp_started_ns_; }

  // Packets the simulated DSP channel 0 took from (or gave to) the network, from the per-second
  // summaries whose time is at or after `since_ns`.
  int64_t packets_since(int64_t since_ns, const char* direction) {
    int64_t total = 0;
    for (const TraceEntry& e : trace().find([](const TraceEntry& t) { return t.str("event") == "packets"; }))
      if (e.ch() == 0 && e.num("t_ns").value_or(0) >= since_ns) total += e.num(direction).value_or(0);
    return total;
  }

 private:
  static constexpr uint32_t kBarrierCmd = 99;  // no such command: banner only
  static constexpr const char* kBarrierBanner = "data->head.CMD = 99 mode";

  std::vector<int16_t> mic_;
  TempRoot root_{"voiced-call"};
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<client::VoiceClient> sip_;
  DspTrace trace_{root_ / "sim/dsp-trace.jsonl"};
  std::map<std::string, std::string> env_;
  size_t barriers_ = 0;
  int64_t rtp_started_ns_ = 0;
};

// Two free, distinct RTP port pairs (RTCP on port + 1).
inline std::pair<uint16_t, uint16_t> two_port_pairs() {
  const uint16_t a = free_port_pair();
  uint16_t b = free_port_pair();
  while (b != 0 && b >= a - 1 && b <= a + 1) b = free_port_pair();
  return {a, b};
}

// ---------------------------------------------------------------------------------------------
// Alignment of what one side said with what another side heard.

using analysis::compare;
using analysis::compare_end_halves;
using analysis::compare_windows;
using analysis::Heard;
using analysis::HeardHalves;

// ---------------------------------------------------------------------------------------------
// Third-party tools run as child processes.

// The absolute path of `name` on PATH, or "" when it is not installed.
inline std::string which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

// A program running in the background with its output in a file; killed when it goes away.
class Child {
 public:
  Child(std::vector<std::string> argv, std::string log) : log_(std::move(log)) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  // Exit status (128 + signal number when killed), nullopt while still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!status_ && pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (Clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  std::string output() const { return read_file(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end and returns its standard output.
inline std::string run_for_output(std::vector<std::string> argv, const std::string& scratch) {
  Child c(std::move(argv), scratch);
  if (!c.wait(60s)) ADD_FAILURE() << "still running after 60 s: " << scratch;
  return c.output();
}

// Tab-separated rows as tshark prints them with -T fields; lines with fewer than two cells are
// skipped.
inline std::vector<std::vector<std::string>> split_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
    if (cells.size() >= 2) rows.push_back(std::move(cells));
  }
  return rows;
}

}  // namespace voiced::test
