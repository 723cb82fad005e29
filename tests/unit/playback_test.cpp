// File playback on a fresh daemon state: the list the play commands build, and the playback step
// reading a real voice file into the rings, pacing it, ending it and reporting it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/codec_change.h"
#include "audio/dtmf.h"
#include "audio/routing.h"
#include "audio/tones.h"
#include "channel/channel.h"
#include "channel/channel_release.h"
#include "client/payloads.h"
#include "control/events.h"
#include "daemon_fixture.h"
#include "daemon_process.h"
#include "dsp/dsp_channel.h"
#include "dsp/records.h"
#include "media/playback.h"
#include "media_files.h"

namespace voiced {
namespace {

using test::DaemonFixture;
using test::SentEvent;

Payload payload_of(const std::vector<uint8_t>& bytes) { return Payload(std::span<const uint8_t>(bytes)); }

std::vector<uint8_t> play_request(uint32_t channel, uint32_t mode, int32_t times, const std::string& text) {
  client::PlayParams p;
  p.channel = channel;
  p.mode = mode;
  p.times = times;
  p.report_end = 1;
  p.source = text;
  return client::play_payload(p);
}

std::vector<std::string> names(const PlayVoc& pv) {
  std::vector<std::string> out;
  for (const PLAYDATA* item = pv.ItemList.get(); item; item = item->Next.get()) out.emplace_back(item->FileName.data());
  return out;
}

struct ListCase {
  const char* name;
  int32_t times;
  std::string text;
  int32_t play_times;
  std::vector<std::string> items;
};

TEST(ParsePlayVoc, BuildsTheListAndThePassCount) {
  const std::string long_path = "/" + std::string(63, 'a');
  const ListCase cases[] = {
      {"one path", 1, "/v/a.wav", 1, {"/v/a.wav"}},
      {"a list; text between items is ignored", 1, "(/a/one)junk(/a/two)", 1, {"/a/one", "/a/two"}},
      {"not a list when it does not begin with (", 1, "/a/(b)", 1, {"/a/(b)"}},
      {"3 plays thirty passes", 3, "/v/a.wav", 30, {"/v/a.wav"}},
      {"negative is kept, and plays once", -2, "/v/a.wav", -2, {"/v/a.wav"}},
      {"a path too long for its field becomes a missing item", 1, "(" + long_path + ")(/v/b.wav)", 1, {"", "/v/b.wav"}},
      // Play times 0 leave the record idle with no list: a list left behind would keep the far
      // end muted with nothing playing.
      {"times 0 builds nothing", 0, "/v/a.wav", 0, {}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonFixture f;
    handle_channel& ch = f.channel(1);
    testing::internal::CaptureStdout();
    ParsePlay_VOC(f.d, payload_of(play_request(1, 1, c.times, c.text)));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ch.play_voc.PlayTimes, c.play_times);
    EXPECT_EQ(names(ch.play_voc), c.items);
    EXPECT_EQ(ch.play_voc.playing(), !c.items.empty());
    if (!c.items.empty()) {
      EXPECT_EQ(ch.play_voc.CurItem, ch.play_voc.ItemList.get());
    }
  }
}

TEST(ParsePlayVoc, IgnoredWhilePlayingAndForAnUnknownChannel) {
  DaemonFixture f;
  handle_channel& ch = f.channel(1);
  testing::internal::CaptureStdout();
  ParsePlay_VOC(f.d, payload_of(play_request(1, 1, 1, "/v/first.wav")));
  ParsePlay_VOC(f.d, payload_of(play_request(1, 1, 5, "/v/second.wav")));
  ParsePlay_URL(f.d, payload_of(play_request(1, 1, 5, "http://127.0.0.1/x.mp3")));
  ParsePlay_VOC(f.d, payload_of(play_request(2, 1, 1, "/v/other.wav")));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(names(ch.play_voc), std::vector<std::string>{"/v/first.wav"});
  EXPECT_EQ(ch.play_voc.PlayTimes, 1);
  EXPECT_EQ(f.d.channels.GetcontrolChannel(2), nullptr);
}

// A network call's channel with the PCMU frame layout, no DSP channel needed.
handle_channel& pcmu_channel(DaemonFixture& f) {
  handle_channel& ch = f.channel(1);
  ch.payload = 0;
  ch.frame_size = 80;
  ch.ts_step = 80;
  return ch;
}

// Runs playback steps 20510 clock units apart, taking what each queues from the uplink ring,
// until playback ends or `max_steps` have run.
std::vector<std::vector<uint8_t>> run_steps(DaemonFixture& f, handle_channel& ch, int max_steps) {
  std::vector<std::vector<uint8_t>> frames;
  MediaRing& ring = ch.dsp2net_ring;
  f.d.main_struct.cur_time = 1000;
  for (int i = 0; i < max_steps && ch.play_voc.PlayTimes != 0; ++i) {
    CheckPlayMedia(f.d, &ch);
    while (ring.read != ring.write) {
      const MediaPack& slot = ring.slots[ring.read];
      EXPECT_EQ(slot.len, 80);
      EXPECT_EQ(slot.ts, 80);
      frames.emplace_back(slot.data.begin(), slot.data.begin() + slot.len);
      MediaPack_Jump(&ring.read);
    }
    f.d.main_struct.cur_time += 20510;
  }
  return frames;
}

TEST(CheckPlayMedia, AVoiceFilePlaysItsWholeFramesAfterTheHeaderThenReportsOnce) {
  test::TempRoot root("voiced-play");
  // 46 header bytes, ten frames, and half a frame that is dropped.
  std::vector<uint8_t> bytes(46 + 800 + 40);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::string path = root / "ten.wav";
  ASSERT_TRUE(test::write_bytes(path, bytes));

  DaemonFixture f;
  f.listen_for_events();
  handle_channel& ch = pcmu_channel(f);
  testing::internal::CaptureStdout();
  ParsePlay_VOC(f.d, payload_of(play_request(1, 1, 1, "(" + path + ")(" + root / "missing.wav" + ")")));
  const auto frames = run_steps(f, ch, 20);
  testing::internal::GetCapturedStdout();

  ASSERT_EQ(frames.size(), 10u);
  for (size_t k = 0; k < frames.size(); ++k) {
    EXPECT_TRUE(std::equal(frames[k].begin(), frames[k].end(), bytes.begin() + 46 + static_cast<ptrdiff_t>(k * 80)))
        << "frame " << k;
  }
  EXPECT_EQ(f.events(), (std::vector<SentEvent>{{1, kEventPlayEnd}}));
  EXPECT_FALSE(ch.play_voc.playing());
  EXPECT_EQ(ch.play_voc.PlayTimes, 0);
  run_steps(f, ch, 3);
  EXPECT_TRUE(f.events().empty()) << "reported once";
}

TEST(CheckPlayMedia, EndsWithoutAudioForMissingItemsAndStopsSilentlyWithoutADspChannel) {
  DaemonFixture f;
  f.listen_for_events();
  handle_channel& ch = pcmu_channel(f);
  testing::internal::CaptureStdout();
  ParsePlay_VOC(f.d, payload_of(play_request(1, 1, 1, "(/no/such/a.wav)(relative.wav)")));
  EXPECT_TRUE(run_steps(f, ch, 2).empty());
  EXPECT_EQ(f.events(), (std::vector<SentEvent>{{1, kEventPlayEnd}})) << "two passes, one per missing item";

  // Local playback needs the DSP: without one it stops at once, with no event.
  test::TempRoot root("voiced-play");
  ASSERT_TRUE(test::write_bytes(root / "a.wav", std::vector<uint8_t>(46 + 800, 0x55)));
  ParsePlay_VOC(f.d, payload_of(play_request(1, 2, 1, root / "a.wav")));
  ch.frame_size = 80;
  ASSERT_TRUE(ch.play_voc.playing());
  run_steps(f, ch, 2);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ch.play_voc.playing());
  EXPECT_TRUE(f.events().empty());
}

TEST(CheckPlayMedia, AMissingItemIsNamedOnceNotOncePerRepetition) {
  // A list of missing files asked to repeat many times skips an item every pass; the line naming
  // it comes on the first repetition only, not once a pass for as long as the repetitions last.
  DaemonFixture f;
  handle_channel& ch = pcmu_channel(f);
  testing::internal::CaptureStdout();
  ParsePlay_VOC(f.d, payload_of(play_request(1, 1, 1'000'000, "(/no/such/a.wav)(/no/such/b.wav)")));
  run_steps(f, ch, 400);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ch.play_voc.playing()) << "still repeating";
  size_t lines = 0;
  for (size_t at = out.find("skipped"); at != std::string::npos; at = out.find("skipped", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << "one per item";
}

// The uplink sends only frames of its session's payload type: a file's frames for the far end
// carry the channel's codec like captured ones.
TEST(CheckPlayMedia, FramesForTheFarEndCarryTheChannelsCodec) {
  test::TempRoot root("voiced-play");
  ASSERT_TRUE(test::write_bytes(root / "g729.raw", std::vector<uint8_t>(100, 0x42)));
  DaemonFixture f;
  handle_channel& ch = f.channel(1);
  ch.payload = 18;
  ch.frame_size = 10;
  ch.ts_step = 80;
  testing::internal::CaptureStdout();
  ParsePlay_VOC(f.d, payload_of(play_request(1, 1, 1, root / "g729.raw")));
  f.d.main_struct.cur_time = 1000;
  CheckPlayMedia(f.d, &ch);
  testing::internal::GetCapturedStdout();
  const MediaRing& ring = ch.dsp2net_ring;
  ASSERT_GT(ring_pending(ring), 0);
  for (uint32_t i = ring.read; i != ring.write; ++i) {
    EXPECT_EQ(ring.slots[i].codec, 18) << "frame " << i;
    EXPECT_EQ(ring.slots[i].len, 10);
  }
}

// Local playback runs the DSP on PCMU. However it ends, the call's coder (G.729 here) is back on
// the DSP afterwards; a codec change that ends it sets the coder itself, and command 8 returns to
// the negotiated one as always.
TEST(LocalPlayback, TheCallsCoderComesBackHoweverThePlaybackEnds) {
  enum class End { Played, LocalKey, ReceivedKey, DspChannelTaken, CodecChange, StopCommand, RequestedUnrouted };
  const struct {
    const char* name;
    End end;
    uint32_t payload_after;
    bool event8;
  } cases[] = {
      {"played to its end", End::Played, 18, true},
      {"a local key", End::LocalKey, 18, true},
      {"a received key", End::ReceivedKey, 18, true},
      {"its DSP channel taken, then routed again", End::DspChannelTaken, 18, false},
      {"a codec change to PCMA", End::CodecChange, 8, false},
      {"command 8", End::StopCommand, 18, false},
      {"requested before the call is routed", End::RequestedUnrouted, 18, false},
  };
  test::TempRoot root("voiced-play");
  const std::string prompt = root / "prompt.wav";
  ASSERT_TRUE(test::write_bytes(prompt, std::vector<uint8_t>(46 + 8 * 80, 0x55)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonFixture f;
    f.listen_for_events();
    handle_channel& ch = f.channel(1);
    const DspPort& port = f.d.main_struct.dsp_port[0];
    testing::internal::CaptureStdout();
    DspCodecChange(f.d, 1, 18, 1);
    const bool unrouted = c.end == End::RequestedUnrouted;
    if (!unrouted) Set_connect_direct(f.d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
    ParsePlay_VOC(f.d, payload_of(play_request(1, 2, 1, prompt)));
    if (!unrouted) {
      EXPECT_EQ(port.payload, 0) << "the prompt plays on PCMU";
      EXPECT_EQ(ch.payload, 0u);
    }
    f.d.main_struct.cur_time = 1000;
    CheckPlayMedia(f.d, &ch);
    switch (c.end) {
      case End::Played:
        for (int i = 0; i < 20 && ch.play_voc.PlayTimes != 0; ++i) {
          ch.net2dsp_ring.read = ch.net2dsp_ring.write;  // the DSP took them
          f.d.main_struct.cur_time += 20510;
          CheckPlayMedia(f.d, &ch);
        }
        break;
      case End::LocalKey: DSP_PlayDTMF(f.d, {1, 10, 0, 1, '5'}); break;
      case End::ReceivedKey: GetDtmfFromRTCall(f.d, 1, '5'); break;
      case End::DspChannelTaken:
        DSP_Control(f.d, 0, 0, &ch);
        f.d.main_struct.cur_time += 20510;
        CheckPlayMedia(f.d, &ch);
        Set_connect_direct(f.d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
        break;
      case End::CodecChange: DspCodecChange(f.d, 1, 8, 1); break;
      case End::StopCommand: StopChannel(f.d, 1); break;
      case End::RequestedUnrouted: Set_connect_direct(f.d, 1, DIRECT_HANDSET, DIRECT_HANDSET); break;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ch.play_voc.playing());
    EXPECT_EQ(ch.payload, c.payload_after);
    EXPECT_EQ(port.payload, static_cast<int32_t>(c.payload_after));
    EXPECT_EQ(f.driver.channel_record(0).activation_block().i32<64>(), coder_for_payload(static_cast<int>(c.payload_after)))
        << "the coder on the DSP";
    EXPECT_EQ(ch.frame_size, c.payload_after == 18 ? 10u : 80u);
    EXPECT_EQ(ch.play_voc.SwitchedFrom, -1) << "nothing is left to put back later";
    const std::vector<SentEvent> want = c.event8 ? std::vector<SentEvent>{{1, kEventPlayEnd}} : std::vector<SentEvent>{};
    EXPECT_EQ(f.events(), want);
  }
}

}  // namespace
}  // namespace voiced
