// Local DTMF playout: digits 100 ms apart from two independent queues, driven by the channel
// timers on an injected clock.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "audio/dtmf.h"
#include "audio/routing.h"
#include "audio/tones.h"
#include "audio_path_checks.h"
#include "captured_stdout.h"
#include "channel/channel.h"
#include "channel/channel_timers.h"
#include "control/events.h"
#include "daemon_fixture.h"

namespace voiced {
namespace {

using test::DaemonFixture;
using test::tone_start;

constexpr int32_t kLocal = 0;
constexpr int32_t kNetwork = 1;
// Times in these tests are multiples of this step, which is why a 100 ms interval is observed as
// 101000 us.
constexpr uint32_t kPassUs = 1000;  // clock step of the simulated passes

// Tests queue digits on channel 1, then move last_time forward by hand and call
// check_system_timer, so the timing is exact and no real time passes.
class Dtmf : public ::testing::Test, public DaemonFixture {
 protected:
  Dtmf() : call(channel(1)) {}
  void route() {
    Set_connect_direct(d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
    // Drops the records written while routing, so tests see only calls caused by digits and tones.
    driver.forget_calls();
  }
  // The 10 is the tone type that stands for a DTMF digit; DspPlay_Tone accepts the same request,
  // as the last test shows.
  int digit(char c, int32_t route = kLocal) { return DSP_PlayDTMF(d, {1, 10, route, 1, c}); }
  // Runs passes until `until`, noting the clock of every digit start the driver saw.
  std::vector<std::pair<uint32_t, test::SignalWrite>> run_until(uint32_t until) {
    std::vector<std::pair<uint32_t, test::SignalWrite>> seen;
    // Writes made before the run are counted here and left out of the result, so a digit that
    // played at once is not returned again.
    size_t known = test::signal_writes(driver).size();
    while (d.main_struct.last_time < until) {
      d.main_struct.last_time += kPassUs;
      check_system_timer(d, call);
      const auto writes = test::signal_writes(driver);
      // One pass may start several digits, one for each route, so all new records are taken and
      // share that pass's clock.
      for (; known < writes.size(); ++known) seen.emplace_back(d.main_struct.last_time, writes[known]);
    }
    return seen;
  }
  // Reads up to the first NUL, so it shows the waiting digits only while the queue is kept
  // terminated.
  std::string queue() const { return std::string(call.dtmf_queue.data()); }

  handle_channel& call;
};

TEST_F(Dtmf, ThreeDigitsPlay100MsApart) {
  route();
  d.main_struct.last_time = 50000;
  digit('1');
  digit('2');
  digit('3');
  EXPECT_EQ(test::signal_writes(driver), (std::vector{tone_start(0, 1, 120)})) << "the first digit plays at once";
  EXPECT_EQ(queue(), "23");
  EXPECT_EQ(call.tone_type, 10u);

  // Counting from 50000, the second digit starts at 151000 and the third at 252000. The burst ends
  // one interval later, at 353000, well before the run stops at 450000.
  const auto seen = run_until(50000 + 400000);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, tone_start(0, 2, 120));
  EXPECT_EQ(seen[1].second, tone_start(0, 3, 120));
  // Each digit starts in the first pass at least 100 ms after the previous one.
  EXPECT_EQ(seen[0].first, 50000u + 101000u);
  EXPECT_EQ(seen[1].first, seen[0].first + 101000u);
  EXPECT_EQ(call.tone_type, 0u) << "the burst has ended";
  EXPECT_EQ(call.dtmf_timer, 0);
}

TEST_F(Dtmf, BurstEndsOneIntervalAfterTheLastDigit) {
  route();
  digit('9');
  // The pass at exactly 100000 still finds the interval running; the one at 101000 ends it. An
  // empty queue does not end the burst early, so a digit arriving within this time would wait its
  // turn.
  run_until(100000);
  EXPECT_EQ(call.tone_type, 10u);
  run_until(101000);
  EXPECT_EQ(call.tone_type, 0u);
}

TEST_F(Dtmf, DigitCodes) {
  route();
  const std::pair<char, int32_t> keys[] = {{'0', 0}, {'5', 5}, {'9', 9}, {'*', 10}, {'#', 11}};
  for (const auto& [key, code] : keys) {
    driver.forget_calls();
    // Clearing the tone type ends the previous key's burst by hand; otherwise every key after the
    // first would be queued and write no record.
    call.tone_type = 0;
    digit(key);
    EXPECT_EQ(test::signal_writes(driver), (std::vector{tone_start(0, code, 120)})) << key;
  }
}

TEST_F(Dtmf, CharactersThatAreNoKeysAreRefused) {
  route();
  // An accepted digit finishes a pending tone timer, so a value left standing here proves that the
  // key is checked before anything is changed.
  call.tone_timer = 1;
  for (char c : {'A', 'a', ' ', '\0', '\x7f', '+', 'D'}) {
    test::CapturedStdout out;
    EXPECT_EQ(digit(c), -1) << int(c);
    EXPECT_NE(out.text().find("not a DTMF key"), std::string::npos) << int(c);
  }
  EXPECT_TRUE(driver.calls().empty());
  EXPECT_EQ(call.tone_type, 0u);
  EXPECT_EQ(call.tone_timer, 1) << "a refused request changes nothing";
  EXPECT_EQ(queue(), "");

  // A digit now playing would send the next one to the queue, so this covers refusal on the
  // queueing path as well.
  digit('1');
  EXPECT_EQ(digit('B'), -1);
  EXPECT_EQ(queue(), "") << "nor is it queued behind a playing digit";
}

TEST_F(Dtmf, QueueHolds39DigitsAndDropsTheRest) {
  route();
  digit('0');  // plays
  // The filler cycles through '1' to '9', so a '#' found later could only be the extra digit. The
  // '0' is already playing and takes no place in the queue.
  for (int i = 0; i < 39; ++i) digit(static_cast<char>('1' + i % 9));
  ASSERT_EQ(queue().size(), 39u);
  digit('#');
  EXPECT_EQ(queue().size(), 39u);
  EXPECT_EQ(queue().find('#'), std::string::npos) << "the 40th waiting digit is dropped";
  // Index 39 has to stay NUL: it ends the string when all 39 places before it are taken.
  EXPECT_EQ(call.dtmf_queue[39], '\0');
}

TEST_F(Dtmf, RoutesQueueIndependently) {
  route();
  digit('1', kLocal);
  digit('2', kLocal);
  digit('7', kNetwork);
  digit('8', kNetwork);
  // The last argument, 2, is the network route in the signal record. Each route has its own queue
  // and its own busy mark, tone_type for local and dtmf_net_fg for network, so both first digits
  // play at once.
  EXPECT_EQ(test::signal_writes(driver), (std::vector{tone_start(0, 1, 120), tone_start(0, 7, 120, 2)}))
      << "the network digit does not wait for the local queue";
  EXPECT_EQ(queue(), "2");
  EXPECT_EQ(std::string(call.dtmf_net_queue.data()), "8");
  EXPECT_EQ(call.dtmf_net_fg, 10u);

  const auto seen = run_until(300000);
  std::vector<test::SignalWrite> writes;
  for (const auto& s : seen) writes.push_back(s.second);
  // Both second digits have the same waiting time, and the local one is written first.
  EXPECT_EQ(writes, (std::vector{tone_start(0, 2, 120), tone_start(0, 8, 120, 2)}));
  EXPECT_EQ(call.dtmf_net_fg, 0u);
  EXPECT_EQ(call.tone_type, 0u);
}

TEST_F(Dtmf, DigitReportsAPendingToneEndAndStopsVoicePlayback) {
  route();
  listen_for_events();
  DspPlay_Tone(d, {1, 2, 0, 50, 0});
  driver.forget_calls();
  call.play_voc.PlayTimes = 1;
  call.play_voc.ReportEnd = 1;
  call.play_voc.ItemList = std::make_unique<PLAYDATA>();
  // CurItem only points into the item that ItemList owns, so the list has to be set before it.
  call.play_voc.CurItem = call.play_voc.ItemList.get();
  digit('3', kNetwork);
  EXPECT_EQ(call.tone_timer, 0) << "the tone's timer is done";
  EXPECT_EQ(events(), (std::vector<test::SentEvent>{{1, kEventToneEnd}})) << "its end is reported, not lost";
  EXPECT_EQ(call.play_voc.PlayTimes, 1) << "a network-route digit leaves the playback";
  digit('3', kLocal);
  EXPECT_EQ(call.play_voc.PlayTimes, 0);
  EXPECT_FALSE(call.play_voc.playing());
  // Reading the events also uses them up: the tone end seen above does not appear again, only the
  // new playback end.
  EXPECT_EQ(events(), (std::vector<test::SentEvent>{{1, kEventPlayEnd}})) << "the stopped playback reports its end";
  EXPECT_EQ(call.tone_type, 10u) << "the digit takes over the tone type";
  EXPECT_EQ(test::signal_writes(driver), (std::vector{tone_start(0, 3, 120, 2), tone_start(0, 3, 120)}))
      << "the running tone gets no stop request of its own";
  run_until(6000000);
  EXPECT_TRUE(events().empty()) << "the tone's end is reported once";
}

TEST_F(Dtmf, WithoutDspChannelTheQueueStillDrains) {
  // Without route() the call has no DSP channel. The timers still work through the queue and end
  // the burst, so the digits are dropped silently and the call does not stay busy.
  digit('1');
  digit('2');
  EXPECT_EQ(call.tone_type, 10u);
  run_until(300000);
  EXPECT_EQ(queue(), "");
  EXPECT_EQ(call.tone_type, 0u);
  EXPECT_TRUE(driver.calls().empty());
}

TEST_F(Dtmf, TelephoneEventsPlayOnTheLocalRoute) {
  route();
  EXPECT_EQ(GetDtmfFromRTCall(d, 1, '#'), 0);
  EXPECT_EQ(test::signal_writes(driver), (std::vector{tone_start(0, 11, 120)}));
  EXPECT_EQ(call.tone_type, 10u);
  // The same unknown-channel case gives -1 from DSP_PlayDTMF, as the last test checks.
  EXPECT_EQ(GetDtmfFromRTCall(d, 42, '1'), 0) << "an unknown channel is no error here";
}

// A key from the far end is heard here: it ends a playback to the local user (reported as any
// end is) and leaves one going to the far end alone.
TEST_F(Dtmf, TelephoneEventsEndOnlyAPlaybackToTheLocalUser) {
  route();
  listen_for_events();
  for (uint32_t mode : {1u, 2u}) {
    call.play_voc.PlayTimes = 1;
    call.play_voc.PlayMode = mode;
    call.play_voc.ReportEnd = 1;
    call.play_voc.ItemList = std::make_unique<PLAYDATA>();
    call.play_voc.CurItem = call.play_voc.ItemList.get();
    GetDtmfFromRTCall(d, 1, '7');
    EXPECT_EQ(call.play_voc.playing(), mode == 1) << "mode " << mode;
    const std::vector<test::SentEvent> want =
        mode == 1 ? std::vector<test::SentEvent>{} : std::vector<test::SentEvent>{{1, kEventPlayEnd}};
    EXPECT_EQ(events(), want) << "mode " << mode;
    // Lets the first key's burst run out, so that the key for the next mode starts with no digit
    // playing.
    run_until(d.main_struct.last_time + 200000);
  }
}

TEST_F(Dtmf, ToneType10OfCommand12PlaysTheDigit) {
  route();
  DspPlay_Tone(d, {1, 10, kNetwork, 5, '*'});
  // The digit length stays 120 although the fourth field is 5 here and 1 in digit(), so that field
  // does not set it.
  EXPECT_EQ(test::signal_writes(driver), (std::vector{tone_start(0, 10, 120, 2)}));
  EXPECT_EQ(DSP_PlayDTMF(d, {9, 10, 0, 5, '1'}), -1);
}

}  // namespace
}  // namespace voiced
