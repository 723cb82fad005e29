// Voice quality of a PCMU call between two simulated phones (real daemons, simulated DSPs) on a
// clean loopback and through the impairment relay, with RTP_REORDER off and on. Run by
// bench/call_quality.sh; prints one markdown table row per network, setting and direction:
//
//   similarity     mean correlation of what was said with what was heard, over 2-s windows one
//                  second apart from the 3rd second of the call to its end, each at its own delay
//   mouth-to-ear   median of those windows' delays
//   sent           frames the talker's DSP gave the daemon
//   played         frames written to the listener's DSP and played in their turn
//   concealed      frames the listener's DSP concealed (losses signalled, buffer run dry)
//   late           frames that reached the listener but were not played (overtaken and dropped
//                  by the daemon, or written to the DSP after their turn)
//   lost           frames the relay dropped
//   in time        share of the frames sent that the relay delivered within the measured
//                  mouth-to-ear delay: what a buffer with that delay could play at best (the
//                  phones' own part of the delay is not taken off, so it flatters a little)
//
// Environment: CALL_SECONDS (default 20), VERBOSE=1 for every window, NETWORKS=02 for some rows
// of the table only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "call_phone.h"
#include "relay/impairment_relay.h"

namespace voiced::test {
namespace {

struct Network {
  const char* name;
  bool relayed;
  relay::Impairment imp;
};

relay::Impairment impairment(double delay_ms, double sigma_ms, double loss, double burst_start) {
  relay::Impairment i;
  i.base_delay_ms = delay_ms;
  i.jitter_ms = sigma_ms;
  i.loss = loss;
  i.burst_start = burst_start;
  i.burst_min = 3;
  i.burst_max = 6;
  return i;
}

// 2 % of packets lost in bursts of 3 to 6 (4.5 on average): a burst starts at 0.45 % of the
// packets that are not already in one.
const Network kNetworks[] = {
    {"clean", false, {}},
    {"40 ms + sigma 20 ms, 3 % loss", true, impairment(40, 20, 0.03, 0)},
    {"60 ms + sigma 60 ms, 8 % loss", true, impairment(60, 60, 0.08, 0)},
    {"40 ms, 2 % loss in bursts of 3-6", true, impairment(40, 0, 0, 0.02 / (4.5 - 3.5 * 0.02))},
};

struct Result {
  double similarity = 0;
  double delay_ms = 0;
  int64_t sent = 0, played = 0, concealed = 0, late = 0, lost = 0;
  int64_t daemon_late = 0, daemon_placed = 0;
  std::vector<relay::PacketFate> fates;  // empty on a clean call
  double in_time = 1;
};

struct Totals {
  int64_t to_net_frames = 0, from_net_frames = 0, late_packets = 0, discarded_packets = 0, concealed = 0;
};

Totals totals(Phone& p) {
  Totals t;
  for (const TraceEntry& e : p.trace().find([](const TraceEntry& x) { return x.str("event") == "packets"; })) {
    if (e.ch() != 0) continue;
    // PCMU: a 12-byte header and 80-byte frames in every packet.
    t.to_net_frames += (e.num("bytes_to_net").value_or(0) - 12 * e.num("to_net").value_or(0)) / 80;
    t.from_net_frames += (e.num("bytes_from_net").value_or(0) - 12 * e.num("from_net").value_or(0)) / 80;
    t.late_packets += e.num("late").value_or(0);
    t.discarded_packets += e.num("discarded").value_or(0);
    t.concealed += e.num("concealed").value_or(0);
  }
  return t;
}

// The listener's own count of frames it dropped as late, and of frames it put in their place,
// from its last "late frames dropped" line.
std::pair<int64_t, int64_t> daemon_counts(Phone& p) {
  const std::string out = p.daemon().output();
  const size_t at = out.rfind("late frames dropped:");
  if (at == std::string::npos) return {0, 0};
  unsigned n = 0, ts = 0, late = 0, placed = 0;
  if (std::sscanf(out.c_str() + at, "late frames dropped: %u (ts %u); this session: %u late, %u placed", &n, &ts, &late,
                  &placed) != 4)
    return {0, 0};
  return {late, placed};
}

Result measure(Phone& talker, Phone& listener, int64_t call_start_ns, bool verbose) {
  Result r;
  const auto heard = listener.out_handset();
  if (!heard) return r;
  std::vector<double> corr, delay;
  for (const Heard& h : compare_windows(talker.mic(), talker.trace().start_ns(), *heard, listener.trace().start_ns(),
                                        call_start_ns)) {
    if (verbose) std::printf("    window: correlation %.3f, delay %.1f ms\n", h.correlation, h.delay_ms);
    corr.push_back(h.correlation);
    delay.push_back(h.delay_ms);
  }
  if (corr.empty()) return r;
  for (double c : corr) r.similarity += c / static_cast<double>(corr.size());
  std::sort(delay.begin(), delay.end());
  r.delay_ms = delay[delay.size() / 2];
  const Totals said = totals(talker), got = totals(listener);
  r.sent = said.to_net_frames;
  r.played = got.from_net_frames - 2 * (got.late_packets + got.discarded_packets);
  r.concealed = got.concealed;
  std::tie(r.daemon_late, r.daemon_placed) = daemon_counts(listener);
  return r;
}

std::pair<Result, Result> run_call(const Network& net, bool reorder, int seconds, bool verbose) {
  Phone a(101), b(202);
  if (!a.start(reorder) || !b.start(reorder)) {
    ADD_FAILURE() << "the phones did not start";
    return {};
  }
  const auto [pa, pb] = two_port_pairs();
  std::optional<relay::ImpairmentRelay> r;
  uint16_t to_b = pb, to_a = pa;
  if (net.relayed) {
    relay::RelayConfig cfg;
    cfg.endpoint_a_port = pa;
    cfg.endpoint_b_port = pb;
    cfg.a_to_b = net.imp;
    cfg.a_to_b.seed = 14;
    cfg.b_to_a = net.imp;
    cfg.b_to_a.seed = 41;
    r.emplace(cfg);
    if (!r->ok()) {
      ADD_FAILURE() << r->error();
      return {};
    }
    r->start();
    to_b = r->facing_a_port();
    to_a = r->facing_b_port();
  }
  EXPECT_TRUE(a.routed_call(kPcmu));
  EXPECT_TRUE(b.routed_call(kPcmu));
  const int64_t start = monotonic_ns();
  EXPECT_TRUE(a.start_rtp(pa, to_b, kPcmu));
  EXPECT_TRUE(b.start_rtp(pb, to_a, kPcmu));
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  EXPECT_TRUE(a.stop());
  EXPECT_TRUE(b.stop());
  if (r) r->stop();

  if (verbose) std::printf("  %s, in order %s, a to b\n", net.name, reorder ? "on" : "off");
  Result ab = measure(a, b, start, verbose);
  if (verbose) std::printf("  %s, in order %s, b to a\n", net.name, reorder ? "on" : "off");
  Result ba = measure(b, a, start, verbose);
  if (r) {
    for (auto [res, way] : {std::pair{&ab, relay::Direction::a_to_b}, std::pair{&ba, relay::Direction::b_to_a}}) {
      const relay::DirectionCounters c = r->counters(way);
      res->lost = 2 * static_cast<int64_t>(c.lost_random + c.lost_in_bursts);
      res->fates = r->fates(way);
      std::printf("  relay %s %s: %llu in, %llu reordered, send error mean %.0f us max %.0f us\n",
                  way == relay::Direction::a_to_b ? "a->b" : "b->a", net.name,
                  static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.reordered),
                  c.sent ? static_cast<double>(c.late_sum_ns) / 1e3 / static_cast<double>(c.sent) : 0.0,
                  static_cast<double>(c.late_max_ns) / 1e3);
    }
  }
  for (Result* res : {&ab, &ba}) res->late = std::max<int64_t>(0, res->sent - res->lost - res->played);
  return {ab, ba};
}

double in_time_share(const std::vector<relay::PacketFate>& fates, double budget_ms) {
  if (fates.empty()) return 1;
  int64_t in_time = 0;
  for (const auto& f : fates)
    if (f.sent_ns >= 0 && static_cast<double>(f.sent_ns - f.arrival_ns) / 1e6 <= budget_ms) ++in_time;
  return static_cast<double>(in_time) / static_cast<double>(fates.size());
}

TEST(CallQuality, Table) {
  const char* env = std::getenv("CALL_SECONDS");
  const int seconds = env ? std::max(8, std::atoi(env)) : 20;
  const bool verbose = std::getenv("VERBOSE") != nullptr;
  const std::string only = std::getenv("NETWORKS") ? std::getenv("NETWORKS") : "";
  std::vector<std::string> rows;
  for (const Network& net : kNetworks) {
    const auto index = static_cast<char>('0' + (&net - kNetworks));
    if (!only.empty() && only.find(index) == std::string::npos) continue;
    for (bool reorder : {false, true}) {
      auto [ab, ba] = run_call(net, reorder, seconds, verbose);
      int dir = 0;
      for (Result* res : {&ab, &ba}) {
        res->in_time = in_time_share(res->fates, res->delay_ms);
        const double sent = static_cast<double>(std::max<int64_t>(1, res->sent));
        char row[512];
        std::snprintf(row, sizeof row,
                      "| %s | %s | %s | %.2f | %.0f | %lld | %.1f %% | %.1f %% | %.1f %% (%lld) | %lld | %.1f %% | %.1f %% |",
                      net.name, reorder ? "on" : "off", dir == 0 ? "a→b" : "b→a", res->similarity, res->delay_ms,
                      static_cast<long long>(res->sent), 100.0 * static_cast<double>(res->played) / sent,
                      100.0 * static_cast<double>(res->concealed) / sent, 100.0 * static_cast<double>(res->late) / sent,
                      static_cast<long long>(res->daemon_late), static_cast<long long>(res->daemon_placed),
                      100.0 * static_cast<double>(res->lost) / sent,
                      100.0 * res->in_time);
        rows.push_back(row);
        std::printf("%s\n", row);
        std::fflush(stdout);
        ++dir;
      }
    }
  }
  std::printf("\n| network | in order | direction | similarity | mouth-to-ear ms | frames sent | played | concealed | "
              "late (by the daemon) | placed in order | lost | arrived in time |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string& row : rows) std::printf("%s\n", row.c_str());
}

}  // namespace
}  // namespace voiced::test
