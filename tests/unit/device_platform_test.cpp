// The phone's side of the platform against stand-in device nodes under a scratch root: the
// driver calls are real system calls, so a cross build run under emulation checks them on the
// target's own ABI (32-bit file offsets, its ioctl and mmap).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numeric>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "daemon_process.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"

namespace voiced {
namespace {

class DevicePlatformNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "dev/dsp");
    std::filesystem::create_directories(root_ / "dev/hook");
    PlatformOptions options;
    options.root = root_.path();
    options.kind = PlatformKind::device;
    platform_ = make_device_platform(options);
    ASSERT_TRUE(platform_);
  }

  test::TempRoot root_{"voiced-device"};
  std::unique_ptr<Platform> platform_;
};

// The DSP node is a FIFO here: what the daemon writes comes out unchanged at the other end, and
// what is put in comes back as the record it reads.
TEST_F(DevicePlatformNodes, DspRecordsPassThroughTheNodeUnchanged) {
  const std::string node = root_ / "dev/dsp/0";
  ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
  const int fd = platform_->dsp->open();
  ASSERT_GT(fd, 0);
  UniqueFd other(::open(node.c_str(), O_RDWR | O_NONBLOCK));
  ASSERT_TRUE(other.valid());

  std::array<uint8_t, 37> record{};  // an odd length: nothing may be rounded to words
  std::iota(record.begin(), record.end(), uint8_t{1});
  EXPECT_EQ(platform_->dsp->write(fd, record), static_cast<int>(record.size()));
  std::array<uint8_t, 64> got{};
  ASSERT_EQ(::read(other.get(), got.data(), got.size()), static_cast<ssize_t>(record.size()));
  EXPECT_TRUE(std::equal(record.begin(), record.end(), got.begin()));

  std::array<uint8_t, 12> answer{0x12, 0, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  ASSERT_EQ(::write(other.get(), answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  std::array<uint8_t, 12> filled{};
  EXPECT_EQ(platform_->dsp->read(fd, filled), static_cast<int>(filled.size()));
  EXPECT_EQ(filled, answer);
  platform_->dsp->close(fd);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "close releases the descriptor";
}

TEST_F(DevicePlatformNodes, MissingDspNodeFailsTheOpenWithErrno) {
  errno = 0;
  EXPECT_EQ(platform_->dsp->open(), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Without the hook driver the tick cannot be read; the clock then falls back on its own rule,
// so the call must fail rather than hand back a made-up count.
TEST_F(DevicePlatformNodes, TickReadFailsWithoutTheHookDriver) {
  struct Case {
    const char* what;
    bool create_node;
  };
  for (const Case& c : {Case{"no node", false}, Case{"a plain file, not the driver", true}}) {
    SCOPED_TRACE(c.what);
    if (c.create_node) test::write_file(root_ / "dev/hook/0", "");
    platform_->hook->open();
    uint32_t ticks = 12345;
    EXPECT_NE(platform_->hook->read_tick(ticks), 0);
  }
}

// The timer block is mapped from /dev/mem at its physical address, which is the file offset: a
// sparse file stands in for the memory, and a word written through the mapping lands there.
TEST_F(DevicePlatformNodes, TimerRegionIsMappedAtItsPhysicalAddress) {
  const std::string node = root_ / "dev/mem";
  {
    UniqueFd mem(::open(node.c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_TRUE(mem.valid());
    ASSERT_EQ(::ftruncate(mem.get(), static_cast<off_t>(kTimerRegionPhys) + kTimerRegionLength), 0);
    const uint32_t before = 0x0a0b0c0d;
    ASSERT_EQ(::pwrite(mem.get(), &before, 4, static_cast<off_t>(kTimerRegionPhys) + 8), 4);
  }
  volatile uint32_t* region = platform_->timer->map_region(kTimerRegionPhys, kTimerRegionLength);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region[2], 0x0a0b0c0du);
  region[5] = 0x11223344;

  UniqueFd mem(::open(node.c_str(), O_RDONLY));
  uint32_t after = 0;
  ASSERT_EQ(::pread(mem.get(), &after, 4, static_cast<off_t>(kTimerRegionPhys) + 20), 4);
  EXPECT_EQ(after, 0x11223344u);
}

TEST_F(DevicePlatformNodes, MissingMemNodeGivesNoRegion) {
  EXPECT_EQ(platform_->timer->map_region(kTimerRegionPhys, kTimerRegionLength), nullptr);
}

}  // namespace
}  // namespace voiced
