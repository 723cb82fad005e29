// The packet rings: index arithmetic, slot buffers that grow once and are reused, overflow.
#include <gtest/gtest.h>

#include <vector>

#include "rtp/media_ring.h"

namespace voiced {
namespace {

// Indices are 32 bits wide so that a case can carry bits above the low 16; waiting is the expected
// distance from read forward to write, modulo the 200 slots.
struct WorddiffCase {
  uint32_t read, write;
  uint16_t waiting;
};

TEST(MediaRing, WorddiffCountsFramesFromReadToWriteAcrossTheWrap) {
  // With write behind read the count goes through the wrap: read 199, write 3 gives 3 - 199 + 200
  // = 4. Read 10, write 9 gives 199, the largest count, since equal indices mean 0.
  const WorddiffCase cases[] = {
      {0, 0, 0},    {0, 1, 1},     {5, 5, 0},     {199, 3, 4},    {199, 0, 1},
      {3, 199, 196}, {10, 9, 199},  {0, 199, 199}, {100, 50, 150},
      // Indices are taken as 16-bit values.
      {0x10005, 0x10007, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Worddiff(c.read, c.write), c.waiting) << "read " << c.read << " write " << c.write;
  }
}

TEST(MediaRing, JumpWrapsFrom199ToZero) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {198, 199}, {199, 0}};
  for (auto [from, to] : cases) {
    uint32_t index = from;
    EXPECT_EQ(MediaPack_Jump(&index), 0);
    EXPECT_EQ(index, to) << "from " << from;
  }
}

// Stores one frame with codec 0 and then publishes it: the fill goes to the slot at write, so the
// jump has to come second.
void write_frame(MediaRing& ring, std::vector<uint8_t> frame, int32_t ts = 80) {
  ring_fill_slot(ring, frame, 0, ts);
  MediaPack_Jump(&ring.write);
}

TEST(MediaRing, SlotGrowsForALongerFrameAndKeepsItsBufferForShorterOnes) {
  MediaRing ring;
  ring_fill_slot(ring, std::vector<uint8_t>(10, 1), 18, 80);
  EXPECT_EQ(ring.slots[0].cap, 10);
  EXPECT_EQ(ring.slots[0].len, 10);

  ring_fill_slot(ring, std::vector<uint8_t>(24, 2), 4, 240);
  EXPECT_EQ(ring.slots[0].cap, 24) << "a longer frame replaces the buffer with one of its size";
  EXPECT_EQ(ring.slots[0].data.size(), 24u);
  // Taken after the growth, which replaces the buffer; the same address after the next fill shows
  // that nothing was reallocated.
  const uint8_t* buffer = ring.slots[0].data.data();

  ring_fill_slot(ring, std::vector<uint8_t>(10, 3), 18, 80);
  EXPECT_EQ(ring.slots[0].cap, 24) << "a shorter one reuses it";
  EXPECT_EQ(ring.slots[0].len, 10);
  EXPECT_EQ(ring.slots[0].data.data(), buffer);
  EXPECT_EQ(ring.slots[0].data[0], 3);
  EXPECT_EQ(ring.slots[0].codec, 18);
  EXPECT_EQ(ring.slots[0].ts, 80);
  EXPECT_EQ(ring.write, 0u) << "filling a slot does not advance the ring";
}

TEST(MediaRing, WriterThatLapsTheReaderLosesTheWaitingFrames) {
  MediaRing ring;
  // Starting at 5 makes the writes cross from slot 199 to 0: byte i lands in slot (5 + i) % 200,
  // so the last one, 199, goes to slot 4.
  ring.read = ring.write = 5;
  for (int i = 0; i < 200; ++i) write_frame(ring, {static_cast<uint8_t>(i)});
  EXPECT_EQ(ring.write, 5u);
  EXPECT_EQ(ring_pending(ring), 0) << "200 writes and no reads: the ring wrapped";
  write_frame(ring, {0xAA});
  EXPECT_EQ(ring_pending(ring), 1);
  EXPECT_EQ(ring.slots[5].data[0], 0xAA) << "the oldest slot was overwritten";
}

TEST(MediaRing, EmptyingKeepsBuffersAndFreeingReleasesThem) {
  MediaRing ring;
  for (int i = 0; i < 3; ++i) write_frame(ring, std::vector<uint8_t>(80, 1));
  // Dropping moves read up to write, here 3, whereas the reset below takes both indices back to 0.
  ring_drop_all(ring);
  EXPECT_EQ(ring_pending(ring), 0);
  EXPECT_EQ(ring.read, 3u);
  EXPECT_EQ(ring.slots[1].cap, 80) << "dropping frames keeps the slot buffers";
  ring_reset(ring);
  EXPECT_EQ(ring.read, 0u);
  EXPECT_EQ(ring.write, 0u);

  ring_free_buffers(ring);
  for (const MediaPack& slot : ring.slots) {
    EXPECT_EQ(slot.cap, 0);
    EXPECT_TRUE(slot.data.empty());
  }
  MediaRing untouched;
  ring_free_buffers(untouched);  // slots that never held a frame have nothing to free
  EXPECT_EQ(untouched.slots[0].cap, 0);
}

}  // namespace
}  // namespace voiced
