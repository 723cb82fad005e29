// Received packets played in order (voice.cfg RTP_REORDER=1): packets from a real UDP peer arrive
// in a given order, one receive pass each, with playout passes in between; what reaches the DSP
// (recording driver), in which order, with which losses signalled, and what is counted. With the
// setting off, an overtaken packet never leaves the session, as before.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "captured_stdout.h"
#include "rtp/downlink.h"
#include "rtp/media_ring.h"
#include "rtp/rx_order.h"
#include "rtp_call_fixture.h"

namespace voiced {
namespace {

using test::UdpPeer;

struct ArrivalCase {
  const char* what;
  bool in_order;
  uint16_t first_seq;
  uint32_t first_ts;
  // Steps: a number k sends packet k (sequence first_seq + k, timestamp first_ts + 160 k, two
  // 10-ms PCMU frames whose first bytes are 2k and 2k + 1) and runs one receive pass; "pN" runs
  // one playout pass with a budget of N frames; "P" plays until the ring is empty.
  const char* steps;
  std::vector<int> to_dsp;  // first bytes of the frames written to the DSP, in order
  int gaps;                 // losses signalled to the DSP (sequence jumps)
  uint32_t placed, late, duplicates;
};

const ArrivalCase kCases[] = {
    {"in order", true, 100, 1000, "0 1 2 3 P", {0, 1, 2, 3, 4, 5, 6, 7}, 0, 0, 0, 0},
    {"one swapped pair", true, 100, 1000, "0 2 1 3 P", {0, 1, 2, 3, 4, 5, 6, 7}, 0, 2, 0, 0},
    {"one swapped pair, setting off", false, 100, 1000, "0 2 1 3 P", {0, 1, 4, 5, 6, 7}, 1, 0, 0, 0},
    {"overtaken by three", true, 100, 1000, "0 2 3 4 1 P", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 2, 0, 0},
    {"two overtaken, last first", true, 100, 1000, "0 3 2 1 4 P", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 4, 0, 0},
    {"a duplicate while waiting", true, 100, 1000, "0 1 1 2 P", {0, 1, 2, 3, 4, 5}, 0, 0, 0, 2},
    {"an older duplicate while waiting", true, 100, 1000, "0 1 2 1 P", {0, 1, 2, 3, 4, 5}, 0, 0, 0, 2},
    {"a duplicate after it was played", true, 100, 1000, "0 1 P 1 2 P", {0, 1, 2, 3, 4, 5}, 0, 0, 2, 0},
    {"overtaken by the next, which still waits", true, 100, 1000, "0 2 p2 1 P", {0, 1, 2, 3, 4, 5}, 0, 2, 0, 0},
    {"later than its play-out", true, 100, 1000, "0 2 3 p4 1 P", {0, 1, 4, 5, 6, 7}, 1, 0, 2, 0},
    {"later than its play-out, setting off", false, 100, 1000, "0 2 3 p4 1 P", {0, 1, 4, 5, 6, 7}, 1, 0, 0, 0},
    {"sequence wraps between the swapped pair", true, 65534, 1000, "0 1 3 2 4 P",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 2, 0, 0},
    {"timestamp wraps between the swapped pair", true, 100, 0xFFFFFFFFu - 2 * 160 + 1, "0 1 3 2 4 P",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 2, 0, 0},
    {"both wrap, packet overtaken across the wrap", true, 65535, 0xFFFFFF60u, "0 2 3 1 4 P",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 2, 0, 0},
};

class RxOrderTest : public test::RtpCallTest {
 protected:
  void run_case(const ArrivalCase& c, uint32_t num) {
    d.rtp_reorder = c.in_order;
    UdpPeer peer;
    handle_channel& ch = routed_call(num, 0);
    const uint16_t local = start_rtp(ch, peer);
    ch.playout_started = 1;  // past the first write, which may take 4 frames
    const int session_fd = ch.audio_stream.session->rtp_socket();
    driver().forget_calls();
    const size_t before = driver().sent_packets().size();

    std::istringstream steps(c.steps);
    for (std::string step; steps >> step;) {
      if (step == "P") {
        for (int pass = 0; pass < 40 && ring_pending(ch.net2dsp_ring) >= ch.dsp_pack_frames; ++pass) play(ch, 2);
      } else if (step[0] == 'p') {
        play(ch, std::stoi(step.substr(1)));
      } else {
        const int k = std::stoi(step);
        std::vector<uint8_t> payload(160);
        std::fill(payload.begin(), payload.begin() + 80, static_cast<uint8_t>(2 * k));
        std::fill(payload.begin() + 80, payload.end(), static_cast<uint8_t>(2 * k + 1));
        peer.send_rtp(local,
                      {false, 0, static_cast<uint16_t>(c.first_seq + k), c.first_ts + 160u * static_cast<uint32_t>(k), 9},
                      payload);
        ASSERT_TRUE(test::wait_readable(session_fd, 2000));
        GetMediaPackFromNET(d, &ch);
      }
    }

    std::vector<int> frames;
    int gaps = 0;
    const auto& sent = driver().sent_packets();
    for (size_t i = before; i < sent.size(); ++i) {
      const auto& b = sent[i].bytes;
      for (uint32_t f = 0; f < ch.dsp_pack_frames; ++f) frames.push_back(b[16 + f * 80]);
      if (i > before) {
        const auto seq = static_cast<uint16_t>(b[6] << 8 | b[7]);
        const auto prev = static_cast<uint16_t>(sent[i - 1].bytes[6] << 8 | sent[i - 1].bytes[7]);
        if (static_cast<uint16_t>(seq - prev) != 1) ++gaps;
      }
    }
    EXPECT_EQ(frames, c.to_dsp);
    EXPECT_EQ(gaps, c.gaps);
    const RxOrderCounts& n = ch.audio_stream.rx_order;
    EXPECT_EQ(n.placed, c.placed);
    EXPECT_EQ(n.late, c.late);
    EXPECT_EQ(n.duplicates, c.duplicates);
  }

  void play(handle_channel& ch, uint32_t frames) {
    ch.dsp_frames_in = frames;
    SendMeiaPackToDSP(d, &ch);
    ch.dsp_frames_in = 0;
  }
};

TEST_F(RxOrderTest, ArrivalOrdersAndWhatReachesTheDsp) {
  uint32_t num = 1;
  for (const ArrivalCase& c : kCases) {
    SCOPED_TRACE(c.what);
    test::CapturedStdout quiet;
    run_case(c, num++);
    const bool reported = quiet.text().find("late frames dropped: 2") != std::string::npos;
    EXPECT_EQ(reported, c.late != 0) << quiet.text();
  }
}

// The ring operation alone: distances around an inserted frame, and a full ring.
TEST(RingPlaceFrame, InsertedFramesSplitTheDistanceOfTheFrameAfterThem) {
  MediaRing ring;
  ring.read = ring.write = 198;  // across the end of the slots
  const auto append = [&ring](uint32_t rtp_ts, int32_t distance) {
    const std::vector<uint8_t> f(80, static_cast<uint8_t>(rtp_ts / 80));
    ring_fill_slot(ring, f, 0, distance).rtp_ts = rtp_ts;
    MediaPack_Jump(&ring.write);
  };
  append(800, 80);  // 720 went to the DSP before it
  append(880, 80);
  append(1120, 240);  // 960 and 1040 still missing
  append(1200, 80);
  const std::vector<uint8_t> f(80, 0);
  EXPECT_EQ(ring_place_frame(ring, f, 0, 1040), RxPlace::inserted);
  EXPECT_EQ(ring_place_frame(ring, f, 0, 960), RxPlace::inserted);
  EXPECT_EQ(ring_place_frame(ring, f, 0, 960), RxPlace::duplicate);
  EXPECT_EQ(ring_place_frame(ring, f, 0, 720), RxPlace::late);
  EXPECT_EQ(ring_place_frame(ring, f, 0, 640), RxPlace::late);
  EXPECT_EQ(ring_place_frame(ring, f, 0, 760), RxPlace::inserted) << "after the last played, before the next";
  EXPECT_EQ(ring_place_frame(ring, f, 0, 1280), RxPlace::appended);
  std::vector<uint32_t> order;
  std::vector<int32_t> distances;
  for (uint32_t i = ring.read; i != ring.write; i = (i + 1) % kRingSlots) {
    order.push_back(ring.slots[i].rtp_ts);
    distances.push_back(ring.slots[i].ts);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{760, 800, 880, 960, 1040, 1120, 1200, 1280}));
  EXPECT_EQ(distances, (std::vector<int32_t>{40, 40, 80, 80, 80, 80, 80, 80}));

  MediaRing full;
  for (uint32_t k = 0; k < kRingSlots - 1; ++k) {
    if (k == 5) continue;  // a hole to fill
    ring_fill_slot(full, f, 0, 80).rtp_ts = 80 * k;
    MediaPack_Jump(&full.write);
  }
  EXPECT_EQ(ring_place_frame(full, f, 0, 400), RxPlace::inserted);
  EXPECT_EQ(ring_pending(full), kRingSlots - 1);
  EXPECT_EQ(ring_place_frame(full, f, 0, 440), RxPlace::full) << "no free slot: nothing waiting is overwritten";
  EXPECT_EQ(ring_place_frame(full, f, 0, 80 * 300), RxPlace::full);
  EXPECT_EQ(ring_pending(full), kRingSlots - 1);
}

}  // namespace
}  // namespace voiced

namespace voiced {
namespace {

// Packets of any number of 10-ms PCMU frames, each frame's bytes all equal to a chosen tag, and
// what reaches the DSP, frame by frame.
class RxOrderEdges : public test::RtpCallTest {
 protected:
  void SetUp() override {
    d.rtp_reorder = true;
    test::CapturedStdout quiet;
    ch_ = &routed_call(1, 0);
    local_ = start_rtp(*ch_, peer_);
    ch_->playout_started = 1;
    driver().forget_calls();
    before_ = driver().sent_packets().size();
  }
  // One packet of `tags.size()` frames and one receive pass.
  void send(uint16_t seq, uint32_t ts, uint32_t ssrc, const std::vector<uint8_t>& tags) {
    std::vector<uint8_t> payload;
    for (uint8_t t : tags) payload.insert(payload.end(), 80, t);
    peer_.send_rtp(local_, {false, 0, seq, ts, ssrc}, payload);
    ASSERT_TRUE(test::wait_readable(ch_->audio_stream.session->rtp_socket(), 2000));
    receive_pass();
  }
  // One receive pass; what it prints is kept in `said_`.
  void receive_pass() {
    test::CapturedStdout quiet;
    GetMediaPackFromNET(d, ch_);
    said_ += quiet.text();
  }
  void play_all() {
    test::CapturedStdout quiet;
    for (int pass = 0; pass < 100 && ring_pending(ch_->net2dsp_ring) >= ch_->dsp_pack_frames; ++pass) {
      ch_->dsp_frames_in = 2;
      SendMeiaPackToDSP(d, ch_);
      ch_->dsp_frames_in = 0;
    }
  }
  std::vector<int> to_dsp() {
    std::vector<int> frames;
    const auto& sent = driver().sent_packets();
    for (size_t i = before_; i < sent.size(); ++i) {
      for (uint32_t f = 0; f < ch_->dsp_pack_frames; ++f) frames.push_back(sent[i].bytes[16 + f * 80]);
    }
    return frames;
  }

  test::UdpPeer peer_;
  handle_channel* ch_ = nullptr;
  uint16_t local_ = 0;
  size_t before_ = 0;
  std::string said_;
};

// A far end with 40-ms packets (4 frames): a packet overtaken by twelve is inside the session's
// late window (3840 behind the newest packet) but, measured from the newest packet's last frame,
// outside the downlink's (4080): it is taken as a new packet, appended behind newer audio, and
// sets the newest timestamp back.
TEST_F(RxOrderEdges, APacketInsideTheSessionsLateWindowIsNeverPlayedOutOfOrder) {
  constexpr uint32_t kTs = 50'000;
  send(100, kTs, 9, {1, 2, 3, 4});
  send(113, kTs + 13 * 320, 9, {30, 31, 32, 33});
  send(101, kTs + 320, 9, {5, 6, 7, 8});  // overtaken on the way
  play_all();
  const std::vector<int> got = to_dsp();
  const std::vector<int> placed = {1, 2, 3, 4, 5, 6, 7, 8, 30, 31, 32, 33};
  const std::vector<int> dropped = {1, 2, 3, 4, 30, 31, 32, 33};
  EXPECT_TRUE(got == placed || got == dropped) << "played out of order: " << ::testing::PrintToString(got);
}

// The far end restarts its stream (new SSRC) with timestamps far behind the old ones while old
// frames still wait in a deep buffer. A packet of the new stream overtaken by the next one must be
// put in its place among the new stream's frames, not judged against the old stream's.
TEST_F(RxOrderEdges, AfterAStreamRestartsBackwardsOvertakenPacketsStillFindTheirPlace) {
  send(100, 1'000'000, 9, {1, 2});
  send(101, 1'000'160, 9, {3, 4});
  send(500, 500'000, 77, {10, 11});  // a new sender: on probation
  send(501, 500'160, 77, {12, 13});  // the second in sequence: the new stream starts
  send(503, 500'480, 77, {16, 17});
  send(502, 500'320, 77, {14, 15});  // overtaken by 503
  play_all();
  EXPECT_EQ(to_dsp(), (std::vector<int>{1, 2, 3, 4, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(ch_->audio_stream.rx_order.late, 0u);
  EXPECT_EQ(ch_->audio_stream.rx_order.placed, 2u);
}

// The first frame of a restarted stream is next to play, the old stream's frames all played: a
// packet of the new stream that it overtook still goes before it. The frame before it in the ring
// belongs to the old stream, so its distance says nothing about what the new one has played.
TEST_F(RxOrderEdges, APacketOvertakenByTheFirstOfARestartedStreamPlaysBeforeIt) {
  send(100, 1'000'000, 9, {1, 2});
  send(101, 1'000'160, 9, {3, 4});
  play_all();
  send(500, 500'000, 77, {10, 11});  // a new sender: on probation
  send(501, 500'160, 77, {12, 13});  // the new stream starts
  send(499, 499'840, 77, {8, 9});    // overtaken by 501
  play_all();
  EXPECT_EQ(to_dsp(), (std::vector<int>{1, 2, 3, 4, 8, 9, 12, 13}));
  EXPECT_EQ(ch_->audio_stream.rx_order.late, 0u);
  EXPECT_EQ(ch_->audio_stream.rx_order.placed, 2u);
}

// A sender replaying old packets: every late frame is counted, but the line comes at most once a
// second of the daemon clock, with the frames since the line before; the rest follows on a later
// pass once the second is over, even with nothing received.
TEST_F(RxOrderEdges, LateFramesAreReportedAtMostOnceASecondWithTheirCount) {
  constexpr uint32_t kTs = 8'000;
  const auto tags = [](int k) {
    return std::vector<uint8_t>{static_cast<uint8_t>(2 * k), static_cast<uint8_t>(2 * k + 1)};
  };
  for (int k = 0; k < 4; ++k) send(static_cast<uint16_t>(100 + k), kTs + 160u * k, 9, tags(k));
  play_all();
  ASSERT_EQ(to_dsp().size(), 8u);
  const auto lines = [this] {
    std::vector<std::string> found;
    std::istringstream in(said_);
    for (std::string line; std::getline(in, line);) {
      if (line.find("late frames dropped:") != std::string::npos) found.push_back(line);
    }
    return found;
  };

  said_.clear();
  d.clock.clock_value = 0xFFFF'0000u;  // the interval is measured across the clock's wrap
  for (int replay = 0; replay < 3; ++replay) {
    for (int k = 0; k < 4; ++k) send(static_cast<uint16_t>(100 + k), kTs + 160u * k, 9, tags(k));
    d.clock.clock_value += 50'000;
  }
  EXPECT_EQ(ch_->audio_stream.rx_order.late, 24u) << "every late frame is counted";
  ASSERT_EQ(lines().size(), 1u) << said_;
  EXPECT_EQ(lines()[0], "late frames dropped: 2 (ts 8000); this session: 2 late, 0 placed in order");

  d.clock.clock_value += 750'000;  // 0.9 s after the first line
  receive_pass();
  EXPECT_EQ(lines().size(), 1u) << said_;
  d.clock.clock_value += 100'000;
  receive_pass();
  ASSERT_EQ(lines().size(), 2u) << said_;
  EXPECT_EQ(lines()[1], "late frames dropped: 22 (ts 8480); this session: 24 late, 0 placed in order");
  d.clock.clock_value += 2'000'000;
  receive_pass();
  EXPECT_EQ(lines().size(), 2u) << "nothing new to report: " << said_;
  EXPECT_EQ(to_dsp().size(), 8u) << "nothing late was played";
}

}  // namespace
}  // namespace voiced
