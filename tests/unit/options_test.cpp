/*
 * Checks parse_options on argument lists that carry no program name: the values it fills in, and
 * that a refused line gives an empty result plus a message in err. The last test checks how Paths
 * joins a root to a path.
 */
#include <gtest/gtest.h>

#include "core/options.h"

namespace voiced {
namespace {

TEST(Options, DefaultsAndValues) {
  std::string err;
  auto o = parse_options({}, &err);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->platform.root, "");
  EXPECT_EQ(o->platform.pass_us, 10000u);
  EXPECT_EQ(o->platform.sim_dir, "/sim");

  o = parse_options({"--root", "/tmp/r", "--platform", "device", "--pass-us", "2000"}, &err);
  ASSERT_TRUE(o) << err;
  EXPECT_EQ(o->platform.kind, PlatformKind::device);
  // Without --sim-dir the directory follows the root: /tmp/r goes in front of the default /sim.
  EXPECT_EQ(o->platform.sim_dir, "/tmp/r/sim");
  EXPECT_EQ(o->platform.pass_us, 2000u);

  o = parse_options({"--sim-dir", "/x"}, &err);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->platform.sim_dir, "/x");
}

TEST(Options, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> bad = {
      {"--root"}, {"--platform", "pc"}, {"--pass-us", "0"}, {"--pass-us", "12x"}, {"--bogus"}, {"--pass-us"},
  };
  for (const auto& args : bad) {
    std::string err;
    EXPECT_FALSE(parse_options(args, &err)) << args[0];
    EXPECT_FALSE(err.empty());
  }
}

TEST(Paths, PutsTheRootInFront) {
  EXPECT_EQ(Paths("")("/tmp/U2D.fifo"), "/tmp/U2D.fifo");
  EXPECT_EQ(Paths("/r/")("/tmp/U2D.fifo"), "/r/tmp/U2D.fifo");
  // A relative path gets a slash between it and the root, but with an empty root it stays
  // relative.
  EXPECT_EQ(Paths("/r")("phone/bin/logserver"), "/r/phone/bin/logserver");
  EXPECT_EQ(Paths("")("phone/bin/logserver"), "phone/bin/logserver");
}

}  // namespace
}  // namespace voiced
