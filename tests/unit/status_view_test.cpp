// voicectl watch: what one look prints for each state of the daemon and its status file, and the
// refusal of bad options.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/cli.h"
#include "client/status_view.h"

namespace voiced::client {
namespace {

// Gives watch_lines a daemon state, the text of a status file and a fixed clock, and compares the
// lines it returns; a second test runs voicectl itself with options it must refuse. The texts are
// put together from header and kCallLine in the daemon's file format. kNow serves both as the base
// of their epoch fields and as the current time, so the age of each text is exact: kNow - 5 is
// five seconds old.
constexpr std::time_t kNow = 1'800'000'000;

// Builds the first line of a status file. It ends the line itself, so channel lines can be
// appended directly; rest is what follows the pid, without a leading space.
std::string header(std::time_t epoch, const std::string& rest) {
  return "voiced-status time=x epoch=" + std::to_string(epoch) + " pid=9 " + rest + "\n";
}

const std::string kCallLine =
    "channel=1 dsp=0 codec=18 in=7 out=1 rtp=sendrecv local_port=5004 remote=127.0.0.1:5006 packets_in=120 "
    "packets_out=123 srtp=off conference=0 playing=off recording=on\n";

// One look and what it must print. An empty file value means that no status file exists, which is
// not the same as a file whose text makes no sense. lines holds one entry for each printed line,
// and each is compared as a prefix.
struct LookCase {
  const char* what;
  DaemonPresence daemon;
  std::optional<std::string> file;
  std::vector<std::string> lines;  // without the leading time
};

TEST(StatusView, EachLookSaysWhatTheDaemonIsDoing) {
  // Ten minutes old and still not stale: an idle daemon leaves its file alone, so age means
  // something only while the file shows a channel.
  const std::string idle = header(kNow - 600, "channels=0 paging=off paging_group=224.0.0.50:50000");
  const std::string call = header(kNow - 1, "channels=1 paging=off paging_group=224.0.0.50:50000") + kCallLine;
  // The second channel has no RTP session, so its printed line leaves out the addresses.
  const std::string two = header(kNow, "channels=2 paging=off paging_group=224.0.0.50:50000") + kCallLine +
                          "channel=2 dsp=-1 codec=0 in=0 out=0 rtp=none local_port=0 remote=- packets_in=0 "
                          "packets_out=0 srtp=on conference=1 playing=on recording=off\n";
  const std::string paging =
      header(kNow, "channels=0 paging=on paging_group=224.0.0.50:50000 paging_from=10.0.0.9 paging_channel=2 "
                   "paging_packets=55");
  const std::string idle_stalled =
      header(kNow - 600, "channels=0 paging=off paging_group=224.0.0.50:50000 longest_pass_ms=87 passes_over_30ms=3");
  const std::string stalled =
      header(kNow, "channels=1 paging=off paging_group=224.0.0.50:50000 longest_pass_ms=87 passes_over_30ms=3") +
      kCallLine;
  // Five seconds old with a channel open, while a busy daemon rewrites the file every second; one
  // second old, as in call, still counts as fresh.
  const std::string stale = header(kNow - 5, "channels=1 paging=off paging_group=224.0.0.50:50000") + kCallLine;
  // Codec 18 is shown as g729, and the directions in=7 and out=1 as handset-in and handset.
  const std::string call_text =
      "ch 1 dsp 0 g729 handset-in>handset rtp sendrecv 5004->127.0.0.1:5006 in 120 out 123 srtp off recording, "
      "paging off";
  // The second case has a readable file with a call in it, yet prints only that the daemon is not
  // running: the state of the process outranks the file.
  const LookCase cases[] = {
      {"no daemon", DaemonPresence::not_running, std::nullopt, {"daemon not running"}},
      {"no daemon, a file left behind", DaemonPresence::not_running, call, {"daemon not running"}},
      {"a daemon that never had a channel", DaemonPresence::running, std::nullopt, {"idle (no channel), paging off"}},
      {"idle since its last call", DaemonPresence::running, idle, {"idle (no channel), paging off, since "}},
      {"in a call", DaemonPresence::running, call, {call_text}},
      {"two channels", DaemonPresence::running, two,
       {call_text, "ch 2 dsp -1 pcmu none>none rtp none in 0 out 0 srtp on conference 1 playing, paging off"}},
      {"paging without a channel", DaemonPresence::running, paging,
       {"no channel, paging on from 10.0.0.9 on 224.0.0.50:50000 to channel 2, 55 packets"}},
      {"a daemon whose loop has stalled", DaemonPresence::running, stalled,
       {call_text + ", longest pass 87 ms, 3 over 30 ms"}},
      {"idle, its loop having stalled", DaemonPresence::running, idle_stalled, {"idle (no channel), paging off, since "}},
      {"a busy file not rewritten", DaemonPresence::running, stale, {call_text + " [stale: written "}},
      {"not a status file", DaemonPresence::running, std::string("garbage\n"), {"idle (no channel), paging off"}},
      {"cannot probe, no file", DaemonPresence::unknown, std::nullopt, {"no status yet (is the daemon running?)"}},
  };
  for (const LookCase& c : cases) {
    const std::vector<std::string> lines = watch_lines(c.daemon, c.file, kNow);
    // Has to stop the test when it fails, since the loop below indexes c.lines by the number of
    // lines returned.
    ASSERT_EQ(lines.size(), c.lines.size()) << c.what;
    for (size_t i = 0; i < lines.size(); ++i) {
      // "HH:MM:SS " first, then the text (a prefix of it where it goes on with a time).
      ASSERT_GE(lines[i].size(), 9u) << c.what;
      EXPECT_EQ(lines[i][2], ':') << c.what;
      // Skips the 8 characters of the time and the space after it. The size check above matters
      // here, because substr throws when its start lies beyond the end.
      EXPECT_EQ(lines[i].substr(9, c.lines[i].size()), c.lines[i]) << c.what << ": " << lines[i];
    }
  }
  // After the time an idle line shows, the loop's stalls close it.
  const std::vector<std::string> idle_lines = watch_lines(DaemonPresence::running, idle_stalled, kNow);
  ASSERT_EQ(idle_lines.size(), 1u);
  // The table compares that line only as far as "since ", so its end needs a check of its own.
  EXPECT_TRUE(idle_lines[0].ends_with(", longest pass 87 ms, 3 over 30 ms")) << idle_lines[0];
}

TEST(StatusView, BadOptionsAreRefusedWithStatusTwo) {
  // Covers a zero, a negative and a non-numeric count, an interval too short and one too long, a
  // missing value, an unknown option, and the form with an equals sign.
  const std::vector<std::vector<std::string>> cases = {
      {"watch", "--count", "0"},           {"watch", "--count", "x"},       {"watch", "--interval-ms", "50"},
      {"watch", "--interval-ms", "70000"}, {"watch", "--count"},            {"watch", "--colour", "1"},
      {"watch", "--count=-3"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv_text = {"voicectl", "--root", "/nonexistent"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in argv_text, so they are taken only once that vector is
    // complete; a later insert could move the strings and leave them dangling.
    for (std::string& a : argv_text) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_voicectl(static_cast<int>(argv.size()), argv.data()), 2) << args.back();
    // Fetching the text also ends the capture, which must happen before the next case starts
    // another. The watch: prefix shows that the refusal came from this command.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("watch:"), std::string::npos) << args.back();
  }
}

}  // namespace
}  // namespace voiced::client
