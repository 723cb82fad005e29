// The play command's record and item list, the play-times rule, MP3 recognition, voice-file
// headers and the playback pacing.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "media/play_list.h"

namespace voiced {
namespace {

std::vector<uint8_t> play_payload(uint32_t channel, uint32_t mode, int32_t times, uint32_t report, const std::string& text,
                                  bool nul = true) {
  std::vector<uint8_t> p(16 + text.size() + (nul ? 1 : 0), 0);
  std::memcpy(p.data(), &channel, 4);
  std::memcpy(p.data() + 4, &mode, 4);
  std::memcpy(p.data() + 8, &times, 4);
  std::memcpy(p.data() + 12, &report, 4);
  std::copy(text.begin(), text.end(), p.begin() + 16);
  return p;
}

TEST(PlayRequest, FieldsAndTextBoundedByThePayload) {
  const auto bytes = play_payload(7, 2, -3, 1, "(/a/one)(/a/two)");
  const auto req = parse_play_request(Payload(bytes));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->channel_num, 7u);
  EXPECT_EQ(req->play_mode, 2u);
  EXPECT_EQ(req->play_times, -3);
  EXPECT_EQ(req->report_end, 1u);
  EXPECT_EQ(req->text, "(/a/one)(/a/two)");

  // The text ends at its NUL even when more bytes follow.
  auto trailing = play_payload(1, 0, 1, 0, "/a/b");
  trailing.insert(trailing.end(), {'x', 'y'});
  EXPECT_EQ(parse_play_request(Payload(trailing))->text, "/a/b");
  EXPECT_EQ(parse_play_request(Payload(play_payload(1, 0, 1, 0, "")))->text, "");

  const std::vector<uint8_t> no_nul = play_payload(1, 0, 1, 0, "/a/b", false);
  EXPECT_FALSE(parse_play_request(Payload(no_nul))) << "text running off the end of the payload";
  const std::vector<uint8_t> fixed_only = play_payload(1, 0, 1, 0, "", false);
  EXPECT_FALSE(parse_play_request(Payload(fixed_only)));
  const std::vector<uint8_t> short_record(15, 0);
  EXPECT_FALSE(parse_play_request(Payload(short_record)));
}

TEST(PlayTimes, BelowTwoAsGivenElseTenfold) {
  const std::pair<int32_t, int32_t> cases[] = {{0, 0},   {1, 1},   {-1, -1}, {INT32_MIN, INT32_MIN},
                                               {2, 20},  {3, 30},  {214748364, 2147483640},
                                               {214748365, INT32_MAX}, {INT32_MAX, INT32_MAX}};
  for (auto [requested, times] : cases) EXPECT_EQ(play_times_of(requested), times) << requested;
}

TEST(PlayItems, ListsAndSinglePaths) {
  const std::string p63 = "/" + std::string(62, 'a');
  const std::string p64 = "/" + std::string(63, 'b');
  const struct {
    std::string files;
    std::vector<std::string> items;
  } cases[] = {
      {"/voice/a.voc", {"/voice/a.voc"}},
      {"(/a/one)junk(/a/two)", {"/a/one", "/a/two"}},
      {"/a/(b)", {"/a/(b)"}},                    // not a list: one path, parentheses included
      {"(/a/one(/a/two)", {"/a/one", "/a/two"}},  // "(" inside an item starts the next one
      {"(/a/one", {"/a/one"}},
      {"()", {""}},
      {"(", {""}},
      {"", {""}},
      {"(/x))(/y)", {"/x", "/y"}},
      {p63, {p63}},
      {p64, {""}},  // too long: a missing item, never a cut path
      {"(" + p64 + ")(/a/ok)(" + p63 + ")", {"", "/a/ok", p63}},
      {"(" + p64 + std::string(1000, 'c') + ")", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_play_items(c.files), c.items) << c.files;
}

TEST(PlayItems, Mp3NamesAndVoiceFileHeaders) {
  const std::pair<const char*, bool> names[] = {{"/a/b.mp3", true}, {"/a/b.MP3", true}, {"/a/b.Mp3", true},
                                                {".mp3", true},     {"/a/b.mp",  false}, {"/a/b.mp3x", false},
                                                {"mp3", false},     {"", false},        {"/a/b.wav", false}};
  for (auto [name, mp3] : names) EXPECT_EQ(is_mp3_path(name), mp3) << name;

  const std::pair<uint32_t, uint32_t> headers[] = {{0, 46}, {8, 46}, {9, 46}, {4, 0}, {18, 0}};
  for (auto [payload, bytes] : headers) EXPECT_EQ(voice_file_header_bytes(payload), bytes) << payload;
}

TEST(PlayPacing, RingIndexWraps) {
  EXPECT_EQ(CheckPackJump(0), 1u);
  EXPECT_EQ(CheckPackJump(198), 199u);
  EXPECT_EQ(CheckPackJump(199), 0u);
}

TEST(PlayPacing, FirstStepOfEachCodec) {
  const struct {
    int16_t codec;
    int16_t frames;
    bool starts;  // the last time is set
  } cases[] = {{0, 4, true}, {8, 4, true}, {4, 3, true}, {9, 4, true}, {18, 2, true}, {3, 2, false}, {-1, 2, false}};
  for (const auto& c : cases) {
    uint32_t last = 0, remain = 777;
    EXPECT_EQ(Ac_CalcTranPackNum(c.codec, last, remain, 5000), c.frames) << c.codec;
    EXPECT_EQ(last, c.starts ? 5000u : 0u) << c.codec;
    EXPECT_EQ(remain, c.codec == 18 ? 0u : 777u) << c.codec;
  }
}

TEST(PlayPacing, StepsAfterTheStart) {
  const struct {
    int16_t codec;
    uint32_t remain, elapsed;
    int16_t frames;
    uint32_t new_remain;
    bool moved;  // the last time becomes now
  } cases[] = {
      {0, 0, 20509, 0, 0, false},        // not yet: nothing changes
      {0, 100, 20410, 2, 0, true},       // the remainder counts
      {0, 0, 30000, 2, 9490, true},      // q = 1: x mod 20510
      {0, 0, 50000, 4, 4490, true},      // q = 2: (x mod 20510) / 2
      {8, 0, 100000, 4, 8980, true},     // q = 4 limited to 2; remainder from the whole x
      {4, 0, 27999, 0, 0, false},
      {4, 0, 60000, 2, 4000, true},
      {4, 0, 100000, 2, 16000, true},    // q = 3 limited to 2
      {9, 0, 20600, 2, 20600, true},     // divides by 20510, remainder modulo 21000
      {9, 0, 200000, 12, 11000, true},   // q = 9 limited to 6
      {18, 0, 9800, 1, 9800, true},      // divides by 9800, remainder modulo 10800
      {18, 0, 50000, 4, 6800, true},     // q = 5 limited to 4
      {18, 0, 9799, 0, 0, false},
      {5, 0, 99999, 2, 0, false},        // other codecs: 2 every time, nothing updated
  };
  for (const auto& c : cases) {
    const uint32_t start = 1000;
    uint32_t last = start, remain = c.remain;
    EXPECT_EQ(Ac_CalcTranPackNum(c.codec, last, remain, start + c.elapsed), c.frames)
        << "codec " << c.codec << " elapsed " << c.elapsed;
    EXPECT_EQ(remain, c.moved ? c.new_remain : c.remain) << "codec " << c.codec << " elapsed " << c.elapsed;
    EXPECT_EQ(last, c.moved ? start + c.elapsed : start) << "codec " << c.codec << " elapsed " << c.elapsed;
  }
}

TEST(PlayPacing, ElapsedTimeAccumulatesAcrossTheClockWrap) {
  uint32_t last = 0xFFFFF000u, remain = 0;
  // 10000 units, across the wrap, in two short passes: nothing, then two frames.
  EXPECT_EQ(Ac_CalcTranPackNum(0, last, remain, 0xFFFFF000u + 10000), 0);
  EXPECT_EQ(last, 0xFFFFF000u);
  EXPECT_EQ(Ac_CalcTranPackNum(0, last, remain, 0xFFFFF000u + 21000), 2);
  EXPECT_EQ(last, 0xFFFFF000u + 21000);
}

}  // namespace
}  // namespace voiced
