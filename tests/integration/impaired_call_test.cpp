// A call between two real daemons through the impairment relay: 40 ms plus the absolute value of
// a normal variate of sigma 20 ms (so packets overtake each other) and 3 % loss each way, with
// reordered packets played in order. Each microphone must still be heard on the other handset,
// most of the time as clearly as on a clean line.
// The full table of network conditions, with the setting on and off, is bench/call_quality.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>

#include "call_phone.h"
#include "relay/impairment_relay.h"

namespace voiced::test {
namespace {

TEST(ImpairedCall, ReorderedPacketsPlayedInOrderKeepTheSpeechIntelligible) {
  Phone a(111), b(222);
  ASSERT_TRUE(a.start(true));
  ASSERT_TRUE(b.start(true));
  const auto [pa, pb] = two_port_pairs();
  relay::Impairment net;
  net.base_delay_ms = 40;
  net.jitter_ms = 20;
  net.loss = 0.03;
  net.seed = 14;
  relay::RelayConfig cfg;
  cfg.endpoint_a_port = pa;
  cfg.endpoint_b_port = pb;
  cfg.a_to_b = net;
  cfg.b_to_a = net;
  cfg.b_to_a.seed = 41;
  relay::ImpairmentRelay r(cfg);
  ASSERT_TRUE(r.ok()) << r.error();
  r.start();

  ASSERT_TRUE(a.routed_call(kPcmu));
  ASSERT_TRUE(b.routed_call(kPcmu));
  const int64_t call_start = monotonic_ns();
  ASSERT_TRUE(a.start_rtp(pa, r.facing_a_port(), kPcmu));
  ASSERT_TRUE(b.start_rtp(pb, r.facing_b_port(), kPcmu));
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(a.stop());
  ASSERT_TRUE(b.stop());
  r.stop();

  struct Direction {
    const char* what;
    Phone& talker;
    Phone& listener;
    relay::Direction way;
  };
  for (Direction d : {Direction{"a to b", a, b, relay::Direction::a_to_b},
                      Direction{"b to a", b, a, relay::Direction::b_to_a}}) {
    SCOPED_TRACE(d.what);
    const relay::DirectionCounters c = r.counters(d.way);
    EXPECT_GT(c.reordered, 10u) << "the network did reorder";
    EXPECT_GT(c.lost_random, 0u);
    const auto heard = d.listener.out_handset();
    ASSERT_TRUE(heard);
    // Window by window, since the playout delay moves when the far end's packets come late.
    const std::vector<Heard> windows =
        compare_windows(d.talker.mic(), d.talker.trace().start_ns(), *heard, d.listener.trace().start_ns(), call_start);
    ASSERT_GE(windows.size(), 3u);
    std::vector<double> corr;
    std::string seen;
    for (const Heard& h : windows) {
      corr.push_back(h.correlation);
      seen += " " + std::to_string(h.correlation).substr(0, 5) + "@" + std::to_string(static_cast<int>(h.delay_ms));
      EXPECT_GT(h.delay_ms, 40) << "heard sooner than the network carries it";
      EXPECT_LT(h.delay_ms, 300);
    }
    std::sort(corr.begin(), corr.end());
    const std::string log = d.listener.daemon().output();
    std::cout << "[ impaired ] " << d.what << ": correlation@delay of each window" << seen << "; relay: " << c.received
              << " in, " << c.lost_random << " lost, " << c.reordered << " reordered\n";
    EXPECT_GE(corr[corr.size() / 2], 0.9) << "most of the speech comes through intact";
    // The in-order receive saw the overtaken packets: each late one is reported with the running
    // counts of this session.
    EXPECT_NE(log.find("late frames dropped:"), std::string::npos);
    EXPECT_NE(log.find("placed in order"), std::string::npos);
  }
}

}  // namespace
}  // namespace voiced::test
