// Each codec's round trip through the simulated DSP: speech on the handset microphone is encoded by
// one DSP channel, its packets are written back for playout to a second channel routed to the
// handset receiver, and what the receiver file holds is compared with the microphone.
#include <cmath>

#include "platform/sim/test_signals.h"
#include "signal_analysis.h"
#include "sim_dsp_fixture.h"

namespace voiced::test {
namespace {

using namespace voiced::dsp;

struct CodecCase {
  const char* name;
  int32_t coder;
  uint8_t payload_type;
  int frame_samples;
  // Honest limits: what this speech-like signal measured, less a margin.
  // G.711 is a waveform coder: its SNR is the companding noise (37.5 dB measured).
  // G.722 keeps the waveform through its 8/16 kHz resampling and sub-band ADPCM (45 dB measured).
  // G.729 models the spectrum, not the waveform: 4 dB SNR, correlation 0.79 measured.
  // G.723.1 likewise; on this strongly voiced signal it measured 19 dB and a correlation of 0.99.
  double min_snr_db;
  double min_correlation;
};

class SimCodecRoundTripTest : public SimDspTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(SimCodecRoundTripTest, SpeechSurvivesEncodeAndPlayout) {
  const CodecCase& c = GetParam();
  const std::vector<int16_t> speech = voiced::sim::make_speech_like(4.0, 7);
  write_microphone("mic-handset.wav", speech);
  make();
  open_call(0, c.coder, /*in_user=*/0, /*out_user=*/5);
  open_call(1, c.coder, /*in_user=*/5, /*out_user=*/0);

  // The daemon's part: every 10 ms take what the DSP encoded and write it back, with sequence
  // numbers and timestamps of its own.
  uint16_t seq = 100;
  uint32_t ts = 0;
  size_t packets = 0;
  for (int tick = 0; tick < 350; ++tick) {
    advance_ms(10);
    for (const TakenPacket& p : take_packets()) {
      if (p.protocol != 1 || p.ch != 0) continue;
      ASSERT_EQ(p.payload_type(), c.payload_type);
      ts += static_cast<uint32_t>(c.frame_samples);
      ASSERT_EQ(send_packet(1, rtp_packet(c.payload_type, seq++, ts, p.payload())), 0);
      ++packets;
    }
  }
  EXPECT_EQ(packets, 350u * 80u / static_cast<size_t>(c.frame_samples));  // one per frame, 350 ticks

  const std::vector<int16_t> out = read_output("out-handset.wav");
  ASSERT_GE(out.size(), 3 * 8000u);
  // Skip the first half second (codec start-up), compare two and a half seconds.
  const std::span<const int16_t> reference = std::span(speech).subspan(4000, 20000);
  const std::span<const int16_t> played = std::span(out).subspan(4000, 20000 + 1000);
  const Alignment snr = aligned_snr_db(reference, played, 1000);
  const Alignment correlation = cross_correlation(reference, played, 1000);
  std::printf("%s: SNR %.1f dB at lag %d (gain %.3f), correlation %.3f at lag %d\n", c.name, snr.value, snr.lag,
              snr.gain, correlation.value, correlation.lag);
  EXPECT_GE(snr.value, c.min_snr_db);
  EXPECT_GE(correlation.value, c.min_correlation);

  // The packet of tick k is taken at the end of k and plays from the first tick 30 ms later:
  // four ticks after its own audio (six for a 30 ms frame), plus the codec's own delay.
  const int frame_ticks = c.frame_samples / 80;
  const int expected_lag = (frame_ticks - 1 + 4) * 80;
  EXPECT_GE(correlation.lag, expected_lag);
  EXPECT_LE(correlation.lag, expected_lag + 80);
}

INSTANTIATE_TEST_SUITE_P(Codecs, SimCodecRoundTripTest,
                         ::testing::Values(CodecCase{"PCMU", 4, 0, 80, 30.0, 0.999},
                                           CodecCase{"PCMA", 3, 8, 80, 30.0, 0.999},
                                           CodecCase{"G722", 56, 9, 80, 35.0, 0.995},
                                           CodecCase{"G729", 27, 18, 80, 0.0, 0.7},
                                           CodecCase{"G7231", 26, 4, 240, 10.0, 0.95}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimDspTest, HandsetDefaultsComeOutNearUnityAndGainsScaleAsDocumented) {
  // A G.711 loop with the handset's standby gains (send 0 dB, receive -0.5 dB), then with gains
  // moved: each row's expected change follows the documented mapping.
  struct GainCase {
    const char* name;
    RouteGains gains;
    double expected_db;
  } cases[] = {
      {"handset defaults", {51, 5, 26, 21}, -0.5},
      {"digital out +6 steps", {57, 5, 26, 21}, 2.5},
      {"analog out 2 steps more", {51, 7, 26, 21}, -4.5},
      {"digital in -4 steps", {51, 5, 22, 21}, -2.5},
      {"analog in +3", {51, 5, 26, 24}, 2.5},
  };
  const std::vector<int16_t> speech = voiced::sim::make_speech_like(2.0, 3);
  for (const GainCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_microphone("mic-handset.wav", speech);
    make();
    open_call(0, 4, 0, 5, c.gains);
    open_call(1, 4, 5, 0, c.gains);
    uint16_t seq = 0;
    for (int tick = 0; tick < 180; ++tick) {
      advance_ms(10);
      for (const TakenPacket& p : take_packets()) {
        if (p.protocol != 1 || p.ch != 0) continue;
        ASSERT_EQ(send_packet(1, rtp_packet(0, seq, seq * 80u, p.payload())), 0);
        ++seq;
      }
    }
    const std::vector<int16_t> out = read_output("out-handset.wav");
    const Alignment a = aligned_snr_db(std::span(speech).subspan(2000, 8000), std::span(out).subspan(2000, 9000), 500);
    const double measured_db = -20.0 * std::log10(a.gain);
    EXPECT_NEAR(measured_db, c.expected_db, 0.3);
  }
}

}  // namespace
}  // namespace voiced::test
