// The dispatcher's guard on payload lengths: a per-channel command whose payload is shorter than
// the record its handler reads is refused with a diagnostic and has no effect; one of full length
// reaches its handler.
#include "control/dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "captured_stdout.h"
#include "daemon_fixture.h"

namespace voiced {
namespace {

struct LengthCase {
  uint32_t cmd;
  size_t record_bytes;  // the payload record of the command
  int32_t second_word;  // written at offset 4 when the record has room (the tone type)
};

// Record sizes as the command payloads are laid out: words of 4 bytes, the RTP start record with
// its 16-byte address, the named tone with its 36-byte name, the SRTP record with its two keys.
constexpr LengthCase kCases[] = {
    {3, 4, 0},    {4, 12, 0},  {8, 4, 0},   {9, 4, 0},   {11, 8, 0},  {12, 16, 2},  {12, 17, 10},
    {13, 12, 0},  {14, 4, 0},  {15, 4, 0},  {16, 8, 0},  {17, 44, 0}, {18, 5, 0},   {25, 8, 0},
    {31, 8, 0},   {40, 44, 0}, {100, 4, 0}, {101, 4, 0}, {103, 108, 0},
};

constexpr uint32_t kChannel = 5;

std::vector<uint8_t> payload(const LengthCase& c, size_t bytes) {
  std::vector<uint8_t> full(c.record_bytes, 0);
  std::memcpy(full.data(), &kChannel, 4);
  if (full.size() >= 8) std::memcpy(full.data() + 4, &c.second_word, 4);
  full.resize(bytes);
  return full;
}

std::string refusal(uint32_t cmd, size_t got) {
  return "command " + std::to_string(cmd) + " refused: payload of " + std::to_string(got) + " bytes, the record needs ";
}

TEST(Dispatcher, ShortPayloadsAreRefusedWithoutEffectAndFullOnesReachTheHandler) {
  for (const LengthCase& c : kCases) {
    for (size_t bytes : {size_t{0}, c.record_bytes - 1}) {
      SCOPED_TRACE("command " + std::to_string(c.cmd) + ", " + std::to_string(bytes) + " of " +
                   std::to_string(c.record_bytes) + " bytes");
      test::DaemonFixture f;
      f.channel(kChannel);
      f.channel(1);
      const fifo_data msg{{c.cmd, 0, static_cast<int32_t>(bytes)}, payload(c, bytes)};
      test::CapturedStdout out;
      EXPECT_EQ(dial_client_cmd(f.d, msg, 1), 0);
      EXPECT_NE(out.text().find(refusal(c.cmd, bytes)), std::string::npos) << out.text();
      EXPECT_EQ(f.d.channels.size(), 2u) << "no channel created or freed";
      EXPECT_TRUE(f.driver.calls().empty()) << "nothing reached the DSP";
      EXPECT_EQ(f.d.brocast.brocast_chan.brocast_link, nullptr) << "no paging link";
    }
    SCOPED_TRACE("command " + std::to_string(c.cmd) + " with its whole record");
    test::DaemonFixture f;
    f.channel(kChannel);
    const fifo_data msg{{c.cmd, 0, static_cast<int32_t>(c.record_bytes)}, payload(c, c.record_bytes)};
    test::CapturedStdout out;
    EXPECT_EQ(dial_client_cmd(f.d, msg, 1), 0);
    EXPECT_EQ(out.text().find("refused"), std::string::npos) << out.text();
  }
}

TEST(Dispatcher, ACreateWithAWholeRecordCreatesAndAShortOneDoesNot) {
  test::DaemonFixture f;
  test::CapturedStdout out;
  dial_client_cmd(f.d, fifo_data{{3, 0, 3}, {7, 0, 0}}, 2);
  EXPECT_EQ(f.d.channels.GetcontrolChannel(7), nullptr);
  dial_client_cmd(f.d, fifo_data{{3, 0, 4}, {7, 0, 0, 0}}, 2);
  EXPECT_NE(f.d.channels.GetcontrolChannel(7), nullptr);
}

}  // namespace
}  // namespace voiced
