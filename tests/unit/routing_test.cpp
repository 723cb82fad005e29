// Audio routing: binding calls to DSP channel 0, codec inputs and outputs with the gain model's
// values, echo cancellation per path, re-opening, and the DSP channel control itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "audio/dtmf.h"
#include "audio/routing.h"
#include "audio/tones.h"
#include "audio_path_checks.h"
#include "channel/channel.h"
#include "channel/channel_timers.h"
#include "control/events.h"
#include "daemon_fixture.h"

namespace voiced {
namespace {

using dsp::ACOUSTIC_EC_CNFG_CMD_E;
using dsp::CLOSE_CHANNEL_CMD_E;
using dsp::CODEC_CNFG_CMD_E;
using dsp::OPEN_CHANNEL_CMD_E;
using test::DaemonFixture;

// The fixture supplies the daemon, its channels and the recording driver. The helper returns the
// driver's stored record for DSP channel 0, so a test can check the settings that reached the DSP
// next to the daemon's own state.
class Routing : public ::testing::Test, public DaemonFixture {
 protected:
  dsp::ChannelRecord& dsp0() { return driver.channel_record(0); }
};

TEST_F(Routing, HandsetRouteOpensDspChannel0WithCoderUsersAndGains) {
  handle_channel& call = channel(1);
  // The payload must be set before routing, because binding picks the coder from it and copies it
  // to the port.
  call.payload = 8;  // PCMA
  ASSERT_EQ(Set_connect_direct(d, 1, DIRECT_HANDSET, DIRECT_HANDSET), 0);

  const DspPort& port = d.main_struct.dsp_port[0];
  EXPECT_EQ(port.owner, &call);
  EXPECT_EQ(port.state, 1);
  EXPECT_EQ(port.payload, 8);
  EXPECT_EQ(port.in_user, 0);
  EXPECT_EQ(port.out_user, 0);
  EXPECT_EQ(call.dsp_channel, 0);
  // The stored capture direction is not the requested number: handset input 1 is kept as
  // DIRECT_HANDSET_IN, 7 in the direction table below.
  EXPECT_EQ(call.DSP2NET_direct, DIRECT_HANDSET_IN);
  EXPECT_EQ(call.NET2DSP_direct, DIRECT_HANDSET);
  EXPECT_EQ(call.DSP2NET_req, 1u);
  EXPECT_EQ(call.NET2DSP_req, 1u);
  EXPECT_EQ(call.ring_reset_fg, 1u);
  EXPECT_GT(d.dsp.dsp_fd[0], 0);

  auto act = dsp0().activation_block();
  EXPECT_EQ(act.i32<60>(), 3) << "PCMA coder";
  EXPECT_EQ(act.i32<64>(), 3);
  auto codec = dsp0().codec_block();
  // These four fields select the input, and a single one is set for the handset. Comparing them
  // together also proves that the other inputs were switched off.
  EXPECT_EQ((std::array{codec.i32<48>(), codec.i32<52>(), codec.i32<56>(), codec.i32<60>()}),
            (std::array{0, 0, 1, 0}))
      << "handset microphone";
  EXPECT_EQ(codec.i32<92>(), 1) << "handset receiver";
  EXPECT_EQ(codec.i32<80>(), 0) << "no loudspeaker";
  EXPECT_EQ(codec.i32<100>(), 21) << "analog input gain of the handset microphone";
  EXPECT_EQ(codec.i32<96>(), 5) << "analog output gain of the handset";
  auto open = dsp0().open_block();
  EXPECT_EQ(open.i32<80>(), 26) << "digital input gain";
  EXPECT_EQ(open.i32<72>(), 51) << "digital output gain";
  EXPECT_EQ(driver.count(ACOUSTIC_EC_CNFG_CMD_E), 0u) << "plain echo canceller on the handset";
  EXPECT_EQ(d.dsp.aec_on[0], 0u);
  EXPECT_EQ(driver.malformed(), 0u);
}

TEST(RoutingCases, DirectionTable) {
  // The first two fields are the request, the rest the expected result. The stored input differs
  // from the requested one in several rows: 1 becomes 7, 3 becomes 5 and 0 becomes 8, while the
  // output is stored as given unless it is unknown.
  struct Case {
    int32_t in, out;
    int32_t dsp2net, net2dsp;
    int32_t in_user, out_user;
    int32_t analog_in, analog_out;  // codec block 100 and 96
    int32_t amp_gain;
    bool acoustic_ec;
  };
  // An unknown value on either side replaces both directions: input 7 with output 5 ends as
  // handset both ways, exactly like -3 with 9. The acoustic echo canceller is configured in the
  // two rows that pair input 4 with output 2 or 6.
  const Case cases[] = {
      {1, 1, 7, 1, 0, 0, 21, 5, 2, false},
      {4, 2, 4, 2, 2, 3, 27, 7, 2, true},
      {4, 6, 4, 6, 2, 3, 27, 15, 3, true},
      {3, 3, 5, 3, 1, 1, 24, 10, 2, false},
      {5, 3, 5, 3, 1, 1, 24, 10, 2, false},
      {8, 1, 8, 1, 5, 0, 0, 5, 2, false},
      {0, 3, 8, 3, 5, 1, 0, 10, 2, false},
      {-3, 9, 7, 1, 0, 0, 21, 5, 2, false},  // unknown values: handset both ways
      {7, 5, 7, 1, 0, 0, 21, 5, 2, false},
  };
  for (const Case& c : cases) {
    // A new daemon per row makes each route a first binding, with no re-open or leftover driver
    // calls that would spoil the counts below.
    DaemonFixture f;
    handle_channel& call = f.channel(3);
    ASSERT_EQ(Set_connect_direct(f.d, 3, c.in, c.out), 0);
    SCOPED_TRACE(testing::Message() << "input " << c.in << " output " << c.out);
    EXPECT_EQ(call.DSP2NET_direct, c.dsp2net);
    EXPECT_EQ(call.NET2DSP_direct, c.net2dsp);
    EXPECT_EQ(f.d.main_struct.dsp_port[0].in_user, c.in_user);
    EXPECT_EQ(f.d.main_struct.dsp_port[0].out_user, c.out_user);
    auto codec = f.driver.channel_record(0).codec_block();
    EXPECT_EQ(codec.i32<100>(), c.analog_in);
    EXPECT_EQ(codec.i32<96>(), c.analog_out);
    EXPECT_EQ(f.d.dsp.internal_amp_gain, c.amp_gain);
    // The codec block is checked for the amplifier gain only where the output user is 3; the
    // daemon's own gain value is checked for every row.
    if (c.out_user == 3) {
      EXPECT_EQ(codec.i32<8>(), c.amp_gain) << "amplifier gain in the codec block";
    }
    EXPECT_EQ(f.driver.count(ACOUSTIC_EC_CNFG_CMD_E), c.acoustic_ec ? 1u : 0u);
  }
}

TEST_F(Routing, NoOutputSelectsOnlyTheMicrophone) {
  // The fill pattern makes a field that was never written distinguishable from one written as
  // zero; the last two checks depend on it.
  driver.fill_channel_records(0x5A);
  handle_channel& call = channel(1);
  Set_connect_direct(d, 1, DIRECT_HANDSET, DIR_none);
  EXPECT_EQ(call.dsp_channel, 0);
  EXPECT_EQ(d.main_struct.dsp_port[0].state, 1);
  EXPECT_EQ(call.NET2DSP_direct, -1);
  auto codec = dsp0().codec_block();
  EXPECT_EQ(codec.i32<56>(), 1) << "handset microphone";
  EXPECT_EQ(codec.u32<92>(), 0x5A5A5A5Au) << "no output selected";
  EXPECT_EQ(dsp0().open_block().u32<72>(), 0x5A5A5A5Au) << "no digital output gain";
}

TEST_F(Routing, InputAndOutputBoth8BindNothing) {
  handle_channel& call = channel(1);
  ASSERT_EQ(Set_connect_direct(d, 1, DIRECT_NULL, DIRECT_NULL), 0);
  // With both directions 8 on an unbound call the request succeeds without touching the driver,
  // yet the ring reset flag is still raised.
  EXPECT_TRUE(driver.calls().empty());
  EXPECT_EQ(call.dsp_channel, -1);
  EXPECT_EQ(d.main_struct.dsp_port[0].owner, nullptr);
  EXPECT_EQ(d.main_struct.dsp_port[0].state, 0);
  EXPECT_EQ(call.NET2DSP_direct, -1);
  EXPECT_EQ(call.DSP2NET_direct, -1);
  EXPECT_EQ(call.ring_reset_fg, 1u);
}

TEST_F(Routing, Both8OnARoutedCallTurnsItsInputOffAndKeepsTheChannel) {
  handle_channel& call = channel(1);
  Set_connect_direct(d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
  // Drops the calls made by the first routing, so the single write expected below belongs to the
  // second request.
  driver.forget_calls();
  Set_connect_direct(d, 1, DIRECT_NULL, DIRECT_NULL);

  const auto writes = driver.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].code, CODEC_CNFG_CMD_E);
  EXPECT_EQ(writes[0].channel, 0);
  auto codec = dsp0().codec_block();
  EXPECT_EQ((std::array{codec.i32<48>(), codec.i32<52>(), codec.i32<56>(), codec.i32<60>()}),
            (std::array{0, 0, 0, 0}));
  // The call stays bound even though its playback direction is now -1, so that direction alone
  // does not tell whether a call holds the DSP channel.
  EXPECT_EQ(call.dsp_channel, 0);
  EXPECT_EQ(d.main_struct.dsp_port[0].owner, &call);
  EXPECT_EQ(call.NET2DSP_direct, -1);
  EXPECT_EQ(call.DSP2NET_direct, DIRECT_HANDSET_IN) << "the capture direction keeps its value";
}

TEST_F(Routing, SecondCallTakesDspChannel0FromTheFirst) {
  handle_channel& a = channel(1);
  handle_channel& b = channel(2);
  Set_connect_direct(d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
  driver.forget_calls();
  // Both calls compete for DSP channel 0. The second takes it without an explicit release of the
  // first, whose own fields must be reset too, or two calls would believe they hold the channel.
  Set_connect_direct(d, 2, DIRECT_MIC, DIRECT_SPEAK);

  EXPECT_EQ(a.dsp_channel, -1);
  EXPECT_EQ(a.DSP2NET_direct, -1);
  EXPECT_EQ(b.dsp_channel, 0);
  EXPECT_EQ(d.main_struct.dsp_port[0].owner, &b);
  EXPECT_EQ(d.main_struct.dsp_port[0].state, 1);
  const auto closed = test::first_write(driver, CLOSE_CHANNEL_CMD_E, 0);
  const auto opened = test::first_write(driver, OPEN_CHANNEL_CMD_E, 0);
  // Both writes must be found before their positions are dereferenced and compared.
  ASSERT_TRUE(closed && opened);
  EXPECT_LT(*closed, *opened) << "A's DSP channel is closed before B's is opened";
  EXPECT_EQ(driver.count(ACOUSTIC_EC_CNFG_CMD_E), 1u) << "B is on the loudspeaker";
}

TEST_F(Routing, ReroutingTheSameCallReopensAndRestartsItsTone) {
  handle_channel& call = channel(1);
  Set_connect_direct(d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
  // The duration is given in units of 100 ms: 20 becomes a tone time of 2000 ms.
  DspPlay_Tone(d, {1, 1, 0, 20, 0});
  ASSERT_EQ(call.tone_time, 2000u);
  driver.forget_calls();
  // The clock counts in microseconds. Moving it before the re-route shows that the deadline is
  // computed anew: 500000 + 2000 * 1000 + 1 = 2500001.
  d.main_struct.last_time = 500000;
  Set_connect_direct(d, 1, DIRECT_MIC, DIRECT_SPEAK);

  const auto closed = test::first_write(driver, CLOSE_CHANNEL_CMD_E, 0);
  const auto opened = test::first_write(driver, OPEN_CHANNEL_CMD_E, 0);
  ASSERT_TRUE(closed && opened);
  EXPECT_LT(*closed, *opened);
  const auto signals = test::signal_writes(driver);
  ASSERT_FALSE(signals.empty());
  EXPECT_EQ(signals.back(), test::tone_start(0, 1, 2000)) << "the dial tone starts again for its duration";
  EXPECT_EQ(call.tone_type, 1u);
  EXPECT_EQ(call.tone_deadline, 500000u + 2000001u);
  EXPECT_EQ(call.dsp_channel, 0);
  EXPECT_EQ(d.main_struct.dsp_port[0].owner, &call);
  EXPECT_EQ(call.NET2DSP_direct, DIRECT_SPEAK);
}

// The re-open starts exactly the tone that was playing, for its full duration: the stored tone
// number is not a command-12 type (ring type 40 is stored as 4, the beep's type).
TEST(RoutingCases, ReopenRestartsExactlyTheToneThatWasPlaying) {
  // The start function begins a tone on a fresh daemon, and the restart list holds the tone starts
  // the re-route must send. An empty list means that nothing may start.
  struct Case {
    std::string what;
    std::function<void(Daemon&)> start;
    std::vector<test::SignalWrite> restart;  // tone starts during the re-route
  };
  // Requested and expected lengths differ for the beep: it asks for 30 units but is sent with a
  // length of 40. An unknown ring name falls back to tone 2, and digits are not replayed.
  std::vector<Case> cases = {
      {"beep", [](Daemon& d) { DspPlay_Tone(d, {1, 4, 0, 30, 0}); }, {test::tone_start(0, 14, 40)}},
      {"dial tone", [](Daemon& d) { DspPlay_Tone(d, {1, 1, 0, 20, 0}); }, {test::tone_start(0, 1, 2000)}},
      {"local DTMF digits", [](Daemon& d) { DSP_PlayDTMF(d, {1, 10, 0, 1, '5'}); }, {}},
      {"no tone", [](Daemon&) {}, {}},
      {"unknown ring-tone name (ringback)", [](Daemon& d) { DspPlay_Tone_byname(d, 1, "nothing", 7); },
       {test::tone_start(0, 2, 700)}},
  };
  for (int32_t type = 40; type <= 46; ++type) {
    // Ring types 40 to 46 map to tones 4 to 10. Feeding a stored 4 back in as a request type would
    // therefore play the beep, tone 14, instead of the ring.
    const int32_t tone = type - 36;
    cases.push_back({"ring type " + std::to_string(type),
                     [type](Daemon& d) { DspPlay_Tone(d, {1, type, 0, 5, 0}); },
                     {test::tone_start(0, tone, 500)}});
  }
  for (size_t n = 0; n < 10; ++n) {
    const std::string name = "ring" + std::to_string(n);
    cases.push_back({"named ring tone " + std::to_string(n),
                     [name](Daemon& d) {
                       // All ten names are filled in before the lookup, so a search that stopped
                       // at the wrong entry would give a different tone number. Entry n maps to
                       // tone n + 4, so ring0 is 4 and ring9 is 13.
                       for (size_t i = 0; i < 10; ++i) {
                         auto& field = d.voice_data.user_def_ring[i].name;
                         // Clears the whole field first, so that nothing of an earlier name
                         // remains behind the copied characters.
                         field.fill('\0');
                         const std::string own = "ring" + std::to_string(i);
                         std::copy(own.begin(), own.end(), field.begin());
                       }
                       DspPlay_Tone_byname(d, 1, name, 12);
                     },
                     {test::tone_start(0, static_cast<int32_t>(n) + 4, 1200)}});
  }
  for (const Case& c : cases) {
    DaemonFixture f;
    handle_channel& call = f.channel(1);
    Set_connect_direct(f.d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
    c.start(f.d);
    // The stored type and duration are noted before the re-route, because afterwards they must be
    // the same.
    const uint32_t stored = call.tone_type;
    const uint32_t timer_ms = call.tone_time;
    f.driver.forget_calls();
    f.d.main_struct.last_time = 700000;
    Set_connect_direct(f.d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
    std::vector<test::SignalWrite> starts;
    for (const auto& s : test::signal_writes(f.driver)) {
      // Keeps the tone starts and ignores other signal commands that the re-route may send.
      if (s.code == dsp::SEND_EXTENDED_IBS_STRING_CMD_E) starts.push_back(s);
    }
    EXPECT_EQ(starts, c.restart) << c.what;
    EXPECT_EQ(call.tone_type, stored) << c.what;
    // Timer fields are checked only where a tone restarts. For the dial tone the new deadline is
    // 700000 + 2000 * 1000 + 1 = 2700001.
    if (!c.restart.empty()) {
      EXPECT_EQ(call.tone_timer, 1) << c.what;
      EXPECT_EQ(call.tone_time, timer_ms) << c.what;
      EXPECT_EQ(call.tone_deadline, 700000u + timer_ms * 1000u + 1u) << c.what;
    }
  }
}

// A tone whose timer has run out has been played and reported: a later re-route must neither
// play it again nor report its end a second time.
TEST(RoutingCases, ReopenLeavesAToneThatHasEndedAlone) {
  const std::pair<std::string, ToneRequest> cases[] = {
      {"dial tone", {1, 1, 0, 20, 0}},
      {"beep", {1, 4, 0, 3, 0}},
      {"ring type 41", {1, 41, 0, 5, 0}},
  };
  for (const auto& [what, request] : cases) {
    DaemonFixture f;
    f.listen_for_events();
    handle_channel& call = f.channel(1);
    Set_connect_direct(f.d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
    DspPlay_Tone(f.d, request);
    // Steps just past the deadline, so the timer check ends the tone and sends its one end event
    // before the re-route.
    f.d.main_struct.last_time = call.tone_deadline + 10;
    check_system_timer(f.d, call);
    ASSERT_EQ(f.events(), (std::vector{test::SentEvent{1, kEventToneEnd}})) << what;

    f.driver.forget_calls();
    Set_connect_direct(f.d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
    for (const auto& s : test::signal_writes(f.driver)) {
      EXPECT_NE(s.code, dsp::SEND_EXTENDED_IBS_STRING_CMD_E) << what << ": the ended tone started again";
    }
    EXPECT_EQ(call.tone_timer, 0) << what;
    // Ten seconds is longer than the duration of any tone listed here, so a timer wrongly armed
    // again by the re-route would expire now and send a second event.
    f.d.main_struct.last_time += 10'000'000;
    check_system_timer(f.d, call);
    EXPECT_TRUE(f.events().empty()) << what << ": its end reported twice";
  }
}

TEST_F(Routing, ReopenGoesBackToTheNegotiatedCodecWhenThePortRunsAnother) {
  handle_channel& call = channel(1);
  Set_connect_direct(d, 1, DIRECT_HANDSET, DIRECT_HANDSET);  // PCMU
  // Setting the fields directly leaves the port at payload 0 while the call says 18. The second
  // routing has to notice the difference and bring the port, the DSP coder and the frame size into
  // line with the call.
  call.payload = 18;                                        // changed without the port knowing
  call.payload_init = 18;
  Set_connect_direct(d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
  EXPECT_EQ(call.payload, 18u);
  EXPECT_EQ(d.main_struct.dsp_port[0].payload, 18);
  EXPECT_EQ(dsp0().activation_block().i32<64>(), 27) << "the channel is configured with G.729";
  EXPECT_EQ(call.frame_size, 10u);
}

TEST(RoutingCases, CodecSettingsPerPayloadWhenBinding) {
  // The timestamp step is counted in RTP clock units and the frame size in bytes: a G.729 frame
  // (18) covers 80 units in 10 bytes, a G.723.1 frame (4) 240 units in 24 bytes.
  struct Case {
    uint32_t payload;
    int32_t coder;
    uint32_t ts_step, frame_size;
    uint16_t pack_frames;
    uint32_t budget;
  };
  // Payload 97 gets the same settings as PCMU, including coder 4. G.729 sends one frame per DSP
  // packet but still has a budget of two frames per pass, so neither number can be derived from
  // the other.
  const Case cases[] = {
      {0, 4, 80, 80, 2, 2},  {4, 26, 240, 24, 1, 1}, {8, 3, 80, 80, 2, 2},
      {9, 56, 80, 80, 2, 2}, {18, 27, 80, 10, 1, 2}, {97, 4, 80, 80, 2, 2},
  };
  for (const Case& c : cases) {
    DaemonFixture f;
    handle_channel& call = f.channel(1);
    call.payload = c.payload;
    Set_connect_direct(f.d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
    SCOPED_TRACE(testing::Message() << "payload " << c.payload);
    EXPECT_EQ(f.driver.channel_record(0).activation_block().i32<64>(), c.coder);
    EXPECT_EQ(call.ts_step, c.ts_step);
    EXPECT_EQ(call.frame_size, c.frame_size);
    EXPECT_EQ(call.dsp_pack_frames, c.pack_frames);
    EXPECT_EQ(call.playout_budget, c.budget);
  }
}

TEST_F(Routing, BindingEmptiesTheDownlinkRing) {
  handle_channel& call = channel(1);
  // Unequal positions stand for entries left from before the binding. Both must return to 0;
  // making them merely equal would also empty the ring but fail this test.
  call.net2dsp_ring.write = 17;
  call.net2dsp_ring.read = 4;
  Set_connect_direct(d, 1, DIRECT_HANDSET, DIRECT_HANDSET);
  EXPECT_EQ(call.net2dsp_ring.write, 0u);
  EXPECT_EQ(call.net2dsp_ring.read, 0u);
}

TEST_F(Routing, RefusedRequests) {
  handle_channel& call = channel(1);
  EXPECT_EQ(Set_connect_direct(d, 99, DIRECT_HANDSET, DIRECT_HANDSET), -1);
  // DSP channel numbers are checked at both ends, for a bind request (1) as well as a release (0).
  // The refusal comes before any driver call and before the call or a port is changed.
  EXPECT_EQ(DSP_Control(d, 4, 1, &call), -1);
  EXPECT_EQ(DSP_Control(d, -1, 0, &call), -1);
  EXPECT_TRUE(driver.calls().empty());
  EXPECT_EQ(call.dsp_channel, -1);
  for (const DspPort& port : d.main_struct.dsp_port) EXPECT_EQ(port.owner, nullptr);
}

TEST_F(Routing, ReleaseFreesThePortAndStopsEchoCancellation) {
  handle_channel& call = channel(1);
  // Microphone and loudspeaker are used because this route turns the acoustic echo canceller on;
  // the handset route would leave nothing for the release to stop.
  Set_connect_direct(d, 1, DIRECT_MIC, DIRECT_SPEAK);
  ASSERT_EQ(d.dsp.aec_on[0], 1u);
  driver.forget_calls();
  EXPECT_EQ(DSP_Control(d, 0, 0, &call), 0);
  EXPECT_EQ(call.dsp_channel, -1);
  EXPECT_EQ(call.DSP2NET_direct, -1);
  EXPECT_EQ(d.main_struct.dsp_port[0].owner, nullptr);
  EXPECT_EQ(d.main_struct.dsp_port[0].state, 0);
  EXPECT_EQ(d.dsp.aec_on[0], 0u);
  // A descriptor of 0 marks the DSP channel as not open, which is why the handset test above
  // expects a value greater than 0 after binding.
  EXPECT_EQ(d.dsp.dsp_fd[0], 0);
  EXPECT_EQ(driver.count(CLOSE_CHANNEL_CMD_E), 1u);
}

}  // namespace
}  // namespace voiced
