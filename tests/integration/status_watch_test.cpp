// The status file of a real daemon in an RTP call with a real peer, and `voicectl watch` reading
// it: written while the call lasts with its codec, ports and rising packet counts, left alone
// once the daemon is idle again (which then sleeps as before), removed when the daemon ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "call_phone.h"
#include "client/payloads.h"
#include "client/status_view.h"
#include "daemon_process.h"
#include "rtp/rtp_packet.h"
#include "udp_peer.h"

namespace voiced::test {
namespace {

// Voluntary context switches of the daemon's main thread: each wake-up from a wait is one.
long wakeups_of(pid_t pid) {
  // The kernel makes this text afresh at each read, one "key: value" line per entry, so every call
  // sees the current count.
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // Matching at position 0 keeps "nonvoluntary_ctxt_switches:" out, which contains the same
    // words further in. The key with its colon is 24 characters long, and stol skips the white
    // space before the number.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// Blocks the caller for the whole span, so the test sends no RTP while it measures.
long wakeups_over(pid_t pid, std::chrono::milliseconds span) {
  const long before = wakeups_of(pid);
  std::this_thread::sleep_for(span);
  return wakeups_of(pid) - before;
}

// An absent file gives nullopt, so the call loop can poll before the daemon has first written one.
std::optional<client::StatusFile> status_of(const Phone& phone) {
  const std::string path = phone.root() / "tmp/voiced.status";
  if (!file_exists(path)) return std::nullopt;
  return client::parse_status(read_file(path));
}

// A missing key reads as an empty string: comparisons with it simply fail, but std::stol on it
// throws.
std::string field(const client::StatusFields& f, const std::string& key) {
  const auto it = f.find(key);
  return it == f.end() ? "" : it->second;
}

// getline drops the newline and adds no empty last entry: "a\nb\n" gives two lines, which the
// exact count of looks below relies on.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(StatusWatch, ACallIsWatchedAndAnIdleDaemonIsLeftAsleep) {
  Phone phone(101);
  ASSERT_TRUE(phone.start());
  const pid_t pid = phone.daemon().pid();
  const std::string watch_log = phone.root() / "watch.log";
  {
    const std::string before = run_for_output({VOICECTL_BINARY, "--root", phone.root().path(), "watch", "--count", "1"},
                                              watch_log);
    EXPECT_NE(before.find("idle (no channel), paging off"), std::string::npos) << before;
    EXPECT_FALSE(file_exists(phone.root() / "tmp/voiced.status")) << "nothing written before the first channel";
  }

  UdpPeer peer;
  const uint16_t local = free_port_pair();
  ASSERT_TRUE(phone.routed_call(kPcmu));
  ASSERT_TRUE(phone.start_rtp(local, peer.rtp_port(), kPcmu));
  const auto rtp_started = Clock::now();

  // The far end talks at 20 ms a packet; the status is read as it goes.
  std::map<std::string, std::string> first_in_call;
  std::vector<std::pair<long, long>> counts;  // packets in, out, per status file seen
  std::string last_epoch;
  std::array<uint8_t, 160> voice{};
  voice.fill(0xFF);
  // Bounded by time, not packets: at 20 ms or more a pass, i stays at about 200 or below.
  for (uint16_t i = 0; Clock::now() - rtp_started < 4000ms; ++i) {
    RtpHeaderFields h;
    h.payload_type = 0;
    h.seq = static_cast<uint16_t>(1000 + i);
    // 20 ms at 8000 Hz is 160 samples, one byte each in mu-law. Packet 3 thus has sequence number
    // 1003 and timestamp 480.
    h.ts = 160u * i;
    h.ssrc = 0xCAFE;
    peer.send_rtp(local, h, voice);
    peer.take_waiting();
    std::this_thread::sleep_for(20ms);
    const std::optional<client::StatusFile> s = status_of(phone);
    // Until the call shows with RTP both ways, the pass ends here, but packets keep going out on
    // the next ones.
    if (!s || s->channels.size() != 1 || field(s->channels[0], "rtp") != "sendrecv") continue;
    if (first_in_call.empty()) {
      EXPECT_LT(Clock::now() - rtp_started, 1500ms) << "the call shows within a second and a half";
      // Copied because s ends with this pass; the checks after the loop need the first look.
      for (const auto& [k, v] : s->channels[0]) first_in_call[k] = v;
    }
    // The file is read about every 20 ms but rewritten far less often. Taking one pair per new
    // epoch keeps repeated reads of the same file from breaking the strictly rising counts below.
    if (field(s->header, "epoch") != last_epoch) {
      last_epoch = field(s->header, "epoch");
      counts.emplace_back(std::stol(field(s->channels[0], "packets_in")),
                          std::stol(field(s->channels[0], "packets_out")));
    }
  }
  ASSERT_FALSE(first_in_call.empty()) << "no status of the call";
  EXPECT_EQ(first_in_call["channel"], "1");
  EXPECT_EQ(first_in_call["codec"], "0");
  EXPECT_EQ(first_in_call["dsp"], "0");
  EXPECT_EQ(first_in_call["in"], "7");
  EXPECT_EQ(first_in_call["out"], "1");
  EXPECT_EQ(first_in_call["local_port"], std::to_string(local));
  EXPECT_EQ(first_in_call["remote"], "127.0.0.1:" + std::to_string(peer.rtp_port()));
  EXPECT_EQ(first_in_call["srtp"], "off");
  // One rewrite a second over the 4 s loop gives about four looks; three to five allows for where
  // the loop starts and ends between rewrites.
  ASSERT_GE(counts.size(), 3u) << "rewritten about once a second";
  EXPECT_LE(counts.size(), 5u) << "not more often than once a second";
  for (size_t i = 1; i < counts.size(); ++i) {
    EXPECT_GT(counts[i].first, counts[i - 1].first) << "packets in rise, look " << i;
    EXPECT_GT(counts[i].second, counts[i - 1].second) << "packets out rise, look " << i;
  }
  // Must come before the channel is released below, as it is the busy figure that the idle one is
  // held against.
  const long busy_wakeups = wakeups_over(pid, 1000ms);

  {
    const std::string looks = run_for_output(
        {VOICECTL_BINARY, "--root", phone.root().path(), "watch", "--count", "2", "--interval-ms", "500"}, watch_log);
    const std::vector<std::string> lines = lines_of(looks);
    ASSERT_EQ(lines.size(), 2u) << looks;
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("ch 1 dsp 0 pcmu handset-in>handset rtp sendrecv " + std::to_string(local) + "->127.0.0.1:" +
                          std::to_string(peer.rtp_port())),
                std::string::npos)
          << line;
      EXPECT_NE(line.find("srtp off, paging off"), std::string::npos) << line;
      EXPECT_EQ(line.find("stale"), std::string::npos) << line;
    }
  }

  ASSERT_TRUE(phone.run(9, client::channel_payload(1)));
  // Gives the daemon time to write its idle status before the text is taken as the reference.
  std::this_thread::sleep_for(300ms);
  const std::string idle_text = read_file(phone.root() / "tmp/voiced.status");
  EXPECT_NE(idle_text.find("channels=0 paging=off"), std::string::npos) << idle_text;
  // 2.5 s is longer than two of the in-call rewrite periods, so a daemon still rewriting would
  // change the epoch in the text and fail the comparison.
  const long idle_wakeups = wakeups_over(pid, 2500ms);
  EXPECT_EQ(read_file(phone.root() / "tmp/voiced.status"), idle_text) << "not rewritten while idle";
  // Also guards the idle check: if the counter could not be read, both differences would be 0, and
  // 0 alone would pass as asleep.
  EXPECT_GT(busy_wakeups, 50) << "a daemon in a call wakes every pass (the measure works)";
  EXPECT_LE(idle_wakeups, 3) << "idle again, the daemon sleeps";
  {
    const std::string idle_look = run_for_output({VOICECTL_BINARY, "--root", phone.root().path(), "watch", "--count", "1"},
                                                 watch_log);
    EXPECT_NE(idle_look.find("idle (no channel), paging off, since "), std::string::npos) << idle_look;
  }

  ASSERT_TRUE(phone.stop());
  EXPECT_FALSE(file_exists(phone.root() / "tmp/voiced.status")) << "removed when the daemon ends";
  // Run as a Child because the exit status is checked here as well as the output.
  Child gone({VOICECTL_BINARY, "--root", phone.root().path(), "watch", "--count", "1"}, watch_log);
  EXPECT_EQ(gone.wait(10s), 1) << "exit status 1 when no daemon runs";
  EXPECT_NE(gone.output().find("daemon not running"), std::string::npos) << gone.output();
}

}  // namespace
}  // namespace voiced::test
