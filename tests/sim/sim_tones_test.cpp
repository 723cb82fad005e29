// Tones, digits and the conference of the simulated DSP, measured on the audio it produces.
#include <cmath>

#include "platform/sim/voice_codec.h"
#include "signal_analysis.h"
#include "sim_dsp_fixture.h"

namespace voiced::test {
namespace {

using namespace voiced::dsp;

// Drives the simulated DSP with tone, digit and conference records, moves its clock in 10 ms
// ticks, and measures the sound at two ends: the PCM decoded from packets bound for the network
// and the samples in the handset output file. SetUp fills the tone table first, because the tone
// numbers used later are entries in it. Sample offsets count from the opening of the call at 8000
// Hz, so 100 ms is 800 samples. The checks rest on Goertzel power at a frequency, RMS level or
// DTMF detection.
constexpr int kBlock = 80;  // 10 ms

class SimTonesTest : public SimDspTest {
 protected:
  void SetUp() override {
    make();
    // Device setup: dial 350/440 continuous, a ringback of 440/480 cadenced 500 ms on, 300 ms off.
    DeviceRecord device;
    // The record is read before it is changed, so the settings not touched here go back as the
    // device reported them.
    device.set_header(GET_DEVICE_CMD_E, 0);
    ASSERT_EQ(dsp_->read(fd_, device.raw), 0);
    auto f = device.f();
    f.set_i32_at(tone_entry_offset(1) + kToneKind, 0);
    f.set_i32_at(tone_entry_offset(1) + kToneFreq1, 350);
    f.set_i32_at(tone_entry_offset(1) + kToneFreq2, 440);
    f.set_i32_at(tone_entry_offset(2) + kToneKind, 1);
    f.set_i32_at(tone_entry_offset(2) + kToneFreq1, 440);
    f.set_i32_at(tone_entry_offset(2) + kToneFreq2, 480);
    // Cadence counts in units of 10 ms: 50 is 500 ms on, and the next integer, 30, is 300 ms off.
    f.set_i32_at(tone_entry_offset(2) + kToneCadence, 50);
    f.set_i32_at(tone_entry_offset(2) + kToneCadence + 4, 30);
    f.set_u32<0>(SETUP_DEVICE_CMD_E);
    ASSERT_EQ(write(device), 0);
  }

  // The records of the tone and digit operations.
  int tone(uint32_t ch, int32_t number, int32_t duration_ms) {
    // A duration of 0 turns the request into a stop, so tone(0, 1, 0) ends what tone(0, 1, 30000)
    // began.
    SignalRecord r;
    r.set_header(duration_ms ? SEND_EXTENDED_IBS_STRING_CMD_E : STOP_IBS_STRING_CMD_E, ch);
    r.f().set_i32<16>(1);
    r.f().set_i32<20>(1);
    r.f().set_i32<24>(duration_ms);
    r.f().set_i32<40>(number);
    r.f().set_i32<44>(duration_ms);
    r.f().set_i32<48>(6);
    return write(r);
  }
  int digit(uint32_t ch, int32_t code, int32_t duration_ms, bool network) {
    SignalRecord r;
    r.set_header(duration_ms ? SEND_EXTENDED_IBS_STRING_CMD_E : STOP_IBS_STRING_CMD_E, ch);
    // 2 puts the digit into the encoded stream to the network, 0 plays it on the local receiver.
    r.f().set_i32<12>(network ? 2 : 0);
    r.f().set_i32<16>(1);
    r.f().set_i32<20>(1);
    r.f().set_i32<24>(100);
    // A digit is marked by 6 here and 1 at offset 48; tone() leaves this field alone and has its 6
    // at offset 48. A stop clears both.
    r.f().set_i32<36>(duration_ms ? 6 : 0);
    r.f().set_i32<40>(code);
    r.f().set_i32<44>(duration_ms);
    r.f().set_i32<48>(duration_ms ? 1 : 0);
    return write(r);
  }

  // Runs the clock in 10 ms steps, keeping every packet of channel `ch` decoded with `coder`.
  std::vector<int16_t> run_ms(int ms, uint32_t ch = 0, int coder = 4) {
    // One decoder serves the whole run, so a codec that keeps state between packets stays in step
    // with the stream. Each call starts a new one.
    auto codec = voiced::sim::make_codec(coder);
    std::vector<int16_t> uplink;
    // A duration that is not a multiple of 10 is rounded up: 25 runs three ticks.
    for (int t = 0; t < ms; t += 10) {
      advance_ms(10);
      for (const TakenPacket& p : take_packets())
        if (p.protocol == 1 && p.ch == ch) codec->decode(p.payload(), uplink);
    }
    return uplink;
  }

  // The small offset keeps the logarithm finite on digital silence, which comes out as -90 dB.
  static double level_db(std::span<const int16_t> pcm, double freq) {
    return 10.0 * std::log10(goertzel_power(pcm, freq) + 1e-9);
  }
};

TEST_F(SimTonesTest, DialToneComesOutAtItsFrequenciesForItsDuration) {
  open_call(0, 4, 5, 0);
  ASSERT_EQ(tone(0, 1, 1000), 0);
  run_ms(1500);
  const std::vector<int16_t> out = read_output("out-handset.wav");
  ASSERT_GE(out.size(), 12000u);
  // Skips the first 100 ms and takes 800 ms. That holds whole cycles of 350, 440 and 600 Hz (280,
  // 352 and 480), so the strong tones do not leak into the 600 Hz reading.
  const std::span<const int16_t> on = std::span(out).subspan(800, 6400);
  // Each of the two components carries half of the 8000 peak, less the receive gain's 0.5 dB.
  const double expected_db = 10.0 * std::log10(4000.0 * 4000.0 / 2.0) - 0.5;
  EXPECT_NEAR(level_db(on, 350), expected_db, 1.0);
  EXPECT_NEAR(level_db(on, 440), expected_db, 1.0);
  EXPECT_LT(level_db(on, 600), expected_db - 40.0);
  // One second from the call on, within the 10 ms of the tick it started in.
  EXPECT_GT(rms(std::span(out).subspan(7900, 80)), 1000.0);
  // The tone ends at sample 8000; starting at 8080 allows for one tick.
  EXPECT_LT(rms(std::span(out).subspan(8080, 3000)), 1.0);
}

TEST_F(SimTonesTest, RingbackFollowsItsCadence) {
  open_call(0, 4, 5, 0);
  ASSERT_EQ(tone(0, 2, 3000), 0);
  run_ms(2000);
  const std::vector<int16_t> out = read_output("out-handset.wav");
  ASSERT_GE(out.size(), 16000u);
  // 10 ms blocks: on for 50 blocks, off for 30, on again.
  std::string pattern;
  // 160 blocks are two full periods of 80, so the tone's second start is checked too.
  for (size_t b = 0; b < 160; ++b) {
    const auto block = std::span(out).subspan(b * kBlock, kBlock);
    // Over 80 samples the frequency resolution is about 100 Hz, so 440 and 480 are not told apart
    // within a block; the pattern shows when there is sound.
    pattern += goertzel_power(block, 480) > 1e5 && goertzel_power(block, 440) > 1e5 ? '1' : '0';
  }
  const std::string expected = std::string(50, '1') + std::string(30, '0') + std::string(50, '1') + std::string(30, '0');
  EXPECT_EQ(pattern, expected);
}

TEST_F(SimTonesTest, StopEndsTheTone) {
  open_call(0, 4, 5, 0);
  ASSERT_EQ(tone(0, 1, 30000), 0);
  run_ms(300);
  ASSERT_EQ(tone(0, 1, 0), 0);
  run_ms(300);
  const std::vector<int16_t> out = read_output("out-handset.wav");
  EXPECT_GT(rms(std::span(out).subspan(800, 1600)), 1000.0);
  // The stop falls at 300 ms, sample 2400, and one tick of 80 samples is allowed before silence is
  // required.
  EXPECT_LT(rms(std::span(out).subspan(2480, 2000)), 1.0);
}

TEST_F(SimTonesTest, LocalDigitsAreHeardOnTheReceiver) {
  open_call(0, 4, 5, 0);
  // Codes 0 to 9 are the digits themselves, 10 is the star and 11 the hash. The 100 ms after each
  // stop separates neighbouring digits for the detector.
  for (const int code : {1, 5, 11, 10, 0}) {
    ASSERT_EQ(digit(0, code, 120, false), 0);
    run_ms(120);
    ASSERT_EQ(digit(0, code, 0, false), 0);
    run_ms(100);
  }
  EXPECT_EQ(detect_dtmf(read_output("out-handset.wav")), "15#*0");
}

TEST_F(SimTonesTest, NetworkDigitsGoIntoTheEncodedStreamOnly) {
  open_call(0, 4, 5, 0);
  std::vector<int16_t> uplink;
  for (const int code : {9, 0, 10, 3}) {
    // No stop is written here: the digit ends by its own 120 ms duration, and the rest of the 220
    // ms run is the gap.
    ASSERT_EQ(digit(0, code, 120, true), 0);
    auto part = run_ms(220);
    uplink.insert(uplink.end(), part.begin(), part.end());
  }
  EXPECT_EQ(detect_dtmf(uplink), "90*3");
  EXPECT_EQ(detect_dtmf(read_output("out-handset.wav")), "");
}

TEST_F(SimTonesTest, BadToneAndDigitNumbersAreRefused) {
  open_call(0, 4, 5, 0);
  errno = 0;
  EXPECT_EQ(tone(0, 15, 100), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(digit(0, 16, 100, false), -1);
  EXPECT_EQ(digit(0, -1, 100, true), -1);
}

// A 10 ms G.711 frame of a sine, continuing its phase.
std::vector<uint8_t> sine_frame(voiced::sim::VoiceCodec& codec, double freq, int& phase) {
  std::vector<int16_t> pcm(80);
  // The caller's counter moves on by 80 per frame. Restarting it would put a jump at frame edges
  // and spread energy into the frequencies being tested for absence.
  for (int16_t& s : pcm) s = static_cast<int16_t>(6000 * std::sin(2 * M_PI * freq * phase++ / 8000.0));
  std::vector<uint8_t> frame;
  codec.encode(pcm, frame);
  return frame;
}

TEST_F(SimTonesTest, ConferenceMembersHearEachOtherAndTheLocalUserHearsBoth) {
  open_call(0, 4, 5, 0);
  open_call(1, 4, 5, 0);
  auto codec = voiced::sim::make_codec(4);
  auto decoder = voiced::sim::make_codec(4);
  int phase0 = 0, phase1 = 0;
  // Kept outside the lambda so that sequence numbers and timestamps run on through all three
  // phases. Both channels can use the same value, as each is a stream of its own.
  uint16_t seq = 0;

  // Far end of channel 0 sends 700 Hz, far end of channel 1 sends 1300 Hz.
  auto run = [&](int ms, std::vector<int16_t>& up0, std::vector<int16_t>& up1) {
    for (int t = 0; t < ms; t += 10) {
      advance_ms(10);
      ASSERT_EQ(send_packet(0, rtp_packet(0, seq, seq * 80u, sine_frame(*codec, 700, phase0))), 0);
      ASSERT_EQ(send_packet(1, rtp_packet(0, seq, seq * 80u, sine_frame(*codec, 1300, phase1))), 0);
      ++seq;
      // Both channels can share this decoder because G.711 decodes each sample by itself.
      for (const TakenPacket& p : take_packets())
        if (p.protocol == 1) decoder->decode(p.payload(), p.ch == 0 ? up0 : up1);
    }
  };
  std::vector<int16_t> alone0, alone1, joined0, joined1;
  run(500, alone0, alone1);

  ConferenceRecord join;
  join.set_header(SET_3WAYCONF_CMD_E, 0);
  join.f().set_u32<conference::kOther>(1);
  join.f().set_u32<conference::kMode>(1);
  ASSERT_EQ(write(join), 0);
  // The record was written for channel 0 only, yet channel 1 must now name 0 as its peer.
  EXPECT_EQ(dsp_->conference_peer(1), 0);
  run(500, joined0, joined1);

  // Leaves out the first 100 ms, where the change of conference state settles. The input must be
  // longer than 800 samples; the shortest run here, 300 ms, gives about 2400.
  auto has = [](std::span<const int16_t> pcm, double freq) { return goertzel_power(pcm.subspan(800), freq) > 1e5; };
  EXPECT_FALSE(has(alone0, 1300));
  EXPECT_FALSE(has(alone1, 700));
  EXPECT_TRUE(has(joined0, 1300)) << "channel 0's far end hears channel 1's";
  EXPECT_TRUE(has(joined1, 700)) << "channel 1's far end hears channel 0's";
  EXPECT_FALSE(has(joined0, 700)) << "nobody hears themselves";
  EXPECT_FALSE(has(joined1, 1300));

  const std::vector<int16_t> out = read_output("out-handset.wav");
  // The last 400 ms lie wholly within the 500 ms joined run, so what was heard before the join
  // cannot satisfy the checks.
  const auto local = std::span(out).subspan(out.size() - 3200);
  EXPECT_TRUE(has(local, 700));
  EXPECT_TRUE(has(local, 1300));

  join.f().set_u32<conference::kMode>(0);
  ASSERT_EQ(write(join), 0);
  std::vector<int16_t> parted0, parted1;
  run(300, parted0, parted1);
  EXPECT_FALSE(has(parted0, 1300));
  EXPECT_EQ(dsp_->conference_peer(0), -1);
}

}  // namespace
}  // namespace voiced::test
