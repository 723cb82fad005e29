// voicectl demo's reading of what the call left behind: the trace's packet summaries added up,
// the demo's options, the speech comparison on files with a known delay, the played tone's
// detection, the report's verdict, and its JSON form whatever path the user picked.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/call_report.h"
#include "client/demo_scenario.h"
#include "client/json_text.h"
#include "client/trace_summary.h"
#include "dsp_trace.h"
#include "platform/sim/test_signals.h"

namespace voiced::client {
namespace {

// The text mixes what a live trace can hold: whole summaries for two channels, one of them lacking
// most counters, other events, a line that is not JSON and a last line without its end. One
// channel's counters add up over its summaries, so `to_net` is 100 + 100 and `from_net` is 98 +
// 100.
TEST(TraceSummary, AddsUpThePacketSummariesPerDspChannel) {
  const std::string text =
      R"({"event":"start","monotonic_ns":5000000000,"realtime_ns":1})" "\n"
      R"({"t_ns":5100000000,"op":"write","code":19,"name":"SET_CHANNEL_CMD_E","ch":0,"len":96,"result":0})" "\n"
      R"({"event":"packets","t_ns":6000000000,"ch":0,"to_net":100,"from_net":98,"bytes_to_net":9200,)"
      R"("bytes_from_net":9000,"gaps":2,"late":1,"duplicates":0,"discarded":0,"concealed":4,"unread":0})" "\n"
      R"({"event":"packets","t_ns":7000000000,"ch":0,"to_net":100,"from_net":100,"gaps":0,"late":0,)"
      R"("duplicates":1,"discarded":3,"concealed":0,"unread":5})" "\n"
      R"({"event":"packets","t_ns":7000000000,"ch":1,"to_net":7,"from_net":0})" "\n"
      "not json at all\n"
      R"({"event":"packets","ch":0,"to_net":1000)";  // still being written: left out
  const TraceSummary s = summarize_trace(text);
  EXPECT_EQ(s.start_ns, 5000000000);
  // Only the garbage line counts as bad. The unfinished last line is neither an error nor a
  // summary, so its 1000 packets do not show in channel 0.
  EXPECT_EQ(s.bad_lines, 1);
  ASSERT_EQ(s.channels.size(), 2u);
  const PacketTotals& t = s.channels.at(0);
  EXPECT_EQ(t.summaries, 2);
  EXPECT_EQ(t.to_net, 200);
  EXPECT_EQ(t.from_net, 198);
  EXPECT_EQ(t.gaps, 2);
  EXPECT_EQ(t.late, 1);
  EXPECT_EQ(t.duplicates, 1);
  EXPECT_EQ(t.discarded, 3);
  EXPECT_EQ(t.concealed, 4);
  EXPECT_EQ(t.unread, 5);
  EXPECT_EQ(s.channels.at(1).to_net, 7);

  // The call's seconds only; a second partly inside counts in part.
  const TraceSummary call = summarize_trace(text, {5'750'000'000, 6'900'000'000});
  EXPECT_EQ(call.start_ns, 5000000000);
  const PacketTotals& c = call.channels.at(0);
  EXPECT_EQ(c.summaries, 2);
  // A summary stands for the second that ends at its `t_ns`. From 5.75 s to 6 s is a quarter of
  // the first, giving 25 of 100; from 6 s to 6.9 s is nine tenths of the second, giving 90. The 4
  // concealed frames shrink to 1 in the same way.
  EXPECT_EQ(c.to_net, 25 + 90);
  EXPECT_EQ(c.from_net, 25 + 90);  // 24.5 + 90, rounded
  EXPECT_EQ(c.concealed, 1);
  // The last summary ends just where this span begins, so the overlap is nothing and the channel
  // gets no entry at all, rather than one full of zeros.
  EXPECT_FALSE(summarize_trace(text, {7'000'000'000, 8'000'000'000}).channels.count(0)) << "ended before";
}

TEST(TraceSummary, TakesOnlyWholeIntegersOfTheRightKey) {
  struct Case {
    const char* line;
    const char* key;
    std::optional<int64_t> value;
  };
  // A key must match as a whole and outside string values, and its value must be a complete
  // integer: a fraction, a quoted number or an absent value gives nullopt, not a partial number
  // such as 1 from 1.5.
  const Case cases[] = {
      {R"({"ch":0,"to_net":12})", "to_net", 12},
      {R"({"ch":-1})", "ch", -1},
      {R"({"ch": 3 ,"x":1})", "ch", 3},
      {R"({"bytes_to_net":9,"to_net":4})", "to_net", 4},    // not the tail of a longer key
      {R"({"reason":"\"to_net\":5","to_net":6})", "to_net", 6},  // not inside a string
      {R"({"to_net":1.5})", "to_net", std::nullopt},
      {R"({"to_net":"7"})", "to_net", std::nullopt},
      {R"({"to_net":})", "to_net", std::nullopt},
      {R"({"from_net":1})", "to_net", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_integer(c.line, c.key), c.value) << c.line;
  EXPECT_EQ(json_text(R"({"event":"packets","ch":0})", "event"), "packets");
  EXPECT_FALSE(json_text(R"({"event":3})", "event"));
}

TEST(DemoOptions, DefaultsAndCheckedFields) {
  auto parse = [](std::vector<std::string> args, std::string* error = nullptr) {
    return parse_demo_args(args, error);
  };
  const auto d = parse({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->codec, "pcmu");
  EXPECT_FALSE(d->srtp);
  EXPECT_EQ(d->seconds, 10);
  EXPECT_EQ(d->out, "/tmp/voiced-demo");

  const auto o = parse({"--codec", "G722", "--srtp", "--seconds=4", "--out", "/tmp/x"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->codec, "g722");
  EXPECT_TRUE(o->srtp);
  EXPECT_EQ(o->seconds, 4);
  EXPECT_EQ(o->out, "/tmp/x");
  // A codec may also be given by its static RTP payload number, 18 for G.729. The 97 refused below
  // is in the dynamic range and names no fixed codec.
  EXPECT_EQ(parse({"--codec", "18"})->codec, "g729");

  struct Bad {
    std::vector<std::string> args;
    const char* says;
  };
  const Bad bad[] = {
      {{"--codec", "opus"}, "unknown codec 'opus'"},
      {{"--codec", "97"}, "unknown codec '97'"},
      {{"--seconds", "1"}, "2..600"},
      {{"--seconds", "601"}, "2..600"},
      {{"--seconds", "ten"}, "2..600"},
      {{"--seconds"}, "needs a value"},
      {{"--out="}, "needs a path"},
      {{"--srtp=yes"}, "unexpected"},
      {{"extra"}, "unexpected 'extra'"},
  };
  // Both parts matter: no options come back, and the message tells the user what was wrong. The
  // limits 2 and 600 are probed from just outside, at 1 and 601.
  for (const Bad& b : bad) {
    std::string error;
    EXPECT_FALSE(parse(b.args, &error)) << b.says;
    EXPECT_NE(error.find(b.says), std::string::npos) << error;
  }
}

// One sample at 8000 Hz lasts 1e9 / 8000 = 125000 ns.
constexpr int64_t kNsPerSample = 125000;

// Heard: what `said` (started at said_start_ns) would give on a receiver started at heard_start_ns
// when it arrives delay_samples later.
std::vector<int16_t> heard_copy(const std::vector<int16_t>& said, int64_t said_start_ns, int64_t heard_start_ns,
                                int64_t delay_samples, size_t length) {
  std::vector<int16_t> heard(length, 0);
  const int64_t shift = (heard_start_ns - said_start_ns) / kNsPerSample;
  for (size_t n = 0; n < length; ++n) {
    // Maps receiver sample n back to the speaker's sample heard at that moment. With a receiver
    // started 250 ms later `shift` is 2000, so with a delay of 480 samples n = 0 reads sample
    // 1520. The index is signed because it is negative until the first speech arrives; those
    // samples stay silent. The modulo repeats the recording once it runs out.
    const int64_t s = static_cast<int64_t>(n) + shift - delay_samples;
    if (s >= 0) heard[n] = said[static_cast<size_t>(s) % said.size()];
  }
  return heard;
}

TEST(CompareSpeech, FindsTheDelayAcrossTwoTimelinesAndALoopedMicrophone) {
  const auto said = sim::make_speech_like(4.0, 7);  // shorter than the call: looped
  const int64_t said_start = 10'000'000'000, heard_start = 10'250'000'000;  // b started 250 ms later
  const auto heard = heard_copy(said, said_start, heard_start, 480 /* 60 ms */, 8 * 8000);
  // Windows from 4.5 s on: the microphone has looped by then.
  const DirectionReport d = compare_speech(said, said_start, heard, heard_start, heard_start + 4'500'000'000,
                                           heard_start + 7'500'000'000, {});
  // 480 samples of 125 us make the 60 ms expected. Ignoring the different start times would put
  // the result 250 ms off, and not wrapping the 4 s recording would leave nothing to match in this
  // span.
  EXPECT_GE(d.windows, 3);
  EXPECT_NEAR(d.delay_ms, 60, 0.5);
  EXPECT_GT(d.similarity, 0.99);
}

TEST(CompareSpeech, LeavesOutTheSkippedSpansAndWhatTheFilesDoNotCover) {
  const auto said = sim::make_speech_like(10.0, 8);
  const int64_t start = 1'000'000'000;
  auto heard = heard_copy(said, start, start, 400, 6 * 8000);
  // A burst of something else (a played file) from 2 s to 3 s on the receiver.
  for (size_t n = 2 * 8000; n < 3 * 8000; ++n) heard[n] = static_cast<int16_t>(8000 * std::sin(n * 0.785));
  // The skipped span reaches 100 ms past the burst on both sides, so windows near its edges stay
  // clear of it too.
  const std::vector<TimeSpan> skip = {{start + 1'900'000'000, start + 3'100'000'000}};
  const DirectionReport clear =
      compare_speech(said, start, heard, start, start + 500'000'000, start + 6'000'000'000, skip);
  EXPECT_GT(clear.windows, 0);
  EXPECT_GT(clear.similarity, 0.99) << "no window overlaps the burst";
  EXPECT_NEAR(clear.delay_ms, 50, 0.5);
  // The receiver file ends at 6 s, so it covers at most one second of the span from 5 s to 10 s,
  // and that must not yield a window.
  const DirectionReport none = compare_speech(said, start, heard, start, start + 5'000'000'000,
                                              start + 10'000'000'000, {});
  EXPECT_EQ(none.windows, 0) << "past the end of the receiver file";
}

TEST(ToneHeard, CountsOnlyTheTonesTimeInsideTheSpan) {
  std::vector<int16_t> heard = sim::make_speech_like(3.0, 9);
  // Overwrites samples 8000 to 11999, the time from 1.0 s to 1.5 s, with a 1000 Hz tone: 500 ms in
  // all. A span that starts at 1.25 s therefore holds only the second half, 250 ms.
  for (size_t n = 8000; n < 8000 + 4000; ++n) heard[n] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 1000 * n / 8000.0));
  const int64_t start = 2'000'000'000;
  EXPECT_NEAR(tone_heard_ms(heard, start, start, start + 3'000'000'000, 1000), 500, 40);
  EXPECT_NEAR(tone_heard_ms(heard, start, start + 1'250'000'000, start + 3'000'000'000, 1000), 250, 40);
  EXPECT_LE(tone_heard_ms(heard, start, start, start + 3'000'000'000, 700), 40) << "another frequency";
}

TEST(CallReportVerdict, NamesEachFault) {
  // The starting report must have no problems, since the cases below count on one change giving
  // one problem.
  CallReport good;
  good.codec = "pcmu";
  good.key_sent = '5';
  good.keys_detected = "5";
  good.file_ms = 500;
  good.file_heard_ms = 240;  // the lowest a whole file gave (its frames arrive between the microphone's)
  good.a_to_b = good.b_to_a = DirectionReport{{}, {}, 10, 45.0, 0.98};
  EXPECT_TRUE(report_problems(good, 0.9).empty());

  struct Case {
    const char* says;
    void (*spoil)(CallReport&);
  };
  const Case cases[] = {
      {"a -> b: similarity", [](CallReport& r) { r.a_to_b.similarity = 0.2; }},
      {"b -> a: mouth-to-ear delay 150", [](CallReport& r) { r.b_to_a.delay_ms = 150; }},
      {"b -> a: no speech", [](CallReport& r) { r.b_to_a.windows = 0; }},
      {"detected as \"55\"", [](CallReport& r) { r.keys_detected = "55"; }},
      {"detected as \"\"", [](CallReport& r) { r.keys_detected.clear(); }},
      {"file was not heard", [](CallReport& r) { r.file_heard_ms = 100; }},
  };
  for (const Case& c : cases) {
    // A fresh copy keeps the faults from piling up. Exactly one problem is expected, so a single
    // fault may not be reported twice.
    CallReport r = good;
    c.spoil(r);
    const auto problems = report_problems(r, 0.9);
    ASSERT_EQ(problems.size(), 1u) << c.says;
    EXPECT_NE(problems[0].find(c.says), std::string::npos) << problems[0];
  }
}

TEST(CallReportJson, AnyPathStaysOneValidStringWithTheSameBytes) {
  struct Case {
    const char* what;
    std::string text;
    const char* quoted;  // as json_string writes it
  };
  // Control characters are expected as four-digit escapes even where JSON has a short form, as it
  // has for tab and newline. UTF-8 bytes pass through unescaped.
  const Case cases[] = {
      {"plain", "/tmp/demo/call.png", R"("/tmp/demo/call.png")"},
      {"a quote", "/tmp/my \"demo\"/call.png", R"("/tmp/my \"demo\"/call.png")"},
      {"a backslash", "/tmp/a\\b/call.png", R"("/tmp/a\\b/call.png")"},
      {"control characters", std::string("/tmp/a\tb\nc\x01/call.png"), R"("/tmp/a\u0009b\u000ac\u0001/call.png")"},
      {"UTF-8", "/tmp/d\xc3\xa9mo", "\"/tmp/d\xc3\xa9mo\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json_string(c.text), c.quoted);
    // The whole report, read back by a JSON reader: the same picture path, the fields after it intact.
    CallReport r;
    r.codec = "pcmu";
    r.key_sent = '5';
    r.keys_detected = "5";
    r.picture = c.text;
    const std::string json = report_json(r);
    const auto parsed = test::parse_trace_line(json);
    ASSERT_TRUE(parsed) << json;
    EXPECT_EQ(parsed->str("picture"), c.text);
    EXPECT_EQ(parsed->str("codec"), "pcmu");
    EXPECT_EQ(parsed->str("keys_detected"), "5");
  }
}

}  // namespace
}  // namespace voiced::client
