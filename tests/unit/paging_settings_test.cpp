// The paging receiver's settings: what the "BROCAST" section of voice.cfg gives, and the defaults
// when a value or the whole file is missing.
#include "rtp/paging_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "captured_stdout.h"
#include "config_temp_dir.h"

namespace voiced {
namespace {

struct SettingsCase {
  std::string name;
  std::optional<std::string> file;  // nullopt: no file at all
  int32_t mode;
  int32_t port;
  std::string addr;
  int32_t port_used;
  std::string group_used;
};

TEST(PagingSettings, ReadsTheBrocastSection) {
  // 4294967297 is 2^32 + 1, so it wraps to port 1, which is not zero and so is used instead of the
  // default. Numbers stop at a blank, but an address does not: its first 15 characters are kept,
  // even when they include part of a trailing comment.
  const SettingsCase cases[] = {
      {"no file", std::nullopt, 0, 0, "", 50000, "224.0.0.50"},
      {"empty file", "", 0, 0, "", 50000, "224.0.0.50"},
      {"all three",
       "[BROCAST]\nBROCAST_MODE=1\nBROCAST_PORT=40000\nBROCAST_ADDR=239.1.2."
       "3\n",
       1, 40000, "239.1.2.3", 40000, "239.1.2.3"},
      {"names in another case, blanks around", "[ brocast ]\n brocast_port = 45000\nBrocast_Addr = 224.0.1.1\n", 0,
       45000, "224.0.1.1", 45000, "224.0.1.1"},
      {"empty values count as missing", "[BROCAST]\nBROCAST_MODE=\nBROCAST_PORT=\nBROCAST_ADDR=\n", 0, 0, "", 50000,
       "224.0.0.50"},
      {"numbers end at the first other character", "[BROCAST]\nBROCAST_MODE=2x\nBROCAST_PORT=50010 # paging\n", 2,
       50010, "", 50010, "224.0.0.50"},
      {"not a number reads as 0", "[BROCAST]\nBROCAST_MODE=on\nBROCAST_PORT=port\n", 0, 0, "", 50000, "224.0.0.50"},
      {"an overlong number wraps", "[BROCAST]\nBROCAST_PORT=4294967297\n", 0, 1, "", 1, "224.0.0.50"},
      {"negative", "[BROCAST]\nBROCAST_MODE=-1\n", -1, 0, "", 50000, "224.0.0.50"},
      {"address cut at 15 characters", "[BROCAST]\nBROCAST_ADDR=239.255.255.250 # ssdp\n", 0, 0, "239.255.255.250",
       50000, "239.255.255.250"},
      {"address text longer than 15", "[BROCAST]\nBROCAST_ADDR=224.0.0.50 # comment\n", 0, 0, "224.0.0.50 # co", 50000,
       "224.0.0.50 # co"},
      {"keys of other sections are not read", "[VOICE]\nBROCAST_PORT=1234\n[BROCAST]\nBROCAST_MODE=1\n", 1, 0, "",
       50000, "224.0.0.50"},
  };
  test::ConfigTempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const auto& c : cases) {
    // Nothing writes missing.cfg, so the read finds no file; it must still return 0 and leave the
    // cleared fields.
    const std::string path = c.file ? dir.write("voice.cfg", *c.file) : dir.path("missing.cfg");
    brocast_cfg_t cfg;
    cfg.mode = 77;  // stale values are cleared first
    // With no NUL left in the field, the checks below pass only if the read ends the text itself.
    cfg.addr.fill('z');
    test::CapturedStdout out;
    EXPECT_EQ(Read_BROCAST_Data(cfg, path), 0) << c.name;
    EXPECT_EQ(cfg.mode, c.mode) << c.name;
    EXPECT_EQ(cfg.port, c.port) << c.name;
    EXPECT_EQ(std::string(cfg.addr.data()), c.addr) << c.name;
    EXPECT_EQ(cfg.addr.back(), '\0') << c.name;
    EXPECT_EQ(brocast_local_port(cfg), c.port_used) << c.name;
    EXPECT_EQ(brocast_group(cfg), c.group_used) << c.name;
    // The line printed shows the fields as read, so a missing port appears as 0 and not as 50000.
    EXPECT_EQ(out.text(), ">>>>>>>>>>> *********** Read_BROCAST_Data ==> " + std::to_string(c.mode) + " -" +
                              std::to_string(c.port) + " -" + c.addr + "\n")
        << c.name;
  }
}

TEST(PagingSettings, InitClearsTheRecord) {
  brocast_cfg_t cfg;
  cfg.mode = 3;
  cfg.port = 9;
  cfg.addr = {'2', '2', '4'};
  Init_Brocast_data(cfg);
  EXPECT_EQ(cfg.mode, 0);
  EXPECT_EQ(cfg.port, 0);
  // A NUL in the first byte is enough to make the address empty, which selects the default group.
  EXPECT_EQ(cfg.addr[0], '\0');
}

}  // namespace
}  // namespace voiced
