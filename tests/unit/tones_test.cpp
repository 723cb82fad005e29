// Tone commands: what each tone type plays and stores, the tone timer and its end event, and
// ring tones by name.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "audio/routing.h"
#include "audio/tones.h"
#include "audio_path_checks.h"
#include "channel/channel.h"
#include "channel/channel_timers.h"
#include "captured_stdout.h"
#include "daemon_fixture.h"

namespace voiced {
namespace {

using test::DaemonFixture;
using test::SentEvent;
using test::tone_start;
using test::tone_stop;

// A fresh daemon with call 1 routed to the handset (DSP channel 0), its driver log emptied.
struct RoutedCall : DaemonFixture {
  // The log is emptied after the routing, so the checks see only the driver calls made by the
  // tones.
  RoutedCall() : call(channel(1)) {
    Set_connect_direct(d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
    driver.forget_calls();
  }
  handle_channel& call;
};

TEST(ToneTypes, WhatEachTypePlaysStoresAndArms) {
  struct Case {
    // duration is in tenths of a second: 20 stands for 2000 ms.
    int32_t type, duration;
    std::vector<test::SignalWrite> writes;  // after the stop of the previous tone (none: 0)
    uint32_t stored;
    uint32_t timer_ms;
  };
  // The type is not always the tone played. Types 40 and 46 play and store 4 and 10, which is 36
  // less, while their neighbours 39 and 47 do nothing. Type 4 plays tone 14 for just 40 ms but is
  // stored as 4 and timed for the full 3000 ms. Type 20 stops the previous tone and starts none.
  const Case cases[] = {
      {1, 20, {tone_stop(0, 0), tone_start(0, 1, 2000)}, 1, 2000},
      {3, 7, {tone_stop(0, 0), tone_start(0, 3, 700)}, 3, 700},
      {4, 30, {tone_stop(0, 0), tone_start(0, 14, 40)}, 4, 3000},
      {6, 1, {tone_stop(0, 0), tone_start(0, 6, 100)}, 6, 100},
      {40, 2, {tone_stop(0, 0), tone_start(0, 4, 200)}, 4, 200},
      {46, 5, {tone_stop(0, 0), tone_start(0, 10, 500)}, 10, 500},
      {7, 20, {}, 0, 0},
      {39, 20, {}, 0, 0},
      {47, 20, {}, 0, 0},
      {20, 20, {tone_stop(0, 0)}, 0, 0},
  };
  for (const Case& c : cases) {
    // A new daemon for each case, so no tone is playing and the first stop carries 0.
    RoutedCall f;
    f.d.main_struct.last_time = 1000;
    EXPECT_EQ(DspPlay_Tone(f.d, {1, c.type, 0, c.duration, 0}), 0);
    SCOPED_TRACE(testing::Message() << "tone type " << c.type << " duration " << c.duration);
    EXPECT_EQ(test::signal_writes(f.driver), c.writes);
    EXPECT_EQ(f.call.tone_type, c.stored);
    EXPECT_EQ(f.call.tone_time, c.timer_ms);
    if (c.timer_ms) {
      EXPECT_EQ(f.call.tone_timer, 1);
      // The clock counts microseconds and the deadline lies one past the full time: type 1 for
      // 2000 ms, started at 1000, gives 2001001.
      EXPECT_EQ(f.call.tone_deadline, 1000u + c.timer_ms * 1000u + 1u);
    } else {
      EXPECT_EQ(f.call.tone_timer, 0);
    }
  }
}

TEST(ToneTypes, BeepEndsWithEvent6After3000Ms) {
  RoutedCall f;
  f.listen_for_events();
  f.d.main_struct.last_time = 0;
  DspPlay_Tone(f.d, {1, 4, 0, 30, 0});
  // Started at 0, the deadline is 3000001, so at exactly 3000000 the tone is still running and no
  // event may be sent.
  f.d.main_struct.last_time = 3000000;
  check_system_timer(f.d, f.call);
  EXPECT_TRUE(f.events().empty());
  f.d.main_struct.last_time = 3000001;
  check_system_timer(f.d, f.call);
  // One event for channel 1, although the timer was checked twice.
  EXPECT_EQ(f.events(), (std::vector<SentEvent>{{1, 6}}));
  EXPECT_EQ(f.call.tone_type, 4u) << "the tone type outlives the timer";
}

TEST(ToneTypes, NewToneStopsTheRunningOneAndEmptiesTheDigitQueue) {
  RoutedCall f;
  DspPlay_Tone(f.d, {1, 2, 0, 50, 0});
  // Two digits still waiting, closed by a NUL.
  f.call.dtmf_queue = {'4', '5', '\0'};
  f.driver.forget_calls();
  DspPlay_Tone(f.d, {1, 3, 0, 10, 0});
  // The stop names tone 2, the one that was playing, and comes before the start of tone 3.
  EXPECT_EQ(test::signal_writes(f.driver), (std::vector{tone_stop(0, 2), tone_start(0, 3, 1000)}));
  // A NUL in the first place is what makes the queue empty.
  EXPECT_EQ(f.call.dtmf_queue[0], '\0');
}

TEST(ToneTypes, DurationZeroStopsWhateverTheType) {
  // With a duration, type 7 does nothing at all, as the table above shows; with zero it must still
  // stop the tone.
  for (int32_t type : {2, 7, 10}) {
    RoutedCall f;
    DspPlay_Tone(f.d, {1, 2, 0, 50, 0});
    f.driver.forget_calls();
    EXPECT_EQ(DspPlay_Tone(f.d, {1, type, 0, 0, '1'}), 0);
    // The stop carries the stored tone 2, whatever type the command names.
    EXPECT_EQ(test::signal_writes(f.driver), (std::vector{tone_stop(0, 2)})) << "type " << type;
    EXPECT_EQ(f.call.tone_type, 0u);
    EXPECT_EQ(f.call.tone_timer, 0);
    EXPECT_EQ(f.call.tone_deadline, 0u);
  }
}

TEST(ToneTypes, WithoutDspChannelTheTimerStillRuns) {
  DaemonFixture f;
  // Never routed, so the channel has no DSP channel and the driver must stay untouched.
  handle_channel& call = f.channel(1);
  f.d.main_struct.last_time = 10;
  EXPECT_EQ(DspPlay_Tone(f.d, {1, 2, 0, 20, 0}), 0);
  EXPECT_TRUE(f.driver.calls().empty());
  EXPECT_EQ(call.tone_type, 2u);
  EXPECT_EQ(call.tone_timer, 1);
  EXPECT_EQ(call.tone_time, 2000u);
  EXPECT_EQ(call.tone_deadline, 10u + 2000001u);

  DspPlay_Tone(f.d, {1, 2, 0, 0, 0});
  EXPECT_EQ(call.tone_type, 2u) << "without a DSP channel the stored type stays";
  // The timer is cleared all the same, so no end event can follow.
  EXPECT_EQ(call.tone_timer, 0);
}

// A negative duration is refused whole: the tone that plays keeps playing and its timer keeps
// running. A duration longer than the tone timer can time is held at that limit for both the
// DSP and the timer, so event 6 comes when the DSP stops.
TEST(ToneDurations, NegativeRefusedLongHeldAtWhatTheTimerCanTime) {
  struct Case {
    const char* what;
    // Leaves only the duration open, so the same checks run on each way of starting a tone.
    std::function<int(Daemon&, int32_t)> command;
    int32_t tone;  // the tone number it plays
  };
  const Case cases[] = {
      {"dial tone", [](Daemon& d, int32_t t) { return DspPlay_Tone(d, {1, 1, 0, t, 0}); }, 1},
      {"ring type 43", [](Daemon& d, int32_t t) { return DspPlay_Tone(d, {1, 43, 0, t, 0}); }, 7},
      {"ring tone by name", [](Daemon& d, int32_t t) { return DspPlay_Tone_byname(d, 1, "none", t); }, 2},
  };
  constexpr int32_t kMaxMs = static_cast<int32_t>(kMaxTimerMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The smallest int32_t has no positive counterpart, so a sign change in the code could not
    // cope with it.
    for (int32_t negative : {-1, std::numeric_limits<int32_t>::min()}) {
      RoutedCall f;
      f.d.main_struct.last_time = 1000;
      DspPlay_Tone(f.d, {1, 3, 0, 20, 0});  // busy tone for 2 s
      f.driver.forget_calls();
      // The clock moves on before the refused command: a restarted timer would end at 2005001,
      // while the untouched one keeps 2001001.
      f.d.main_struct.last_time = 5000;
      test::CapturedStdout out;
      // A refusal still returns 0; -1 is kept for an unknown channel.
      EXPECT_EQ(c.command(f.d, negative), 0);
      EXPECT_NE(out.text().find("negative tone duration " + std::to_string(negative) + " refused"),
                std::string::npos)
          << out.text();
      EXPECT_TRUE(f.driver.calls().empty()) << "nothing reaches the DSP";
      EXPECT_EQ(f.call.tone_type, 3u);
      EXPECT_EQ(f.call.tone_timer, 1);
      EXPECT_EQ(f.call.tone_deadline, 1000u + 2000001u) << "the busy tone's timer runs on";
    }
    // The limit itself, one tenth above it, and the largest value, whose product with 100 does not
    // fit an int32_t. All three must end up at exactly kMaxMs.
    for (int32_t tenths : {kMaxMs / 100, kMaxMs / 100 + 1, std::numeric_limits<int32_t>::max()}) {
      RoutedCall f;
      f.d.main_struct.last_time = 1000;
      test::CapturedStdout out;
      EXPECT_EQ(c.command(f.d, tenths), 0);
      out.text();
      EXPECT_EQ(test::signal_writes(f.driver), (std::vector{tone_stop(0, 0), tone_start(0, c.tone, kMaxMs)}))
          << tenths;
      EXPECT_EQ(f.call.tone_time, kMaxTimerMs);
      EXPECT_EQ(f.call.tone_deadline, 1000u + kMaxTimerMs * 1000u + 1u) << tenths;
    }
  }
}

TEST(ToneTypes, UnknownChannel) {
  DaemonFixture f;
  EXPECT_EQ(DspPlay_Tone(f.d, {5, 1, 0, 10, 0}), -1);
  EXPECT_EQ(DspPlay_Tone_byname(f.d, 5, "x", 10), -1);
  EXPECT_TRUE(f.driver.calls().empty());
}

// Writes a ring tone's name into its fixed-size field. The field is cleared first and the copy
// stops one short of its size, so a NUL always remains at the end, even after a name that is too
// long.
void name_ring(voice_data_t& voice, size_t n, const char* name) {
  auto& field = voice.user_def_ring[n].name;
  field.fill('\0');
  std::strncpy(field.data(), name, field.size() - 1);
}

TEST(ToneByName, MatchesRingToneNamesWithoutRegardToCase) {
  struct Case {
    std::string name;
    int32_t tone;
  };
  // A match plays its position plus 4: Office at 0 gives 4, Bells at 3 gives 7. The empty name
  // gives 8, from position 4, although position 6 is empty too.
  const Case cases[] = {
      {"Office", 4},      {"office", 4},   {"OFFICE", 4},
      {"Bells", 7},       {"bELLS", 7},    {"Bell", 2},  // a prefix is no match: ringback
      {"unknown", 2},     {"", 8},         // the first entry with an empty name
      {std::string("Bells\0junk", 10), 7},  // the name ends at its NUL
  };
  for (const Case& c : cases) {
    RoutedCall f;
    // Fills all ten entries first, so the only empty names are the two set on purpose below.
    for (size_t n = 0; n < 10; ++n) name_ring(f.d.voice_data, n, "filler");
    name_ring(f.d.voice_data, 0, "Office");
    name_ring(f.d.voice_data, 3, "Bells");
    name_ring(f.d.voice_data, 4, "");
    name_ring(f.d.voice_data, 6, "");
    f.d.main_struct.last_time = 0;
    EXPECT_EQ(DspPlay_Tone_byname(f.d, 1, c.name, 15), 0);
    SCOPED_TRACE(testing::Message() << "name '" << c.name << "'");
    EXPECT_EQ(test::signal_writes(f.driver), (std::vector{tone_stop(0, 0), tone_start(0, c.tone, 1500)}));
    EXPECT_EQ(f.call.tone_type, static_cast<uint32_t>(c.tone));
    EXPECT_EQ(f.call.tone_time, 1500u);
  }
}

TEST(ToneByName, DurationZeroAndNoDspChannel) {
  RoutedCall f;
  DspPlay_Tone_byname(f.d, 1, "x", 10);
  f.driver.forget_calls();
  // With a duration of zero the name no longer matters: the tone that plays is stopped.
  DspPlay_Tone_byname(f.d, 1, "x", 0);
  EXPECT_EQ(test::signal_writes(f.driver), (std::vector{tone_stop(0, 2)}));
  EXPECT_EQ(f.call.tone_type, 0u);
  EXPECT_EQ(f.call.tone_timer, 0);

  // A second daemon whose channel is never routed: the name is still resolved and stored and the
  // timer still runs, but nothing reaches the driver.
  DaemonFixture g;
  handle_channel& idle = g.channel(2);
  DspPlay_Tone_byname(g.d, 2, "x", 10);
  EXPECT_TRUE(g.driver.calls().empty());
  EXPECT_EQ(idle.tone_type, 2u);
  EXPECT_EQ(idle.tone_timer, 1);
  EXPECT_EQ(idle.tone_time, 1000u);
}

}  // namespace
}  // namespace voiced
