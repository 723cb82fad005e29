// Received payloads split into codec frames, each with its timestamp distance from the previous
// frame (what the loss check of the playout reads).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "rtp/frame_split.h"

namespace voiced {
namespace {

// One payload and the expected split. The distance of a frame is signed, so an older packet can
// show as negative.
struct SplitCase {
  std::string name;
  int payload_type;
  std::vector<uint8_t> payload;
  uint32_t frame_size, ts_step, packet_ts, last_rx_ts;
  std::vector<std::pair<size_t, int32_t>> frames;  // bytes and ts of each frame
  uint32_t last_rx_ts_after;
};

// Only the length matters to the codecs that use this; their frame size comes from the channel.
std::vector<uint8_t> bytes(size_t n) { return std::vector<uint8_t>(n, 0x55); }
// G.723.1 payload of n bytes whose frames announce 24 bytes each.
std::vector<uint8_t> g7231(size_t n) { return std::vector<uint8_t>(n, 0x54); }

// G.723.1 frames whose first bytes announce 24, 20, 4 and 1 bytes.
std::vector<uint8_t> g7231_mixed() {
  std::vector<uint8_t> p;
  for (auto [kind, size] : {std::pair{0, 24}, {1, 20}, {2, 4}, {3, 1}}) {
    // The two low bits select the size. The 0xA0 above them must be ignored by the splitter.
    p.push_back(static_cast<uint8_t>(0xA0 | kind));
    // The first byte belongs to the frame, so size - 1 bytes follow, none for the one-byte kind.
    // The whole payload is 49 bytes.
    p.insert(p.end(), static_cast<size_t>(size - 1), 0);
  }
  return p;
}

TEST(FrameSplit, SplitsByCodecAndMeasuresDistances) {
  const SplitCase cases[] = {
      {"G.711 two frames, no loss", 0, bytes(160), 80, 80, 1160, 1080, {{80, 80}, {80, 80}}, 1240},
      {"G.711 after one lost packet", 0, bytes(160), 80, 80, 1320, 1080, {{80, 240}, {80, 80}}, 1400},
      {"G.711 after two lost packets", 8, bytes(160), 80, 80, 1480, 1080, {{80, 400}, {80, 80}}, 1560},
      {"G.711 reordered (older) packet", 0, bytes(80), 80, 80, 840, 1000, {{80, -160}}, 840},
      {"G.711 partial third frame", 0, bytes(170), 80, 80, 160, 0, {{80, 160}}, 160},
      {"G.711 90 bytes: no frame", 0, bytes(90), 80, 80, 160, 0, {}, 0},
      {"shorter than one frame", 0, bytes(5), 80, 80, 160, 0, {}, 0},
      {"same timestamp as before", 0, bytes(160), 80, 80, 1000, 1000, {}, 1000},
      {"G.729 two frames", 18, bytes(20), 10, 80, 240, 80, {{10, 160}, {10, 80}}, 320},
      {"G.729 22 bytes: one frame", 18, bytes(22), 10, 80, 240, 80, {{10, 160}}, 240},
      {"G.722 frame", 9, bytes(80), 80, 80, 80, 0, {{80, 80}}, 80},
      {"G.723.1 frames sized by their first byte", 4, g7231_mixed(), 24, 240, 480, 0,
       {{24, 480}, {20, 240}, {4, 240}, {1, 240}}, 1200},
      {"G.723.1 after one lost frame", 4, g7231(24), 24, 240, 720, 240, {{24, 480}}, 720},
      {"G.723.1 frame cut short", 4, g7231(10), 24, 240, 480, 0, {}, 0},
      {"G.723.1 same timestamp", 4, g7231(24), 24, 240, 480, 480, {}, 480},
      {"G.723.1 on a channel set for another codec", 4, g7231(48), 80, 80, 480, 0, {{24, 480}, {24, 240}}, 720},
  };
  for (const auto& c : cases) {
    // A copy, because the splitter takes it by reference and moves it on as frames are handed out.
    uint32_t last = c.last_rx_ts;
    FrameSplitter split(c.payload, c.payload_type, c.frame_size, c.ts_step, c.packet_ts, last);
    std::vector<std::pair<size_t, int32_t>> got;
    size_t offset = 0;
    while (auto f = split.next()) {
      // Comparing addresses proves that each frame points into the original payload, so the
      // payload must outlive the frames.
      EXPECT_EQ(f->bytes.data(), c.payload.data() + offset) << c.name << ": frames follow each other";
      offset += f->bytes.size();
      got.emplace_back(f->bytes.size(), f->ts);
    }
    EXPECT_EQ(got, c.frames) << c.name;
    // Checked even when no frame came out: a rejected payload must leave the old timestamp in
    // place.
    EXPECT_EQ(last, c.last_rx_ts_after) << c.name;
  }
}

TEST(FrameSplit, G7231FrameBytesFromTheTwoLowBits) {
  // 0xFC and 0xFF have all upper bits set and still give 24 and 1, the same as 0x00 and 0x03.
  const std::pair<uint8_t, uint32_t> cases[] = {{0x00, 24}, {0x01, 20}, {0x02, 4}, {0x03, 1}, {0xFC, 24}, {0xFF, 1}};
  for (auto [first, size] : cases) EXPECT_EQ(g7231_frame_bytes(first), size) << int(first);
}

}  // namespace
}  // namespace voiced
