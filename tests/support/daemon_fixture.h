#pragma once
// A fresh daemon state for handler tests: a recording DSP driver behind the platform, the default
// voice settings and gain table, the four DSP ports prepared as at start-up, and a pipe standing
// in for the UI agent's event FIFO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "audio/dsp_port.h"
#include "config/gain_model.h"
#include "config/voice_settings.h"
#include "core/daemon.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "recording_driver.h"

namespace voiced::test {

// One event message as the UI agent would read it.
struct SentEvent {
  uint32_t channel = 0;
  uint32_t code = 0;
  bool operator==(const SentEvent&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const SentEvent& e) {
  return os << "{channel " << e.channel << ", event " << e.code << "}";
}

class DaemonFixture {
 public:
  DaemonFixture() : driver(install_driver(platform)), d(platform) {
    InitVOICE_Global_data(d.voice_data);
    testing::internal::CaptureStdout();  // the gain table print
    Init_global_gain(d.gain, d.voice_data);
    testing::internal::GetCapturedStdout();
    for (DspPort& port : d.main_struct.dsp_port) Init_Port_Dital(port);
  }
  DaemonFixture(const DaemonFixture&) = delete;
  DaemonFixture& operator=(const DaemonFixture&) = delete;

  // The record of channel n, created when needed (command 3).
  handle_channel& channel(uint32_t n) { return *d.channels.checkFreeChannel(n); }

  // Points the UI agent's event FIFO at a pipe; events() then returns what was sent since.
  void listen_for_events() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    event_read_.reset(fds[0]);
    event_write_.reset(fds[1]);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    d.main_struct.d2u_fd = fds[1];
  }

  // Every complete event message written so far (CMD 3, len 26: channel, code, 0, 14 zeros).
  std::vector<SentEvent> events() {
    std::vector<SentEvent> out;
    if (!event_read_.valid()) return out;
    uint8_t chunk[512];
    ssize_t n;
    while ((n = ::read(event_read_.get(), chunk, sizeof chunk)) > 0) pending_.insert(pending_.end(), chunk, chunk + n);
    constexpr size_t kMessage = 38;
    size_t at = 0;
    for (; at + kMessage <= pending_.size(); at += kMessage) {
      const uint8_t* m = pending_.data() + at;
      EXPECT_EQ(word(m, 0), 3u) << "event CMD";
      EXPECT_EQ(word(m, 8), 26u) << "event len";
      EXPECT_EQ(word(m, 20), 0u) << "event data length";
      for (size_t i = 24; i < kMessage; ++i) EXPECT_EQ(m[i], 0) << "padding byte " << i;
      out.push_back(SentEvent{word(m, 12), word(m, 16)});
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  }

  Platform platform;
  RecordingDriver& driver;  // owned by platform
  Daemon d;

 private:
  static RecordingDriver& install_driver(Platform& p) {
    auto driver = std::make_unique<RecordingDriver>();
    RecordingDriver& ref = *driver;
    p.dsp = std::move(driver);
    p.sleep_us = [](uint64_t) {};
    return ref;
  }
  static uint32_t word(const uint8_t* p, size_t off) {
    uint32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
  }

  UniqueFd event_read_;
  UniqueFd event_write_;
  std::vector<uint8_t> pending_;
};

}  // namespace voiced::test
