// The simulated DSP's playout buffer, scenario by scenario: packets pushed at given times, one
// frame pulled every 10 ms, and what each pull plays. Each scenario names the problem it guards.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/playout_buffer.h"

namespace voiced::test {
namespace {

using voiced::sim::PlayoutBuffer;
using voiced::sim::PlayoutCounts;

// The tag that payload() writes takes three bytes, so a frame can't be smaller than that; the rest
// of it stays zero.
constexpr size_t kFrameBytes = 10;
constexpr int64_t kMs = 1'000'000;

struct PushAt {
  int64_t t_ms;
  uint16_t seq;
  // Counted in units of kFrameBytes; 0 makes an empty payload, which the buffer is expected to
  // discard.
  int frames;
};

struct Scenario {
  const char* name;
  std::vector<PushAt> pushes;
  // One entry per pull at 0, 10, 20 … ms: "S" silence, "L" a frame to conceal, "seq.frame" audio.
  std::string expected;
  // A row names only the counters it expects to move. The test compares the others too, so an
  // omitted one must stay at its initial value.
  PlayoutCounts counts;
};

// Each frame carries its packet's sequence number and its index, so a pull shows what it got.
std::vector<uint8_t> payload(uint16_t seq, int frames) {
  std::vector<uint8_t> p(static_cast<size_t>(frames) * kFrameBytes, 0);
  for (int f = 0; f < frames; ++f) {
    // The number is split high byte first and run() joins it again: 5000 is stored as 19 and 136,
    // and 19 * 256 + 136 gives 5000.
    p[f * kFrameBytes] = static_cast<uint8_t>(seq >> 8);
    p[f * kFrameBytes + 1] = static_cast<uint8_t>(seq);
    p[f * kFrameBytes + 2] = static_cast<uint8_t>(f);
  }
  return p;
}

// Pushes must be listed in order of time, because the inner loop stops at the first one that is
// not yet due.
std::string run(const Scenario& s, PlayoutCounts& counts) {
  PlayoutBuffer buffer;
  buffer.configure(kFrameBytes, 10 * kMs);
  // The expected text sets the length of the run, one pull per item: nine items mean pulls from 0
  // to 80 ms. A push timed after the last pull is never made.
  const int pulls = static_cast<int>(std::count(s.expected.begin(), s.expected.end(), ' ')) + 1;
  std::ostringstream got;
  size_t next_push = 0;
  for (int i = 0; i < pulls; ++i) {
    const int64_t t = i * 10;
    // A packet written during the tick before is in the buffer when the tick at t is rendered.
    while (next_push < s.pushes.size() && s.pushes[next_push].t_ms <= t) {
      const PushAt& p = s.pushes[next_push++];
      // The packet keeps its own arrival time, not the pull's: one listed at 75 ms goes in just
      // before the pull at 80 ms but is stamped 75 ms.
      buffer.push(p.seq, payload(p.seq, p.frames), p.t_ms * kMs);
    }
    const PlayoutBuffer::Frame f = buffer.pull(t * kMs);
    if (i) got << ' ';
    switch (f.kind) {
      case PlayoutBuffer::Frame::Kind::silence: got << 'S'; break;
      case PlayoutBuffer::Frame::Kind::lost: got << 'L'; break;
      case PlayoutBuffer::Frame::Kind::audio:
        // int{} makes the frame index print as a number; a bare uint8_t would go out as a
        // character.
        got << (f.bytes[0] << 8 | f.bytes[1]) << '.' << int{f.bytes[2]};
        break;
    }
  }
  counts = buffer.take_counts();
  return got.str();
}

// No space follows the last item, since run() counts spaces to get the number of pulls.
std::string repeat(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + item;
  return out;
}

TEST(PlayoutBufferTest, Scenarios) {
  // Item i, counted from 0, is what plays at i * 10 ms. In the long dry spell, 5 items up to 0.1,
  // 6 concealed and 12 silent ones put 7.0 at item 23, or 230 ms: 30 ms after packet 7 arrived,
  // the same delay a first packet gets.
  std::vector<Scenario> scenarios = {
      {"steady stream plays 30 ms after the first arrival, frame after frame",
       {{0, 0, 2}, {20, 1, 2}, {40, 2, 2}},
       "S S S 0.0 0.1 1.0 1.1 2.0 2.1",
       {}},
      {"a burst written ahead is absorbed, nothing lost or dropped",
       {{0, 0, 2}, {0, 1, 2}, {0, 2, 2}, {0, 3, 2}, {1, 4, 2}},
       "S S S 0.0 0.1 1.0 1.1 2.0 2.1 3.0 3.1 4.0 4.1",
       {}},
      {"a sequence gap conceals one packet's worth of frames",
       {{0, 0, 2}, {20, 1, 2}, {60, 3, 2}, {80, 4, 2}},
       "S S S 0.0 0.1 1.0 1.1 L L 3.0 3.1 4.0 4.1",
       {.gaps = 1, .concealed = 2}},
      {"a gap of two packets conceals four frames",
       {{0, 0, 2}, {20, 3, 2}},
       "S S S 0.0 0.1 L L L L 3.0 3.1",
       {.gaps = 2, .concealed = 4}},
      {"a packet arriving after its turn was concealed is dropped as late",
       {{0, 0, 2}, {20, 1, 2}, {40, 3, 2}, {75, 2, 2}},
       "S S S 0.0 0.1 1.0 1.1 L L 3.0 3.1",
       {.gaps = 1, .late = 1, .concealed = 2}},
      {"packets reordered within the delay play in sequence",
       {{0, 0, 2}, {20, 2, 2}, {25, 1, 2}},
       "S S S 0.0 0.1 1.0 1.1 2.0 2.1",
       {}},
      {"a packet reordered before the first turn still comes first",
       {{0, 1, 2}, {5, 0, 2}},
       "S S S 0.0 0.1 1.0 1.1",
       {}},
      {"a duplicate is dropped",
       {{0, 0, 2}, {20, 1, 2}, {21, 1, 2}},
       "S S S 0.0 0.1 1.0 1.1",
       {.duplicates = 1}},
      {"a dry spell is concealed; a packet one frame late still plays",
       {{0, 0, 2}, {60, 1, 2}},
       "S S S 0.0 0.1 L 1.0 1.1",
       {.concealed = 1}},
      {"after a long dry spell the stream starts anew with the next packet",
       {{0, 0, 2}, {200, 7, 2}},
       "S S S 0.0 0.1 " + repeat("L", 6) + " " + repeat("S", 12) + " 7.0 7.1",
       {.concealed = 6}},
      {"more than 500 ms waiting discards the oldest",
       [] {
         std::vector<PushAt> burst;
         // 60 packets of 20 ms make 1200 ms. The newest 25 fill the 500 ms limit, so 35 are
         // discarded and play starts at packet 35.
         for (uint16_t s = 0; s < 60; ++s) burst.push_back({0, s, 2});
         return burst;
       }(),
       "S S S 35.0 35.1 36.0",
       {.discarded = 35}},
      {"a sequence number far off starts a new stream",
       {{0, 0, 2}, {20, 1, 2}, {40, 5000, 2}},
       "S S S 0.0 S S S 5000.0 5000.1",
       {}},
      {"a payload without a whole frame is discarded",
       {{0, 0, 0}, {10, 1, 1}},
       "S S S S 1.0",
       {.discarded = 1}},
      {"sequence numbers wrap",
       {{0, 65535, 2}, {20, 0, 2}},
       "S S S 65535.0 65535.1 0.0 0.1",
       {}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    PlayoutCounts counts;
    // run() fills counts, so it has to come before the counter checks.
    EXPECT_EQ(run(s, counts), s.expected);
    EXPECT_EQ(counts.gaps, s.counts.gaps);
    EXPECT_EQ(counts.late, s.counts.late);
    EXPECT_EQ(counts.duplicates, s.counts.duplicates);
    EXPECT_EQ(counts.discarded, s.counts.discarded);
    EXPECT_EQ(counts.concealed, s.counts.concealed);
  }
}

TEST(PlayoutBufferTest, DepthCountsWhatWaitsAndThePacketInPlay) {
  PlayoutBuffer buffer;
  buffer.configure(kFrameBytes, 10 * kMs);
  buffer.push(0, payload(0, 2), 0);
  buffer.push(1, payload(1, 3), 0);
  EXPECT_EQ(buffer.depth_ns(), 50 * kMs);
  // This pull comes 30 ms after the first arrival and plays one frame, so four of the five are
  // left, one of them in the packet already begun.
  buffer.pull(30 * kMs);
  EXPECT_EQ(buffer.depth_ns(), 40 * kMs);
  EXPECT_TRUE(buffer.playing());
  buffer.reset();
  EXPECT_EQ(buffer.depth_ns(), 0);
  EXPECT_TRUE(buffer.idle());
}

}  // namespace
}  // namespace voiced::test
