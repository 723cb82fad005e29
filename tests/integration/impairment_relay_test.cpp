// The impairment relay between two real UDP endpoints on 127.0.0.1: that it holds each datagram
// for the delay it drew (never less, hardly more), that its losses, bursts, copies and
// reorderings are the ones the receiver sees and the ones it counts, that a seed repeats a run,
// and that RTCP goes through.
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "relay/impairment_relay.h"
#include "udp_peer.h"

namespace voiced::test {
namespace {

using relay::Direction;
using relay::ImpairmentRelay;
using relay::Impairment;

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until(int64_t ns) {
  const timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

struct Arrival {
  uint16_t seq;
  int64_t sent_ns;      // by the test's sender
  int64_t received_ns;  // by the test's receiver
};

// Sends `count` RTP packets from A through the relay at `per_second`, each carrying its send
// instant, and collects what reaches B until the relay has been quiet for a while.
std::vector<Arrival> run_stream(ImpairmentRelay& r, const UdpPeer& a, const UdpPeer& b, int count, int per_second) {
  std::vector<Arrival> got;
  std::atomic<bool> sending{true};
  std::thread receiver([&] {
    for (;;) {
      const auto d = b.receive(sending ? 500 : 1500);
      const int64_t at = now_ns();
      if (!d) {
        if (!sending) return;
        continue;
      }
      Arrival x{};
      x.seq = static_cast<uint16_t>((*d)[2] << 8 | (*d)[3]);
      std::memcpy(&x.sent_ns, d->data() + kRtpHeaderBytes, sizeof x.sent_ns);
      x.received_ns = at;
      got.push_back(x);
    }
  });
  const int64_t start = now_ns();
  const int64_t period = 1'000'000'000 / per_second;
  for (int k = 0; k < count; ++k) {
    sleep_until(start + k * period);
    std::vector<uint8_t> payload(160, 0x55);
    const int64_t t = now_ns();
    std::memcpy(payload.data(), &t, sizeof t);
    a.send_rtp(r.facing_a_port(), {false, 0, static_cast<uint16_t>(65500 + k), 160u * static_cast<uint32_t>(k), 7},
               payload);
  }
  sending = false;
  receiver.join();
  return got;
}

relay::RelayConfig config_between(const UdpPeer& a, const UdpPeer& b, const Impairment& imp) {
  relay::RelayConfig c;
  c.endpoint_a_port = a.rtp_port();
  c.endpoint_b_port = b.rtp_port();
  c.a_to_b = imp;
  c.b_to_a = imp;
  return c;
}

TEST(ImpairmentRelay, HoldsEachDatagramForItsDelayNeverLessAndWellWithinAMillisecondMore) {
  UdpPeer a, b;
  Impairment imp;
  imp.base_delay_ms = 30;
  ImpairmentRelay r(config_between(a, b, imp));
  ASSERT_TRUE(r.ok()) << r.error();
  r.start();
  const auto got = run_stream(r, a, b, 200, 100);
  r.stop();
  ASSERT_EQ(got.size(), 200u);
  std::vector<int64_t> excess;
  for (const Arrival& x : got) excess.push_back(x.received_ns - x.sent_ns - 30'000'000);
  std::sort(excess.begin(), excess.end());
  const auto c = r.counters(Direction::a_to_b);
  std::cout << "[ relay    ] 30 ms at 100/s: end-to-end excess min " << excess.front() / 1000 << " us, median "
            << excess[excess.size() / 2] / 1000 << " us, max " << excess.back() / 1000 << " us; relay's own send error mean "
            << c.late_sum_ns / 1000 / static_cast<int64_t>(c.sent) << " us, max " << c.late_max_ns / 1000
            << " us, over 1 ms " << c.late_over_1ms << "\n";
  EXPECT_GE(excess.front(), 0) << "a datagram left before its delay was over";
  EXPECT_EQ(c.early_max_ns, 0);
  // The relay's own error is what it must keep under a millisecond; end to end adds the test's
  // receiving thread, which an ordinary priority leaves waiting for a core when the machine is
  // busy (3.5 ms median beside two other call tests on two cores).
  EXPECT_LT(c.late_sum_ns / static_cast<int64_t>(c.sent), 1'000'000) << "the relay's mean send error";
  EXPECT_LT(excess[excess.size() / 2], 5'000'000) << "median error end to end";
  EXPECT_LE(c.late_over_1ms, c.sent / 20) << "a few late wake-ups on a busy machine, not a habit";
  EXPECT_EQ(c.received, 200u);
  EXPECT_EQ(c.sent, 200u);
  EXPECT_EQ(c.reordered, 0u) << "a constant delay keeps the order";
}

TEST(ImpairmentRelay, WhatItCountsIsWhatTheReceiverSees) {
  UdpPeer a, b;
  Impairment imp;
  imp.base_delay_ms = 5;
  imp.jitter_ms = 15;
  imp.loss = 0.05;
  imp.burst_start = 0.03;
  imp.burst_min = 3;
  imp.burst_max = 6;
  imp.seed = 42;
  ImpairmentRelay r(config_between(a, b, imp));
  ASSERT_TRUE(r.ok()) << r.error();
  r.start();
  const auto got = run_stream(r, a, b, 400, 200);
  r.stop();
  const auto c = r.counters(Direction::a_to_b);
  const auto fates = r.fates(Direction::a_to_b);
  ASSERT_EQ(c.received, 400u);
  ASSERT_EQ(fates.size(), 400u);
  EXPECT_EQ(got.size(), c.sent);
  EXPECT_EQ(c.sent + c.lost_random + c.lost_in_bursts, c.received);
  EXPECT_GT(c.lost_random, 5u);
  EXPECT_GT(c.bursts, 3u);

  // The fates say which were lost; the receiver saw exactly the others, each once.
  std::set<uint16_t> delivered, seen;
  for (const auto& f : fates)
    if (f.sent_ns >= 0) delivered.insert(f.seq);
  for (const Arrival& x : got) EXPECT_TRUE(seen.insert(x.seq).second) << "seq " << x.seq << " twice";
  EXPECT_EQ(seen, delivered);

  // Losses in runs: every burst is 3 to 6 in a row (a random loss may lengthen one).
  uint64_t in_runs_of_3_or_more = 0;
  size_t run = 0;
  for (size_t i = 0; i <= fates.size(); ++i) {
    if (i < fates.size() && fates[i].sent_ns < 0) {
      ++run;
      continue;
    }
    if (run >= 3) in_runs_of_3_or_more += run;
    run = 0;
  }
  EXPECT_GE(in_runs_of_3_or_more + 2, c.lost_in_bursts);
  EXPECT_LE(c.lost_in_bursts, 6 * c.bursts);
  EXPECT_GE(c.lost_in_bursts + 2, 3 * c.bursts) << "only the last burst may be cut short";

  // Reordering: what the relay counts is what the receiver sees (a datagram after a later one).
  uint64_t inversions = 0;
  int32_t newest = -1;
  for (const Arrival& x : got) {
    const int32_t order = static_cast<uint16_t>(x.seq - 65500);
    if (order < newest) ++inversions;
    newest = std::max(newest, order);
  }
  std::cout << "[ relay    ] 5 ms + sigma 15 ms at 200/s: " << c.reordered << " reordered, " << c.lost_random
            << " lost at random, " << c.lost_in_bursts << " in " << c.bursts << " bursts\n";
  EXPECT_GT(c.reordered, 20u) << "sigma 15 ms at 5 ms spacing reorders often";
  EXPECT_EQ(inversions, c.reordered);
  // Each datagram was held for at least the base delay.
  for (const Arrival& x : got) EXPECT_GE(x.received_ns - x.sent_ns, 5'000'000) << "seq " << x.seq;
}

TEST(ImpairmentRelay, CopiesArriveTwiceAndTheSameSeedLosesTheSameDatagrams) {
  UdpPeer a, b;
  Impairment imp;
  imp.base_delay_ms = 2;
  imp.jitter_ms = 3;
  imp.loss = 0.1;
  imp.duplicate = 0.1;
  imp.seed = 7;
  std::vector<std::set<uint16_t>> lost_runs;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ImpairmentRelay r(config_between(a, b, imp));
    ASSERT_TRUE(r.ok()) << r.error();
    r.start();
    const auto got = run_stream(r, a, b, 200, 400);
    r.stop();
    const auto c = r.counters(Direction::a_to_b);
    std::map<uint16_t, int> times;
    for (const Arrival& x : got) ++times[x.seq];
    uint64_t twice = 0;
    for (const auto& [seq, n] : times) twice += n == 2;
    EXPECT_GT(c.duplicated, 5u);
    EXPECT_EQ(twice, c.duplicated);
    EXPECT_EQ(got.size(), c.sent);
    EXPECT_EQ(c.sent, c.received - c.lost_random + c.duplicated);
    std::set<uint16_t> lost;
    for (const auto& f : r.fates(Direction::a_to_b))
      if (f.sent_ns < 0) lost.insert(f.seq);
    lost_runs.push_back(lost);
  }
  EXPECT_EQ(lost_runs[0], lost_runs[1]);
}

TEST(ImpairmentRelay, ForwardsBothWaysAndRtcpOnThePortAbove) {
  UdpPeer a, b;
  ImpairmentRelay r(config_between(a, b, Impairment{}));
  ASSERT_TRUE(r.ok()) << r.error();
  r.start();
  b.send_rtp(r.facing_b_port(), {false, 0, 9, 1440, 3}, std::vector<uint8_t>(20, 1));
  const auto to_a = a.receive();
  ASSERT_TRUE(to_a);
  EXPECT_EQ((*to_a)[3], 9);
  // RTCP from A's RTCP port to the relay's: it reaches B's RTCP port.
  const std::vector<uint8_t> report = {0x80, 200, 0, 6, 1, 2, 3, 4};
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(r.facing_a_port() + 1));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(s.get(), report.data(), report.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(report.size()));
  const auto rtcp = b.receive_rtcp();
  ASSERT_TRUE(rtcp);
  EXPECT_EQ(*rtcp, report);
  r.stop();
  EXPECT_EQ(r.counters(Direction::b_to_a).sent, 1u);
  EXPECT_EQ(r.counters(Direction::a_to_b).rtcp_forwarded, 1u);
}

}  // namespace
}  // namespace voiced::test
