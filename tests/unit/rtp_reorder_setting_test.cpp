// The in-order receive setting in voice.cfg, read with the sectioned settings reader: on only for
// the value 1; a file without the key (every phone's file before the setting existed) means off;
// a value that is neither 0 nor 1 is reported and refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "captured_stdout.h"
#include "config/rtp_reorder_setting.h"
#include "config_temp_dir.h"

namespace voiced {
namespace {

struct SettingCase {
  const char* what;
  std::optional<std::string> file;  // nullopt: no file at all
  bool on;
  bool reported;
};

const SettingCase kCases[] = {
    {"no file", std::nullopt, false, false},
    {"the paging keys only",
     "[BROCAST]\nBROCAST_MODE=0\nBROCAST_PORT=50000\nBROCAST_ADDR=224.0.0.50\n", false, false},
    {"0", "[BROCAST]\nBROCAST_MODE=0\nRTP_REORDER=0\n", false, false},
    {"1", "[BROCAST]\nBROCAST_MODE=0\nRTP_REORDER=1\n", true, false},
    {"names in other case, blanks", "[brocast]\n  rtp_reorder = 1\n", true, false},
    {"empty value", "[BROCAST]\nRTP_REORDER=\n", false, false},
    {"commented out", "[BROCAST]\n#RTP_REORDER=1\n", false, false},
    {"in another section", "[OTHER]\nRTP_REORDER=1\n", false, false},
    {"a word", "[BROCAST]\nRTP_REORDER=yes\n", false, true},
    {"2", "[BROCAST]\nRTP_REORDER=2\n", false, true},
    {"a number with more", "[BROCAST]\nRTP_REORDER=1x\n", false, true},
};

TEST(RtpReorderSetting, OnlyTheValueOneTurnsItOn) {
  test::ConfigTempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const SettingCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.file ? dir.write("voice.cfg", *c.file) : dir.path("absent.cfg");
    test::CapturedStdout out;
    EXPECT_EQ(ReadRtpReorderSetting(path), c.on);
    EXPECT_EQ(out.text().find("RTP_REORDER=") != std::string::npos, c.reported) << out.text();
  }
}

}  // namespace
}  // namespace voiced
