// The integration tests' reader of the simulator trace: the line shapes the simulator writes,
// and lines it must not half-understand.
#include <gtest/gtest.h>

#include "dsp_trace.h"

namespace voiced::test {
namespace {

TEST(DspTraceReader, ReadsNumbersStringsAndTheNestedGainsOfACall) {
  auto e = parse_trace_line(
      R"({"t_ns":4325920392890,"op":"write","code":19,"name":"SET_CHANNEL_CMD_E","ch":0,"result":-1,)"
      R"("analog_gain":{"in":21,"out":5},"digital_gain":{"in":26,"out":51},"ec":"line"})");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is_call("SET_CHANNEL_CMD_E", 0));
  EXPECT_EQ(e->num("t_ns"), 4325920392890);
  EXPECT_EQ(e->num("result"), -1);
  EXPECT_EQ(e->num("analog_gain.in"), 21);
  EXPECT_EQ(e->num("analog_gain.out"), 5);
  EXPECT_EQ(e->num("digital_gain.out"), 51);
  EXPECT_EQ(e->str("ec"), "line");
  EXPECT_FALSE(e->num("coder"));
  EXPECT_FALSE(e->str("code")) << "a number is not a string";
}

TEST(DspTraceReader, UndoesTheStringEscapes) {
  auto e = parse_trace_line(R"({"event":"microphone","error":"bad \"x\\y\" \u0001"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->str("error"), std::string("bad \"x\\y\" \x01"));
}

TEST(DspTraceReader, RefusesWhatIsNotAWholeFlatObject) {
  for (const char* line : {
           R"({"ch":0)",                         // cut off
           R"({"ch":0} trailing)",               // more after the object
           R"({"a":{"b":{"c":1}}})",             // nested deeper than the gains
           R"({"ch":zero})",                     // not a number
           R"({"name":"unterminated})",          // string without its end
           R"({"name":"bad escape \q"})",        // unknown escape
           R"(["ch",0])",                        // not an object
       }) {
    EXPECT_FALSE(parse_trace_line(line)) << line;
  }
}

}  // namespace
}  // namespace voiced::test
