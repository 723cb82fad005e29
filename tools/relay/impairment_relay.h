#pragma once
// A user-space UDP forwarder that stands between two RTP endpoints on 127.0.0.1 and does to their
// datagrams what a poor network does: a base delay plus the absolute value of a normal variate
// (which reorders), random loss, loss in bursts and duplication, all from a seeded generator so
// a run can be repeated. Each endpoint is an RTP port p with RTCP on p + 1; the relay binds a
// port pair facing each of them, so an endpoint aims at "its" relay pair instead of the other
// endpoint. RTCP is forwarded at once, unimpaired.
//
// Datagrams wait in a heap ordered by the instant they are due and leave from one thread that
// sleeps on CLOCK_MONOTONIC until the earliest is due (with a fine timer slack): at 100 packets
// a second the send error stays far below a millisecond. What it did is counted per direction,
// and every RTP datagram's fate is kept so that a benchmark can tell which frames arrived in time.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace voiced::relay {

struct Impairment {
  double base_delay_ms = 0;
  double jitter_ms = 0;    // sigma of the normal variate whose absolute value is added
  double loss = 0;         // probability that a datagram is lost on its own
  double burst_start = 0;  // probability that a burst of losses begins at a datagram
  int burst_min = 3;       // datagrams lost in a burst, drawn evenly from [min, max]
  int burst_max = 6;
  double duplicate = 0;  // probability that a datagram is sent twice (the copy has its own delay)
  uint64_t seed = 1;
};

struct DirectionCounters {
  uint64_t received = 0;        // RTP datagrams that came in
  uint64_t sent = 0;            // datagrams that left (copies included)
  uint64_t lost_random = 0;
  uint64_t lost_in_bursts = 0;
  uint64_t bursts = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;       // originals that left after one that came in later
  uint64_t rtcp_forwarded = 0;
  // Send instant less due instant, over every datagram sent.
  int64_t late_max_ns = 0;
  int64_t late_sum_ns = 0;
  uint64_t late_over_1ms = 0;
  int64_t early_max_ns = 0;  // a datagram sent before it was due (never expected)
};

// What became of one RTP datagram (the original, not a copy).
struct PacketFate {
  uint16_t seq = 0;
  uint32_t ts = 0;
  int64_t arrival_ns = 0;  // CLOCK_MONOTONIC
  int64_t sent_ns = -1;    // -1: lost
};

enum class Direction { a_to_b = 0, b_to_a = 1 };

struct RelayConfig {
  uint16_t endpoint_a_port = 0;  // RTP port of endpoint A on 127.0.0.1
  uint16_t endpoint_b_port = 0;
  uint16_t facing_a_port = 0;  // relay pair A sends to; 0 picks a free pair
  uint16_t facing_b_port = 0;
  Impairment a_to_b;
  Impairment b_to_a;
};

class ImpairmentRelay {
 public:
  explicit ImpairmentRelay(const RelayConfig& config);
  ~ImpairmentRelay();
  ImpairmentRelay(const ImpairmentRelay&) = delete;
  ImpairmentRelay& operator=(const ImpairmentRelay&) = delete;

  // False (with error()) when a port could not be bound.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  uint16_t facing_a_port() const { return facing_port_[0]; }
  uint16_t facing_b_port() const { return facing_port_[1]; }

  // Forwards on a thread of its own until stop(), or in the calling thread until stop() (safe
  // from a signal handler) is called.
  void start();
  void run();
  void stop();

  DirectionCounters counters(Direction d) const;
  std::vector<PacketFate> fates(Direction d) const;

 private:
  struct Pending;
  struct Leg;
  void receive_from(int leg);
  void admit(int leg, const uint8_t* bytes, size_t size, int64_t now_ns);
  void send_due(int64_t now_ns);

  RelayConfig config_;
  std::string error_;
  uint16_t facing_port_[2] = {0, 0};
  UniqueFd rtp_[2];   // [0] faces A, [1] faces B
  UniqueFd rtcp_[2];
  UniqueFd wake_;     // eventfd: stop()
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  mutable std::mutex mutex_;  // counters and fates, read by other threads
  std::vector<Leg> legs_;     // by direction
  std::vector<Pending> heap_;
  uint64_t next_index_ = 0;
};

// "3-6" or "4" into min and max; false when malformed.
bool parse_range(const std::string& text, int& lo, int& hi);

}  // namespace voiced::relay
