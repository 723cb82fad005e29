// The audio path on the real daemon with the simulated DSP, driven through the UI agent's FIFO:
// what routing, gain steps and the conference commands write to the DSP (the simulator's trace),
// and what tones and local DTMF digits sound like on the handset receiver (its output file).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "client/payloads.h"
#include "signal_analysis.h"
#include "sim_phone.h"

namespace voiced::test {
namespace {

using namespace std::chrono_literals;
using client::channel_payload;
using client::conf_payload;
using client::gain_payload;
using client::route_payload;
using client::tone_payload;

// Direction numbers as the commands carry them.
constexpr int32_t kHandset = 1, kSpeaker = 2, kHeadset = 3, kMic = 4, kHandsetIn = 7;

bool is_write(const TraceEntry& e) { return e.str("op") == "write"; }

// The last entry from `from` on that carries `key`.
std::optional<TraceEntry> last_with(const DspTrace& trace, const std::string& key, size_t from) {
  auto found = trace.find([&](const TraceEntry& e) { return e.num(key) || e.str(key); }, from);
  if (found.empty()) return std::nullopt;
  return found.back();
}

// ---------------------------------------------------------------------------------------------
// Routing and gains: what the DSP channel is told.

class AudioRouting : public SimPhoneTest {};

// One route command after the other on the same call, with what the DSP channel ends up with.
// The gains are those of the gain model at the provisioned settings (every gain setting 10, a
// new handset) and volume level 5.
struct RouteStep {
  const char* what;
  int32_t input, output;
  int64_t in_user, out_user;
  int64_t analog_in, analog_out, digital_in, digital_out;
  const char* ec;
  size_t aec_writes;  // ACOUSTIC_EC_CNFG_CMD_E records written by this step
  size_t closes;      // a call that already owns DSP channel 0 has it closed and opened again
};

constexpr RouteStep kRouteSteps[] = {
    {"handset", kHandsetIn, kHandset, 0, 0, 21, 5, 26, 51, "line", 0, 0},
    {"loudspeaker, hands-free microphone", kMic, kSpeaker, 2, 3, 27, 7, 33, 39, "acoustic", 1, 1},
    {"loudspeaker again: the acoustic canceller stays as it is", kMic, kSpeaker, 2, 3, 27, 7, 33, 39, "acoustic", 0,
     1},
    {"back to the handset", kHandsetIn, kHandset, 0, 0, 21, 5, 26, 51, "line", 0, 1},
    {"headset in both directions", kHeadset, kHeadset, 1, 1, 24, 10, 26, 47, "line", 0, 1},
};

TEST_F(AudioRouting, EachRouteOpensChannelZeroWithTheCoderUsersGainsAndEchoCanceller) {
  ASSERT_TRUE(run(3, channel_payload(1)));
  ASSERT_TRUE(run(11, client::codec_payload(1, 0)));
  for (const RouteStep& step : kRouteSteps) {
    SCOPED_TRACE(step.what);
    const size_t mark = trace_now().size();
    ASSERT_TRUE(run(4, route_payload(1, step.input, step.output)));
    const std::string calls = trace.dump(mark);

    auto failed = trace.find([](const TraceEntry& e) { return e.num("result").value_or(0) != 0; }, mark);
    EXPECT_TRUE(failed.empty()) << calls;
    auto elsewhere = trace.find([](const TraceEntry& e) { return is_write(e) && e.ch() != 0; }, mark);
    EXPECT_TRUE(elsewhere.empty()) << "only DSP channel 0 is configured\n" << calls;

    EXPECT_EQ(trace.calls("CLOSE_CHANNEL_CMD_E", 0, mark).size(), step.closes) << calls;
    EXPECT_EQ(trace.calls("OPEN_CHANNEL_CMD_E", 0, mark).size(), 1u) << calls;
    auto active = trace.calls("ACTIVE_REGULAR_CHANNEL_CMD_E", 0, mark);
    ASSERT_EQ(active.size(), 1u) << calls;
    EXPECT_EQ(active[0].num("coder"), 4) << "PCMU";

    // The last codec block written holds both selections with their analog gains.
    auto codec = trace.calls("CODEC_CNFG_CMD_E", 0, mark);
    ASSERT_FALSE(codec.empty()) << calls;
    EXPECT_EQ(codec.back().num("in_user"), step.in_user) << codec.back().line;
    EXPECT_EQ(codec.back().num("out_user"), step.out_user) << codec.back().line;
    EXPECT_EQ(codec.back().num("analog_gain.in"), step.analog_in) << codec.back().line;
    EXPECT_EQ(codec.back().num("analog_gain.out"), step.analog_out) << codec.back().line;

    auto digital = last_with(trace, "digital_gain.in", mark);
    ASSERT_TRUE(digital) << calls;
    EXPECT_EQ(digital->num("digital_gain.in"), step.digital_in) << digital->line;
    EXPECT_EQ(digital->num("digital_gain.out"), step.digital_out) << digital->line;

    auto ec = last_with(trace, "ec", mark);
    ASSERT_TRUE(ec) << calls;
    EXPECT_EQ(ec->str("ec"), step.ec) << ec->line;
    EXPECT_EQ(trace.calls("ACOUSTIC_EC_CNFG_CMD_E", 0, mark).size(), step.aec_writes) << calls;
  }
}

// Volume steps on the handset output: the output's analog gain follows the level (5 at level 5,
// one less per level up), the digital gain stays 51 below level 10, and the standby reset of the
// handset gives an analog base of 5 - 10, limited to 0.
struct GainStep {
  const char* what;
  int32_t kind, step;
  bool reprograms;
  int64_t analog_out, digital_out;
};

constexpr GainStep kGainSteps[] = {
    {"up to level 6", 2, 1, true, 4, 51},
    {"up to level 7 (kind 3 acts as 2)", 3, 1, true, 3, 51},
    {"down to level 6", 2, -1, true, 4, 51},
    {"kind 5 changes nothing", 5, 1, false, 0, 0},
    {"standby reset", 2, 0, true, 0, 51},
};

TEST_F(AudioRouting, VolumeStepsReprogramTheHandsetOutputGains) {
  ASSERT_TRUE(routed_call(1, kHandsetIn, kHandset));
  for (const GainStep& g : kGainSteps) {
    SCOPED_TRACE(g.what);
    const size_t mark = trace_now().size();
    ASSERT_TRUE(run(13, gain_payload(1, g.kind, g.step)));
    const std::string calls = trace.dump(mark);
    const auto writes = trace.find(is_write, mark);
    if (!g.reprograms) {
      EXPECT_TRUE(writes.empty()) << calls;
      continue;
    }
    EXPECT_TRUE(trace.calls("OPEN_CHANNEL_CMD_E", 0, mark).empty()) << "a gain step does not re-open\n" << calls;
    auto codec = trace.calls("CODEC_CNFG_CMD_E", 0, mark);
    ASSERT_FALSE(codec.empty()) << calls;
    EXPECT_EQ(codec.back().num("in_user"), 0) << codec.back().line;
    EXPECT_EQ(codec.back().num("out_user"), 0) << codec.back().line;
    EXPECT_EQ(codec.back().num("analog_gain.in"), 21) << "the input does not depend on the level";
    EXPECT_EQ(codec.back().num("analog_gain.out"), g.analog_out) << codec.back().line;
    auto digital = last_with(trace, "digital_gain.out", mark);
    ASSERT_TRUE(digital) << calls;
    EXPECT_EQ(digital->num("digital_gain.in"), 26) << digital->line;
    EXPECT_EQ(digital->num("digital_gain.out"), g.digital_out) << digital->line;
    auto ec = trace.calls("SET_CHANNEL_CMD_E", 0, mark);
    ASSERT_FALSE(ec.empty()) << "echo cancellation is set up again\n" << calls;
    EXPECT_EQ(ec.back().str("ec"), "line");
  }
}

// ---------------------------------------------------------------------------------------------
// Three-way conference: the second call gets DSP channel 1 and the DSP mixes the two.

class AudioConference : public SimPhoneTest {};

TEST_F(AudioConference, JoinOpensChannelOneAndMixesItPartReleasesBoth) {
  ASSERT_TRUE(routed_call(1, kHandsetIn, kHandset));
  ASSERT_TRUE(run(3, channel_payload(2)));

  const size_t join_mark = trace_now().size();
  ASSERT_TRUE(run(16, conf_payload(1, 2)));
  std::string calls = trace.dump(join_mark);
  EXPECT_TRUE(trace.calls("OPEN_CHANNEL_CMD_E", 0, join_mark).empty()) << "call 1 keeps its channel\n" << calls;
  auto open = trace.find([](const TraceEntry& e) { return e.is_call("OPEN_CHANNEL_CMD_E", 1); }, join_mark);
  ASSERT_EQ(open.size(), 1u) << calls;
  auto active = trace.calls("ACTIVE_REGULAR_CHANNEL_CMD_E", 1, join_mark);
  ASSERT_EQ(active.size(), 1u) << calls;
  EXPECT_EQ(active[0].num("coder"), 4);

  auto joins = trace.find([](const TraceEntry& e) { return e.name() == "SET_3WAYCONF_CMD_E"; }, join_mark);
  ASSERT_EQ(joins.size(), 1u) << calls;
  EXPECT_EQ(joins[0].ch(), 1) << "written on the second call's DSP channel";
  EXPECT_EQ(joins[0].num("conf_other"), 0);
  EXPECT_EQ(joins[0].num("mode"), 1);
  EXPECT_EQ(joins[0].num("result"), 0);
  EXPECT_GT(joins[0].num("t_ns"), active[0].num("t_ns")) << "mixed once channel 1 is open";

  const size_t part_mark = trace_now().size();
  ASSERT_TRUE(run(25, conf_payload(1, 2)));
  calls = trace.dump(part_mark);
  auto parts = trace.find([](const TraceEntry& e) { return e.name() == "SET_3WAYCONF_CMD_E"; }, part_mark);
  ASSERT_EQ(parts.size(), 1u) << calls;
  EXPECT_EQ(parts[0].ch(), 0) << "written on the first call's DSP channel";
  EXPECT_EQ(parts[0].num("conf_other"), 1);
  EXPECT_EQ(parts[0].num("mode"), 0);
  EXPECT_EQ(parts[0].num("result"), 0);
  for (int ch : {0, 1}) {
    auto closes = trace.calls("CLOSE_CHANNEL_CMD_E", ch, part_mark);
    ASSERT_EQ(closes.size(), 1u) << "DSP channel " << ch << " released\n" << calls;
    EXPECT_GT(closes[0].num("t_ns"), parts[0].num("t_ns"));
  }
}

// ---------------------------------------------------------------------------------------------
// Tones and local DTMF: what the user hears on the handset receiver.

class AudioTones : public SimPhoneTest {
 protected:
  // The handset receiver's audio, once it reaches `until_sample`: the simulator writes its
  // files once a second while audio flows, so this polls (up to 3 s).
  std::vector<int16_t> handset_audio_until(int64_t until_sample) {
    std::vector<int16_t> audio;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    for (;;) {
      if (auto pcm = receiver("out-handset.wav")) audio = std::move(*pcm);
      if (static_cast<int64_t>(audio.size()) >= until_sample || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(50ms);
    }
    return audio;
  }

  // A digit request on the local route, as command 12 carries it.
  ::testing::AssertionResult send_local_digit(char digit) {
    if (ui->send(12, tone_payload(1, 10, 0, 1, digit))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ui->error();
  }

  std::optional<size_t> wait_digit_started(int64_t code, size_t from) {
    return trace.wait_for(
        [&](const TraceEntry& e) {
          return e.is_call("SEND_EXTENDED_IBS_STRING_CMD_E", 0) && e.num("digit") == code && e.num("net") == 0;
        },
        3s, from);
  }
};

// Power of each frequency relative to the window's mean square: about 0.5 for each of two
// equal tones, 0 for a frequency that is absent.
double share(std::span<const int16_t> window, double freq) {
  const double level = rms(window);
  return level > 0 ? goertzel_power(window, freq) / (level * level) : 0;
}

TEST_F(AudioTones, DialToneSoundsForItsDurationAndItsEndIsReportedToTheUiAgent) {
  ASSERT_TRUE(ui->hello());
  ASSERT_TRUE(routed_call(1, kHandsetIn, kHandset));
  const size_t mark = trace_now().size();
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(ui->send(12, tone_payload(1, 1, 0, 10, 0)));

  auto started = trace.wait_for(
      [](const TraceEntry& e) { return e.is_call("SEND_EXTENDED_IBS_STRING_CMD_E", 0) && e.num("tone"); }, 3s, mark);
  ASSERT_TRUE(started) << trace.dump(mark);
  const TraceEntry start = trace.entries()[*started];
  EXPECT_EQ(start.num("tone"), 1) << "the dial tone's entry";
  EXPECT_EQ(start.num("duration"), 1000);
  EXPECT_EQ(start.num("net"), 0);

  auto ended = ui->wait_event(6, 3000);
  const auto reported_after = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(ended) << "event 6 when the tone timer ends";
  EXPECT_EQ(ended->channel, 1u);
  EXPECT_GE(reported_after, 950ms);
  EXPECT_LE(reported_after, 1600ms);

  // Up to 200 ms before the tone (the receiver file starts with the simulator), the tone, and
  // 400 ms after its end.
  const int64_t at = trace_time_to_sample(trace, *start.num("t_ns"));
  const int64_t ms = kSampleRate / 1000;
  constexpr int64_t kWindow = 50 * kSampleRate / 1000;
  const int64_t before = std::min<int64_t>(at, 200 * ms) / kWindow * kWindow;
  const std::vector<int16_t> audio = handset_audio_until(at + 1400 * ms);
  ASSERT_GE(static_cast<int64_t>(audio.size()), at + 1400 * ms) << "out-handset.wav too short";

  // 50 ms windows, aligned on the command: both dial-tone frequencies in every window the tone
  // covers, silence elsewhere; a window the tone only partly covers (it starts on the simulator's
  // 10 ms tick) may hold either.
  int64_t first_on = -1, last_on = -1, on_windows = 0;
  for (int64_t w = at - before; w + kWindow <= at + 1400 * ms; w += kWindow) {
    const std::span<const int16_t> window(audio.data() + w, static_cast<size_t>(kWindow));
    const double level = rms(window);
    if (level < 1.0) continue;  // silence
    const bool dial = share(window, 350) > 0.3 && share(window, 440) > 0.3;
    const bool start_edge = w + kWindow == at;
    const bool end_edge = first_on >= 0 && std::abs(w + kWindow / 2 - (first_on + 1000 * ms)) <= kWindow;
    EXPECT_TRUE(dial || start_edge || end_edge)
        << "sound other than the dial tone at " << (w - at) / ms << " ms, rms " << level;
    if (!dial) continue;
    if (first_on < 0) first_on = w;
    last_on = w + kWindow;
    ++on_windows;
  }
  ASSERT_GE(first_on, 0) << "no dial tone on the handset receiver";
  EXPECT_LE(std::abs(first_on - at), 60 * ms) << "starts with the command";
  EXPECT_NEAR(static_cast<double>(last_on - first_on) / ms, 1000.0, 60.0) << "lasts its duration";
  EXPECT_EQ(on_windows * kWindow, last_on - first_on) << "without a break";
  const std::span<const int16_t> after(audio.data() + at + 1100 * ms, static_cast<size_t>(300 * ms));
  EXPECT_LT(rms(after), 1.0) << "silent after the tone";
}

TEST_F(AudioTones, ALocalDigitIsHeardOnTheHandsetAndANonKeyIsRefused) {
  ASSERT_TRUE(routed_call(1, kHandsetIn, kHandset));
  const size_t refused_mark = trace_now().size();
  ASSERT_TRUE(run(12, tone_payload(1, 10, 0, 1, 'x')));
  EXPECT_TRUE(trace.find(is_write, refused_mark).empty()) << trace.dump(refused_mark);
  EXPECT_NE(daemon->output().find("not a DTMF key (0x78)"), std::string::npos) << daemon->output();

  const size_t mark = trace_now().size();
  ASSERT_TRUE(send_local_digit('5'));
  auto played = wait_digit_started(5, mark);
  ASSERT_TRUE(played) << trace.dump(mark);
  const int64_t at = trace_time_to_sample(trace, *trace.entries()[*played].num("t_ns"));
  const std::vector<int16_t> audio = handset_audio_until(at + kSampleRate / 2);
  ASSERT_GT(static_cast<int64_t>(audio.size()), at) << "out-handset.wav too short";
  EXPECT_EQ(detect_dtmf(audio), "5");
  const auto speaker = receiver("out-speaker.wav");
  ASSERT_TRUE(speaker);
  EXPECT_EQ(rms(*speaker), 0.0) << "only the handset receiver plays";
}

TEST_F(AudioTones, DigitsSentTogetherPlayOneAfterTheOtherInOrder) {
  ASSERT_TRUE(routed_call(1, kHandsetIn, kHandset));
  const size_t mark = trace_now().size();
  for (char digit : {'1', '2', '3'}) ASSERT_TRUE(send_local_digit(digit));

  std::vector<int64_t> started_ns;
  size_t from = mark;
  for (int64_t code : {1, 2, 3}) {
    auto played = wait_digit_started(code, from);
    ASSERT_TRUE(played) << "digit " << code << "\n" << trace.dump(mark);
    started_ns.push_back(*trace.entries()[*played].num("t_ns"));
    from = *played + 1;
  }
  for (size_t i = 1; i < started_ns.size(); ++i) {
    const double gap_ms = static_cast<double>(started_ns[i] - started_ns[i - 1]) / 1e6;
    EXPECT_NEAR(gap_ms, 105.0, 25.0) << "each digit starts 100 ms after the previous one";
  }
  const int64_t last = trace_time_to_sample(trace, started_ns.back());
  const std::vector<int16_t> audio = handset_audio_until(last + kSampleRate / 2);
  ASSERT_GT(static_cast<int64_t>(audio.size()), last) << "out-handset.wav too short";
  EXPECT_EQ(detect_dtmf(audio), "123");
}

}  // namespace
}  // namespace voiced::test
