// Companion processes: event FIFOs opened on command 1, events dropped before it, the SIP
// heartbeat and its restarts, and a companion that never opens its event FIFO.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "client/voice_client.h"
#include "daemon_process.h"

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

}  // namespace
}  // namespace voiced::test
