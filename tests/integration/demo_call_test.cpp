// `voicectl demo` as a user runs it, shortened: two real daemons hold the whole call through their
// FIFOs, and its report says audio crossed both ways, the key arrived once, the played file was
// heard and the delay is low, and starting the call's media stalled no pass of either daemon's main
// loop; the picture is a PNG when matplotlib is there to draw it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_phone.h"
#include "daemon_process.h"
#include "dsp_trace.h"
#include "media_files.h"

namespace voiced::test {
namespace {

struct DemoCase {
  const char* name;
  std::vector<std::string> options;
};

class DemoCall : public ::testing::TestWithParam<DemoCase> {};

TEST_P(DemoCall, ReportsAudioBothWaysTheKeyOnceTheFileAndAPicture) {
  const TempRoot tmp("voiced-demo");
  const std::string out = tmp / "d";
  std::vector<std::string> argv = {VOICECTL_BINARY, "demo", "--seconds", "4", "--out", out, "--daemon", VOICED_BINARY};
  argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
  Child demo(argv, tmp / "demo.log");
  const auto status = demo.wait(60s);
  ASSERT_TRUE(status) << "still running after 60 s:\n" << demo.output();
  EXPECT_EQ(*status, 0) << demo.output();

  std::string json = read_file(out + "/report.json");
  while (!json.empty() && json.back() == '\n') json.pop_back();
  const auto report = parse_trace_line(json);
  ASSERT_TRUE(report) << demo.output();
  for (const char* dir : {"ab", "ba"}) {
    SCOPED_TRACE(dir);
    const std::string p = std::string(dir) + "_";
    const int64_t sent = report->num(p + "sent").value_or(0);
    EXPECT_GT(sent, 300) << "a frame every 10 ms for more than 4 s";
    const int64_t received = report->num(p + "received").value_or(0);
    // Two frames a packet; b's DSP takes none of a's while b plays its file to a.
    EXPECT_GE(received * 2, sent * 7 / 10);
    EXPECT_LE(received * 2, sent * 12 / 10) << "the file's frames travel alongside the microphone's";
    EXPECT_GE(report->num(p + "windows").value_or(0), 1);
    EXPECT_GE(report->num(p + "similarity_permille").value_or(0), 900);
    const int64_t delay = report->num(p + "delay_ms").value_or(-1);
    EXPECT_GT(delay, 0);
    EXPECT_LT(delay, 150);
  }
  EXPECT_EQ(report->str("keys_detected"), "5") << "the key, exactly once, on b's receiver";
  EXPECT_GE(report->num("file_heard_ms").value_or(0) * 4, report->num("file_ms").value_or(1000));
  EXPECT_NE(demo.output().find("mouth-to-ear delay"), std::string::npos) << "the table is printed";
  // The start of the media session (103 with SRTP, else 17) stalls neither daemon's loop.
  const uint32_t media_start = GetParam().options.empty() ? 17 : 103;
  for (const char* phone : {"a", "b"}) {
    SCOPED_TRACE(phone);
    const std::string log = read_file(out + "/" + phone + "/voiced.log");
    ASSERT_NE(log.find("CMD = " + std::to_string(media_start) + " "), std::string::npos) << "the log of the call";
    EXPECT_EQ(slow_passes_running(log, media_start), std::vector<std::string>{}) << log;
  }

  if (run_program({"/usr/bin/python3", "-c", "import matplotlib"}) == 0) {
    const auto png = read_bytes(out + "/call.png");
    ASSERT_GT(png.size(), 8u) << demo.output();
    EXPECT_EQ(std::string(png.begin(), png.begin() + 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(report->str("picture"), out + "/call.png");
  } else {
    EXPECT_NE(demo.output().find("python3-matplotlib is not installed"), std::string::npos) << demo.output();
  }
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoCall,
                         ::testing::Values(DemoCase{"Pcmu", {}}, DemoCase{"PcmuSrtp", {"--srtp"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voiced::test
