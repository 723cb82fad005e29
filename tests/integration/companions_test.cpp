// Companion processes: event FIFOs opened on command 1, events dropped before it, the SIP
// heartbeat and its restarts, a companion that never opens its event FIFO, and what a companion
// started during a call inherits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "client/payloads.h"
#include "client/voice_client.h"
#include "daemon_process.h"
#include "udp_peer.h"

namespace voiced::test {
namespace {

using namespace std::chrono_literals;
using client::Side;
using client::VoiceClient;

// A stand-in SIP agent that records each start in a file and then idles.
void install_counting_linphonec(const TempRoot& root) {
  write_file(root / "phone/bin/linphonec",
             "#!/bin/sh\necho started >> '" + (root / "tmp/linphonec-starts") + "'\nexec sleep 600\n", true);
}

size_t line_count(const std::string& path) {
  std::string text = read_file(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Where each descriptor of process `pid` points ("socket:[123]", a path, ...), by number.
std::map<int, std::string> descriptor_targets(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec) out[std::stoi(e.path().filename().string())] = target.string();
  }
  return out;
}

TEST(Companions, EventsReachOnlyAnnouncedCompanions) {
  TempRoot root("voiced-it");
  ASSERT_TRUE(provision(root.path()));
  DaemonProcess daemon(root.path());
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_ready());
  VoiceClient ui(root.path(), Side::ui);
  // A tone on a channel without a DSP channel still runs its timer and reports its end.
  ASSERT_TRUE(ui.send(3, client::channel_payload(7)));
  ASSERT_TRUE(ui.send(12, client::tone_payload(7, 2, 0, 1, 0)));
  std::this_thread::sleep_for(400ms);  // the 100 ms tone ends before anyone listens
  ASSERT_TRUE(ui.hello());
  EXPECT_FALSE(ui.next_event(300)) << "an event sent before command 1 is lost";
  ASSERT_TRUE(ui.send(12, client::tone_payload(7, 3, 0, 2, 0)));
  auto ev = ui.next_event(3000);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->channel, 7u);
  EXPECT_EQ(ev->code, 6u);
  EXPECT_EQ(ev->data_length, 0);
}

TEST(Companions, SipCommandOneOpensItsOwnEventFifo) {
  TempRoot root("voiced-it");
  ASSERT_TRUE(provision(root.path()));
  DaemonProcess daemon(root.path());
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_ready());
  VoiceClient sip(root.path(), Side::sip);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(sip.hello());
  ASSERT_TRUE(daemon.wait_for_output("CMD = 1 mode = 2", 3s));
  // The daemon waits a second before it opens the SIP event FIFO; then commands flow again.
  VoiceClient ui(root.path(), Side::ui);
  ASSERT_TRUE(ui.send(57));
  ASSERT_TRUE(daemon.wait_for_output("CMD = 57 mode = 1", 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  // The daemon holds the SIP agent's event FIFO open for writing, and only that one.
  std::vector<std::string> event_fifos;
  for (const auto& [fd, target] : descriptor_targets(daemon.pid())) {
    if (target.find("/tmp/D2") == std::string::npos) continue;
    const std::string info = read_file("/proc/" + std::to_string(daemon.pid()) + "/fdinfo/" + std::to_string(fd));
    const auto flags = std::stoul(info.substr(info.find("flags:") + 6), nullptr, 8);
    if ((flags & O_ACCMODE) == O_WRONLY) event_fifos.push_back(target);
  }
  EXPECT_EQ(event_fifos, std::vector<std::string>{root / "tmp/D2S.fifo"});
}

TEST(Companions, ACompanionThatNeverOpensItsFifoDoesNotFreezeTheDaemon) {
  TempRoot root("voiced-it");
  ASSERT_TRUE(provision(root.path()));
  DaemonProcess daemon(root.path());
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_ready());
  VoiceClient ui(root.path(), Side::ui);
  ASSERT_TRUE(ui.send(1));  // announces itself, then never opens /tmp/D2U.fifo
  ASSERT_TRUE(ui.send(58));
  EXPECT_TRUE(daemon.wait_for_output("CMD = 58 mode = 1", 8s)) << daemon.output();
}

TEST(Companions, SigintStopsADaemonBlockedOnACompanionThatStoppedReading) {
  TempRoot root("voiced-it");
  ASSERT_TRUE(provision(root.path()));
  DaemonProcess daemon(root.path(), {"--pass-us", "2000"});
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_ready());
  VoiceClient ui(root.path(), Side::ui);
  ASSERT_TRUE(ui.hello());
  // The UI agent stops reading, and its FIFO holds one page: 107 events fill it.
  const long page = ::sysconf(_SC_PAGESIZE);
  ASSERT_EQ(::fcntl(ui.event_fd(), F_SETPIPE_SZ, page), page);
  constexpr uint32_t kChannels = 130;
  for (uint32_t ch = 1; ch <= kChannels; ++ch) ASSERT_TRUE(ui.send(3, client::channel_payload(ch)));
  for (uint32_t ch = 1; ch <= kChannels; ++ch) ASSERT_TRUE(ui.send(12, client::tone_payload(ch, 2, 0, 1, 0)));
  // Every 100 ms tone ends with an event; the daemon blocks writing the first that does not fit.
  int waiting = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (waiting < page - 37 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::ioctl(ui.event_fd(), FIONREAD, &waiting), 0);
  }
  ASSERT_GT(waiting, page - 38) << "the companion's FIFO is full";
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(daemon.running());
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait_exit(3s), 1) << "the blocked write is given up and the daemon stops";
  EXPECT_NE(daemon.output().find("Stop_daemon killall linphonec"), std::string::npos);
}

TEST(Companions, SipAgentIsRestartedWhenHeartbeatsStopAndNotWhileTheyArrive) {
  TempRoot root("voiced-it");
  ASSERT_TRUE(provision(root.path()));
  install_counting_linphonec(root);
  // 2 ms passes: the 701-pass heartbeat check comes every ~1.4 s.
  DaemonProcess daemon(root.path(), {"--pass-us", "2000"});
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_ready());
  std::string starts = root / "tmp/linphonec-starts";
  VoiceClient sip(root.path(), Side::sip);

  // Heartbeats every 300 ms: no restart over several checks.
  auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(sip.send(24));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(line_count(starts), 1u) << "started once at boot";
  EXPECT_EQ(daemon.count_output("debug_sip_stop_flage"), 0u);

  // Silence: the next checks restart it (kill, 2 s, start, 1 s).
  EXPECT_TRUE(daemon.wait_for_output("debug_sip_stop_flage", 5s));
  auto deadline = std::chrono::steady_clock::now() + 8s;
  while (line_count(starts) < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_GE(line_count(starts), 2u);
}

// Bytes waiting unread in a FIFO.
int waiting_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

TEST(Companions, ASipAgentRestartedForAMissingHeartbeatGetsNoEventOfTheOldOne) {
  TempRoot root("voiced-it");
  ASSERT_TRUE(provision(root.path()));
  install_counting_linphonec(root);
  // Paging by unicast on a port of this test's own: events 60 and 61 for the SIP agent.
  const uint16_t paging_port = free_port_pair();
  write_file(root / "phone/etc/config/voice.cfg",
             "[BROCAST]\nBROCAST_MODE=1\nBROCAST_PORT=" + std::to_string(paging_port) + "\nBROCAST_ADDR=224.0.0.50\n");
  // 2 ms passes: the 701-pass heartbeat check comes every ~1.4 s.
  DaemonProcess daemon(root.path(), {"--pass-us", "2000"});
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_ready());
  const std::string starts = root / "tmp/linphonec-starts";
  UdpPeer station;
  const auto page = [&](uint16_t first_seq) {
    const std::array<uint8_t, 160> voice{};
    for (uint16_t i = 0; i < 10; ++i) {
      RtpHeaderFields h;
      h.payload_type = 0;
      h.seq = static_cast<uint16_t>(first_seq + i);
      h.ts = 160u * h.seq;
      h.ssrc = 0x5151;
      station.send_rtp(paging_port, h, voice);
      std::this_thread::sleep_for(20ms);
    }
  };

  auto old_agent = std::make_unique<VoiceClient>(root.path(), Side::sip);
  ASSERT_TRUE(old_agent->hello());
  ASSERT_TRUE(old_agent->send(24));
  // A paging starts and ends while the agent hangs: both events wait unread in its FIFO.
  page(1);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int first_event = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const int n = waiting_bytes(old_agent->event_fd());
    if (first_event == 0 && n > 0) first_event = n;
    if (first_event > 0 && n >= 2 * first_event) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(first_event, 0) << daemon.output();
  ASSERT_EQ(waiting_bytes(old_agent->event_fd()), 2 * first_event) << "events 60 and 61, unread";

  // No heartbeat since: the check restarts the agent; the old one is gone once it has.
  const auto restart_deadline = std::chrono::steady_clock::now() + 10s;
  while (line_count(starts) < 2 && std::chrono::steady_clock::now() < restart_deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_GE(line_count(starts), 2u) << daemon.output();
  old_agent.reset();

  VoiceClient new_agent(root.path(), Side::sip);
  ASSERT_TRUE(new_agent.hello());
  ASSERT_TRUE(new_agent.send(24));
  const auto stale = new_agent.next_event(500);
  EXPECT_FALSE(stale) << "event " << (stale ? stale->code : 0u) << " meant for the old agent";
  // The new agent's own events do arrive.
  page(100);
  const auto fresh = new_agent.next_event(3000);
  ASSERT_TRUE(fresh) << daemon.output();
  EXPECT_EQ(fresh->code, 60u);
}

TEST(Companions, MissingHeartbeatWithDebugMarkerEndsTheDaemon) {
  TempRoot root("voiced-it");
  ASSERT_TRUE(provision(root.path()));
  write_file(root / "tmp/lin.dub", "");
  DaemonProcess daemon(root.path(), {"--pass-us", "2000"});
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_ready());
  // Start-up counts as one heartbeat; the second check finds none and ends the daemon.
  EXPECT_EQ(daemon.wait_exit(10s), 1);
  EXPECT_NE(daemon.output().find("debug_sip_stop_flage >>>>>>>>>>>>> 0"), std::string::npos);
}

// The stand-in SIP agent of this root (voicectl ... --as sip companion), 0 when none runs.
pid_t sip_companion(const TempRoot& root, pid_t other_than = 0) {
  const std::string marker = std::string("--as") + '\0' + "sip" + '\0' + "companion";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_file(e.path().string() + "/cmdline");
    const pid_t pid = std::stoi(name);
    if (pid != other_than && cmdline.find(root.path()) != std::string::npos && cmdline.find(marker) != std::string::npos)
      return pid;
  }
  return 0;
}

pid_t wait_for_sip_companion(const TempRoot& root, pid_t other_than = 0) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    if (pid_t pid = sip_companion(root, other_than)) return pid;
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(50ms);
  }
}

TEST(Companions, ASipAgentRestartedDuringACallInheritsNothingAndTheFreedPortIsFree) {
  TempRoot root("voiced-it");
  ASSERT_TRUE(provision(root.path(), {"--companions"}));
  DaemonProcess daemon(root.path());
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_ready());
  const pid_t first = wait_for_sip_companion(root);
  ASSERT_NE(first, 0) << "the stand-in SIP agent runs";

  // Each command as the UI agent, followed by one no command has, whose banner says it ran.
  VoiceClient ui(root.path(), Side::ui);
  size_t barriers = 0;
  auto run = [&](uint32_t cmd, std::span<const uint8_t> payload = {}) {
    if (!ui.send(cmd, payload) || !ui.send(99)) return false;
    ++barriers;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (daemon.count_output("data->head.CMD = 99 mode = 1") < barriers) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };

  UdpPeer far_end;
  const uint16_t port = free_port_pair();
  client::RtpParams rtp;
  rtp.channel = 1;
  rtp.local_port = port;
  rtp.remote_port = far_end.rtp_port();
  rtp.remote_ip = "127.0.0.1";
  ASSERT_TRUE(run(3, client::channel_payload(1)));
  ASSERT_TRUE(run(11, client::codec_payload(1, 0)));
  ASSERT_TRUE(run(4, client::route_payload(1, 7, 1)));
  ASSERT_TRUE(run(17, client::rtp_payload(rtp)));
  ASSERT_TRUE(far_end.receive(2000)) << "the call sends";
  ASSERT_FALSE(port_is_free(port)) << "the call holds its port";

  ASSERT_TRUE(run(23));  // the SIP agent restarted during the call
  const pid_t second = wait_for_sip_companion(root, first);
  ASSERT_NE(second, 0) << daemon.output();
  const std::map<int, std::string> inherited = descriptor_targets(second);
  ASSERT_FALSE(inherited.empty());

  ASSERT_TRUE(run(9, client::channel_payload(1)));
  EXPECT_TRUE(port_is_free(port)) << "RTP port " << port << " is free once the call is freed";
  EXPECT_TRUE(port_is_free(static_cast<uint16_t>(port + 1))) << "and so is its RTCP port";
  for (const auto& [fd, target] : inherited) {
    if (fd <= 2) continue;
    EXPECT_EQ(target.rfind("socket:", 0), std::string::npos) << "descriptor " << fd << " of the new SIP agent";
    EXPECT_EQ(target.rfind(root / "sim/", 0), std::string::npos) << "descriptor " << fd << " of the new SIP agent";
  }
}

}  // namespace
}  // namespace voiced::test
