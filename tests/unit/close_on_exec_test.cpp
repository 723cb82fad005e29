// Every descriptor the daemon keeps open is close-on-exec, whoever opened it (the RTP library's
// sockets included): a program started later, by whatever path, must not keep a call's ports
// bound or a FIFO end open. And a start with closed standard streams hands none of 0, 1, 2 out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "captured_stdout.h"
#include "control/fifo_transport.h"
#include "core/main_struct.h"
#include "daemon_process.h"
#include "platform/descriptors.h"
#include "platform/platform.h"
#include "rtp_call_fixture.h"

namespace voiced {
namespace {

bool close_on_exec(int fd) { return fd >= 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

class CloseOnExec : public test::RtpCallTest {};

TEST_F(CloseOnExec, CallSocketsFifosAndDevices) {
  test::UdpPeer peer;
  handle_channel& ch = routed_call(1, 0);
  {
    test::CapturedStdout out;
    start_rtp(ch, peer);
  }
  ASSERT_TRUE(ch.audio_stream.session);
  EXPECT_TRUE(close_on_exec(ch.audio_stream.session->rtp_socket())) << "RTP socket";
  EXPECT_TRUE(close_on_exec(ch.audio_stream.session->rtcp_socket())) << "RTCP socket";

  test::TempRoot root("voiced-cloexec");
  test::write_file(root / "tmp/.keep", "");
  MainStruct ms;
  {
    test::CapturedStdout out;
    Init_connect_channel(ms, Paths(root.path()));
  }
  UniqueFd u2d(ms.u2d_fd), s2d(ms.s2d_fd);
  EXPECT_TRUE(close_on_exec(ms.u2d_fd)) << "command FIFO";
  EXPECT_TRUE(close_on_exec(ms.s2d_fd)) << "command FIFO";
  UniqueFd reader(::open((root / "tmp/D2U.fifo").c_str(), O_RDONLY | O_NONBLOCK));
  UniqueFd writer(attach_fifo(root / "tmp/D2U.fifo", 2, 100));
  EXPECT_TRUE(close_on_exec(writer.get())) << "event FIFO";

  // The phone's DSP device, here a plain file under the root.
  test::write_file(root / "dev/dsp/0", "");
  PlatformOptions options;
  options.root = root.path();
  options.kind = PlatformKind::device;
  auto phone = make_device_platform(options);
  const int dsp = phone->dsp->open();
  EXPECT_TRUE(close_on_exec(dsp)) << "DSP device";
  phone->dsp->close(dsp);
}

TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNull) {
  // In a child, so the test process keeps its own streams.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(2);
    if (!ensure_standard_descriptors()) ::_exit(1);
    char target[64] = {};
    for (int fd : {0, 2}) {
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0 || std::string(target, static_cast<size_t>(n)) != "/dev/null") ::_exit(2);
    }
    const int next = ::open("/dev/null", O_RDONLY);
    ::_exit(next > 2 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: failed, 2: not /dev/null, 3: a later open took 0..2";
}

}  // namespace
}  // namespace voiced
