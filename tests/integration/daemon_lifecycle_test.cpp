// The real daemon on a temporary root: start-up, the pass order of the two command FIFOs,
// quitting, rebooting, SIGINT, the boot marker, and a command taken up by an idle daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "client/voice_client.h"
#include "daemon_process.h"
#include "platform/unique_fd.h"

namespace voiced::test {
namespace {

using namespace std::chrono_literals;
using client::Side;
using client::VoiceClient;

// Drives a real daemon through its command FIFOs and judges it by its output, the files in its
// root and its exit status. Each test builds a Phone, which provisions a temporary root and
// prepares a daemon on it without starting it, so that files and closed descriptors can still be
// set up first. Commands take effect some time after they are sent, so the tests wait on the
// output with a deadline, or let a fixed time pass before they check that something did not
// happen. The daemon is declared after the root and is therefore destroyed while the root still
// exists.
struct Phone {
  TempRoot root{"voiced-it"};
  std::unique_ptr<DaemonProcess> daemon;

  explicit Phone(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                 std::vector<std::string> provision_args = {}) {
    // A fatal ASSERT cannot be used here because it returns from the function, which a constructor
    // does not allow. A failed provisioning is recorded and the test carries on.
    EXPECT_TRUE(provision(root.path(), provision_args));
    daemon = std::make_unique<DaemonProcess>(root.path(), std::move(args), std::move(env));
  }
  std::string path(const std::string& rel) const { return root / rel; }
};

TEST(DaemonLifecycle, BootsTheDspThenSkipsTheDownloadOnTheNextStart) {
  Phone phone;
  ASSERT_TRUE(phone.daemon->start());
  ASSERT_TRUE(phone.daemon->wait_ready()) << phone.daemon->output();
  EXPECT_NE(phone.daemon->output().find("filename = "), std::string::npos) << "first start downloads firmware";
  EXPECT_TRUE(file_exists(phone.path("tmp/bootdsp.cfg")));
  EXPECT_TRUE(file_exists(phone.path("tmp/U2D.fifo")));
  phone.daemon->signal(SIGINT);
  ASSERT_EQ(phone.daemon->wait_exit(5s), 1);

  // The second daemon shares the root, and with it the marker file left by the first, but gets a
  // simulator directory of its own. A log already at its path is unlinked before the start, since
  // an old "filename = " in it could fail the check below.
  DaemonProcess second(phone.root.path(), {"--sim-dir", phone.path("sim2")});
  ::unlink(second.log_path().c_str());
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.wait_ready()) << second.output();
  EXPECT_EQ(second.output().find("filename = "), std::string::npos) << "the marker file skips the download";
  second.signal(SIGINT);
  EXPECT_EQ(second.wait_exit(5s), 1);
}

TEST(DaemonLifecycle, ADspBootFailureEndsTheDaemonWithStatusOne) {
  // `fail` becomes VOICED_SIM_FAIL and `message` must appear in the output before the daemon ends.
  // With number=value the simulated step gives that answer; with a number alone the message
  // reports a failed write.
  struct Case {
    const char* fail;
    const char* message;
  };
  const Case cases[] = {
      {"0=2", "error - checksum error"},
      {"0=7", "error - unknown"},
      {"13", "error at write DEFAULTS_DSP_CMD_E"},
      {"5", "error at write SETUP_DEVICE_CMD_E"},
  };
  // Each case boots on a fresh root, so no marker from an earlier boot can skip the download.
  for (const Case& c : cases) {
    Phone phone({}, {{"VOICED_SIM_FAIL", c.fail}});
    ASSERT_TRUE(phone.daemon->start());
    EXPECT_EQ(phone.daemon->wait_exit(10s), 1) << c.fail;
    EXPECT_NE(phone.daemon->output().find(c.message), std::string::npos) << c.fail << "\n" << phone.daemon->output();
  }
  // The answers "not ready" and "null boot" let the boot go on.
  for (const char* answer : {"0=0", "0=65536"}) {
    Phone phone({}, {{"VOICED_SIM_FAIL", answer}});
    ASSERT_TRUE(phone.daemon->start());
    EXPECT_TRUE(phone.daemon->wait_ready()) << answer << "\n" << phone.daemon->output();
  }
}

TEST(DaemonLifecycle, ExecutesOneCommandPerFifoPerPassSipFirst) {
  Phone phone;
  ASSERT_TRUE(phone.daemon->start());
  ASSERT_TRUE(phone.daemon->wait_ready()) << phone.daemon->output();
  VoiceClient ui(phone.root.path(), Side::ui);
  VoiceClient sip(phone.root.path(), Side::sip);
  // The UI agent announces itself without reading its event FIFO yet: the daemon waits for it
  // inside the last FIFO step of a pass, so both FIFOs fill before the next pass begins.
  ASSERT_TRUE(ui.send(1));
  ASSERT_TRUE(phone.daemon->wait_for_output("CMD = 1 mode = 1", 5s));
  // Three unknown codes on each side; the daemon drains them one per pass each.
  std::vector<uint8_t> ui_bytes, sip_bytes;
  // Appends one 12-byte command: three 32-bit words in host byte order, the code first and the
  // other two zero. On a little-endian machine 51 becomes 33 00 00 00 followed by eight zero
  // bytes. Three frames make 36 bytes, sent with a single send_raw.
  auto frame = [](std::vector<uint8_t>& out, uint32_t cmd) {
    uint32_t words[3] = {cmd, 0, 0};
    auto* p = reinterpret_cast<const uint8_t*>(words);
    out.insert(out.end(), p, p + 12);
  };
  for (uint32_t c : {51u, 52u, 53u}) frame(ui_bytes, c);
  for (uint32_t c : {61u, 62u, 63u}) frame(sip_bytes, c);
  ASSERT_TRUE(ui.send_raw(ui_bytes));
  ASSERT_TRUE(sip.send_raw(sip_bytes));
  // Opening the read end is what releases the daemon, so it has to come after both send_raw calls;
  // otherwise the daemon could drain one FIFO before the other is filled. O_NONBLOCK lets the open
  // return without a writer.
  UniqueFd events(::open(phone.path("tmp/D2U.fifo").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(events.valid());
  // The SIP FIFO is served first in a pass, so 53 is the last of the seven commands to be printed.
  // Once it shows, the output holds all the others.
  ASSERT_TRUE(phone.daemon->wait_for_output("CMD = 53 mode = 1", 5s));
  std::string out = phone.daemon->output();
  EXPECT_EQ(out.find("attach_fifo timeout"), std::string::npos) << "the wait ended when the FIFO was opened";
  std::vector<size_t> pos;
  for (const char* s : {"CMD = 1 mode = 1", "CMD = 61 mode = 2", "CMD = 51 mode = 1", "CMD = 62 mode = 2",
                        "CMD = 52 mode = 1", "CMD = 63 mode = 2", "CMD = 53 mode = 1"}) {
    pos.push_back(out.find(s));
    ASSERT_NE(pos.back(), std::string::npos) << s;
  }
  // The expected interleaving is 1, then 61 51, 62 52, 63 53. Draining one FIFO completely before
  // the other, or serving the UI first, would break the ascending positions.
  EXPECT_TRUE(std::is_sorted(pos.begin(), pos.end())) << out;
}

TEST(DaemonLifecycle, AnIdleDaemonTakesUpACommandWithinAPassOfItsArrival) {
  // 100 ms passes: idle, the daemon sleeps towards its heartbeat check 70 s away.
  Phone phone({"--pass-us", "100000"});
  ASSERT_TRUE(phone.daemon->start());
  ASSERT_TRUE(phone.daemon->wait_ready()) << phone.daemon->output();
  std::this_thread::sleep_for(1s);
  VoiceClient ui(phone.root.path(), Side::ui);
  // The second command, sent after another idle spell, shows that the daemon wakes again and not
  // just once.
  for (uint32_t cmd : {51u, 52u}) {
    ASSERT_TRUE(ui.send(cmd));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(phone.daemon->wait_for_output("CMD = " + std::to_string(cmd) + " mode = 1", 5s));
    // One pass is 100 ms; a daemon that slept through the input would answer at the check.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s) << "command " << cmd;
    std::this_thread::sleep_for(700ms);
  }
}

TEST(DaemonLifecycle, QuitWaitsForTheLastChannel) {
  Phone phone;
  ASSERT_TRUE(phone.daemon->start());
  ASSERT_TRUE(phone.daemon->wait_ready());
  VoiceClient ui(phone.root.path(), Side::ui);
  ASSERT_TRUE(ui.send(3, client::channel_payload(4)));
  ASSERT_TRUE(ui.send(22));
  ASSERT_TRUE(phone.daemon->wait_for_output("CMD = 22", 5s));
  // The wait has to run out with the daemon alive: the channel made by command 3 holds back the
  // quit asked for by command 22, until command 9 frees it.
  EXPECT_FALSE(phone.daemon->wait_exit(500ms)) << "a channel still exists";
  ASSERT_TRUE(ui.send(9, client::channel_payload(4)));
  EXPECT_EQ(phone.daemon->wait_exit(5s), 1);
}

TEST(DaemonLifecycle, RebootWaitsForAnEmptyChannelList) {
  Phone phone;
  ASSERT_TRUE(phone.daemon->start());
  ASSERT_TRUE(phone.daemon->wait_ready());
  VoiceClient sip(phone.root.path(), Side::sip);
  ASSERT_TRUE(sip.send(3, client::channel_payload(1)));
  ASSERT_TRUE(sip.send(102));
  ASSERT_TRUE(phone.daemon->wait_for_output("CMD = 102", 5s));
  // A missing file proves nothing straight after the request, so the daemon first gets time for
  // many passes in which it could have acted on it.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(file_exists(phone.path("tmp/reboot-requested"))) << "not during a call";
  ASSERT_TRUE(sip.send(9, client::channel_payload(1)));
  ASSERT_TRUE(phone.daemon->wait_for_output("reboot requested", 5s));
  EXPECT_TRUE(file_exists(phone.path("tmp/reboot-requested")));
  EXPECT_TRUE(phone.daemon->running()) << "the simulated phone is not really rebooted";
}

TEST(DaemonLifecycle, SigintKillsTheCompanionsAndExitsWithStatusOne) {
  Phone phone({}, {}, {"--companions"});
  ASSERT_TRUE(phone.daemon->start());
  ASSERT_TRUE(phone.daemon->wait_ready());
  // The stand-in companions run with this root on their command line.
  auto companions = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string cmdline = read_file(e.path().string() + "/cmdline");
      if (cmdline.find(phone.root.path()) != std::string::npos && cmdline.find("companion") != std::string::npos) ++n;
    }
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (companions() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(companions(), 2u) << "the UI agent and the SIP agent were started";
  phone.daemon->signal(SIGINT);
  EXPECT_EQ(phone.daemon->wait_exit(5s), 1);
  EXPECT_NE(phone.daemon->output().find("Stop_daemon killall linphonec"), std::string::npos);
  // Counted once, without polling: the companions must already be gone when the daemon has exited.
  EXPECT_EQ(companions(), 0u) << "SIGINT kills the companions";
}

TEST(DaemonLifecycle, StartedWithClosedStandardStreamsItKeepsThemOnDevNull) {
  // Whatever the daemon opens first would otherwise take the closed numbers: descriptor 0 is
  // "not open" to the DSP layer, and diagnostics would be written into a FIFO or a file.
  const std::vector<std::vector<int>> cases = {{0}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    Phone phone;
    phone.daemon->start_with_closed(closed);
    ASSERT_TRUE(phone.daemon->start());
    VoiceClient ui(phone.root.path(), Side::ui);
    // With 1 and 2 closed, the output goes to /dev/null and cannot show that the daemon is ready.
    // The test therefore relies on the event FIFO, with a generous 10 s for the boot.
    ASSERT_TRUE(ui.hello(10000));
    ASSERT_TRUE(ui.send(3, client::channel_payload(2)));
    ASSERT_TRUE(ui.send(12, client::tone_payload(2, 2, 0, 1, 0)));
    auto ev = ui.wait_event(6, 10000);
    ASSERT_TRUE(ev) << "commands run and events come back";
    EXPECT_EQ(ev->channel, 2u);
    for (int fd : closed) {
      // With an error code, a descriptor that is not open yields an empty target and fails the
      // comparison below, where the other overload would throw.
      std::error_code ec;
      const auto target =
          std::filesystem::read_symlink("/proc/" + std::to_string(phone.daemon->pid()) + "/fd/" + std::to_string(fd), ec);
      EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd;
    }
  }
}

TEST(DaemonLifecycle, StaleActivityMarkerIsRemovedAtLoopStart) {
  Phone phone;
  // Written before the start, as if left behind by an earlier run; the daemon must remove it
  // although no call ever takes place.
  write_file(phone.path("tmp/rtp_start.cfg"), "1\n");
  ASSERT_TRUE(phone.daemon->start());
  ASSERT_TRUE(phone.daemon->wait_ready());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(file_exists(phone.path("tmp/rtp_start.cfg")));
}

}  // namespace
}  // namespace voiced::test
