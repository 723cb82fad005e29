// voice_relay: the impairment relay as a program, for benchmarks and trying things by hand.
//
//   voice_relay --a PORT --b PORT [--listen-a PORT] [--listen-b PORT] [--delay MS] [--jitter MS]
//               [--loss P] [--burst P] [--burst-len MIN-MAX] [--dup P] [--seed N] [--fates FILE]
//
// Endpoint A (RTP port --a, RTCP + 1) sends to the relay's pair --listen-a, endpoint B to
// --listen-b; both directions get the same impairment, each from its own random stream. Runs until
// SIGINT or SIGTERM, then prints per direction what it did and, with --fates, writes one line per
// RTP datagram: direction, sequence number, timestamp, arrival and departure (CLOCK_MONOTONIC ns,
// departure -1 when lost).
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "relay/impairment_relay.h"

namespace {

voiced::relay::ImpairmentRelay* g_relay = nullptr;

void on_signal(int) {
  if (g_relay) g_relay->stop();
}

int usage(const char* why) {
  std::fprintf(stderr,
               "voice_relay: %s\nusage: voice_relay --a PORT --b PORT [--listen-a PORT] [--listen-b PORT] "
               "[--delay MS] [--jitter MS] [--loss P] [--burst P] [--burst-len MIN-MAX] [--dup P] [--seed N] "
               "[--fates FILE]\n",
               why);
  return 2;
}

bool to_double(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out >= 0;
}

bool to_port(const char* text, uint16_t& out) {
  unsigned v = 0;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || p != end || v > 65534) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

void print_counters(const char* what, const voiced::relay::DirectionCounters& c) {
  const double mean_us = c.sent ? static_cast<double>(c.late_sum_ns) / 1000.0 / static_cast<double>(c.sent) : 0;
  std::printf(
      "%s received %llu sent %llu lost_random %llu lost_in_bursts %llu bursts %llu duplicated %llu reordered %llu "
      "rtcp %llu late_mean_us %.1f late_max_us %.1f late_over_1ms %llu early_max_us %.1f\n",
      what, static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.sent),
      static_cast<unsigned long long>(c.lost_random), static_cast<unsigned long long>(c.lost_in_bursts),
      static_cast<unsigned long long>(c.bursts), static_cast<unsigned long long>(c.duplicated),
      static_cast<unsigned long long>(c.reordered), static_cast<unsigned long long>(c.rtcp_forwarded), mean_us,
      static_cast<double>(c.late_max_ns) / 1000.0, static_cast<unsigned long long>(c.late_over_1ms),
      static_cast<double>(c.early_max_ns) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace voiced::relay;
  RelayConfig config;
  Impairment imp;
  std::string fates_path;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + opt).c_str());
    const char* value = argv[++i];
    bool good = true;
    if (opt == "--a") good = to_port(value, config.endpoint_a_port);
    else if (opt == "--b") good = to_port(value, config.endpoint_b_port);
    else if (opt == "--listen-a") good = to_port(value, config.facing_a_port);
    else if (opt == "--listen-b") good = to_port(value, config.facing_b_port);
    else if (opt == "--delay") good = to_double(value, imp.base_delay_ms);
    else if (opt == "--jitter") good = to_double(value, imp.jitter_ms);
    else if (opt == "--loss") good = to_double(value, imp.loss) && imp.loss <= 1;
    else if (opt == "--burst") good = to_double(value, imp.burst_start) && imp.burst_start <= 1;
    else if (opt == "--burst-len") good = parse_range(value, imp.burst_min, imp.burst_max);
    else if (opt == "--dup") good = to_double(value, imp.duplicate) && imp.duplicate <= 1;
    else if (opt == "--seed") {
      double s = 0;
      good = to_double(value, s);
      imp.seed = static_cast<uint64_t>(s);
    } else if (opt == "--fates") fates_path = value;
    else return usage(("unknown option " + opt).c_str());
    if (!good) return usage(("bad value for " + opt + ": " + value).c_str());
  }
  if (config.endpoint_a_port == 0 || config.endpoint_b_port == 0) return usage("--a and --b are needed");
  config.a_to_b = imp;
  config.b_to_a = imp;

  ImpairmentRelay relay(config);
  if (!relay.ok()) {
    std::fprintf(stderr, "voice_relay: %s\n", relay.error().c_str());
    return 1;
  }
  g_relay = &relay;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::printf("relay listening: a %u b %u\n", relay.facing_a_port(), relay.facing_b_port());
  std::fflush(stdout);
  relay.run();
  g_relay = nullptr;

  print_counters("a->b", relay.counters(Direction::a_to_b));
  print_counters("b->a", relay.counters(Direction::b_to_a));
  if (!fates_path.empty()) {
    std::FILE* f = std::fopen(fates_path.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "voice_relay: cannot write %s\n", fates_path.c_str());
      return 1;
    }
    for (Direction d : {Direction::a_to_b, Direction::b_to_a}) {
      for (const PacketFate& p : relay.fates(d)) {
        std::fprintf(f, "%s %u %u %lld %lld\n", d == Direction::a_to_b ? "a->b" : "b->a", p.seq, p.ts,
                     static_cast<long long>(p.arrival_ns), static_cast<long long>(p.sent_ns));
      }
    }
    std::fclose(f);
  }
  return 0;
}
