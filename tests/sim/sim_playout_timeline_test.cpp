// Received audio in the simulated DSP: where on the timeline a packet plays, how the engine deals
// with bursts, gaps, late packets and jitter, and that the receiver files are valid WAV at every
// flush.
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "platform/sim/test_signals.h"
#include "platform/sim/voice_codec.h"
#include "signal_analysis.h"
#include "sim_dsp_fixture.h"

namespace voiced::test {
namespace {

using namespace voiced::dsp;

// The two size fields of a WAV file against its real size.
struct WavSizes {
  uint64_t file = 0;
  uint32_t riff = 0, data = 0;
};

WavSizes wav_sizes(const std::string& path) {
  WavSizes s;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> header(44);
  in.read(header.data(), 44);
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(header[at + i]);
    return v;
  };
  s.riff = le32(4);
  s.data = le32(40);
  struct stat st {};
  ::stat(path.c_str(), &st);
  s.file = static_cast<uint64_t>(st.st_size);
  return s;
}

class SimPlayoutTest : public SimDspTest {
 protected:
  // Speech encoded as 2-frame G.711 packets (20 ms each), the way the daemon writes them.
  void encode_speech(double seconds) {
    speech_ = voiced::sim::make_speech_like(seconds, 11);
    auto codec = voiced::sim::make_codec(4);
    for (size_t at = 0; at + 160 <= speech_.size(); at += 160) {
      std::vector<uint8_t> payload;
      codec->encode(std::span(speech_).subspan(at, 80), payload);
      codec->encode(std::span(speech_).subspan(at + 80, 80), payload);
      packets_.push_back(std::move(payload));
    }
  }

  // Sends packet k at send_ms[k] (negative: never), stepping the clock 1 ms at a time.
  void play(const std::vector<int64_t>& send_ms, int64_t until_ms) {
    for (int64_t t = 0; t <= until_ms; ++t) {
      for (size_t k = 0; k < send_ms.size(); ++k) {
        if (send_ms[k] != t) continue;
        ASSERT_EQ(send_packet(1, rtp_packet(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), packets_[k])), 0);
      }
      advance_ms(1);
    }
  }

  // The first packet from `k` on whose preceding 20 ms are speech, not a pause.
  size_t talking_from(size_t k) const {
    while (k + 1 < packets_.size() && rms(std::span(speech_).subspan(k * 160 - 160, 320)) < 1000.0) ++k;
    return k;
  }

  std::vector<int64_t> on_time() const {
    std::vector<int64_t> t(packets_.size());
    for (size_t k = 0; k < t.size(); ++k) t[k] = static_cast<int64_t>(k) * 20;
    return t;
  }

  // Totals of the trace's packet summaries of a channel.
  std::map<std::string, int64_t> summary_totals(uint32_t ch) {
    std::map<std::string, int64_t> totals;
    for (const TraceLine& line : read_trace()) {
      if (!line.count("event") || line.at("event") != "\"packets\"" || line.at("ch") != std::to_string(ch)) continue;
      for (const char* key : {"from_net", "gaps", "late", "discarded", "concealed", "duplicates"})
        totals[key] += std::stoll(line.at(key));
    }
    return totals;
  }

  std::vector<int16_t> speech_;
  std::vector<std::vector<uint8_t>> packets_;
};

TEST_F(SimPlayoutTest, APacketPlaysAtItsArrivalPlusTheDelayOnTheSharedTimeline) {
  struct Case {
    const char* name;
    int64_t open_ms;
    int64_t arrival_ms;
    int64_t expected_sample;  // first tick boundary at or after arrival + 30 ms
  } cases[] = {
      {"on a tick boundary", 0, 1230, 1260 * 8},
      {"inside a tick", 0, 1234, 1270 * 8},
      {"receiver opened late", 900, 1230, 1260 * 8},
  };
  auto codec = voiced::sim::make_codec(4);
  std::vector<uint8_t> loud;
  codec->encode(std::vector<int16_t>(80, 12000), loud);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    advance_ms(c.open_ms);
    open_call(1, 4, 5, 0, RouteGains{32, 0, 32, 18});
    advance_ms(c.arrival_ms - c.open_ms);
    ASSERT_EQ(send_packet(1, rtp_packet(0, 1, 80, loud)), 0);
    advance_ms(200);
    const std::vector<int16_t> out = read_output("out-handset.wav");
    const auto first = std::find_if(out.begin(), out.end(), [](int16_t s) { return s != 0; });
    ASSERT_NE(first, out.end());
    EXPECT_EQ(first - out.begin(), c.expected_sample);
    EXPECT_NEAR(*first, 12000, 400);
  }
}

TEST_F(SimPlayoutTest, BurstsAheadAndJitterWithinTheDelayAreAbsorbed) {
  encode_speech(2.0);
  struct Case {
    const char* name;
    std::function<int64_t(size_t)> send_ms;
  } cases[] = {
      {"steady", [](size_t k) { return static_cast<int64_t>(k) * 20; }},
      {"first six at once, as the first budget writes ahead",
       [](size_t k) { return k < 6 ? int64_t{0} : static_cast<int64_t>(k) * 20; }},
      {"bursts of four every 80 ms, written ahead",
       [](size_t k) { return static_cast<int64_t>(k / 4) * 80; }},
      {"up to 25 ms late", [](size_t k) { return static_cast<int64_t>(k) * 20 + static_cast<int64_t>((k * 7919) % 26); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    open_call(1, 4, 5, 0, RouteGains{32, 0, 32, 18});
    std::vector<int64_t> times(packets_.size());
    for (size_t k = 0; k < times.size(); ++k) times[k] = c.send_ms(k);
    play(times, 2200);
    const auto totals = summary_totals(1);
    EXPECT_EQ(totals.at("from_net"), static_cast<int64_t>(packets_.size()));
    EXPECT_EQ(totals.at("gaps"), 0);
    EXPECT_EQ(totals.at("late"), 0);
    EXPECT_EQ(totals.at("discarded"), 0);
    const std::vector<int16_t> out = read_output("out-handset.wav");
    const Alignment a = aligned_snr_db(std::span(speech_).subspan(800, 12000), std::span(out).subspan(800, 13000), 400);
    EXPECT_GT(a.value, 30.0);
    EXPECT_EQ(a.lag, 240) << "played from 30 ms after the first arrival";
  }
}

TEST_F(SimPlayoutTest, ASequenceGapIsConcealedAndALatePacketDropped) {
  encode_speech(2.0);
  make();
  open_call(1, 4, 5, 0, RouteGains{32, 0, 32, 18});
  // Gaps where the talker is talking, so concealment has something to continue.
  const size_t lost = talking_from(30), late = talking_from(60);
  std::vector<int64_t> times = on_time();
  times[lost] = -1;                                // the next packet shows the sequence gap
  times[late] = static_cast<int64_t>(late) * 20 + 70;  // after the next three, past its turn at +30 ms
  play(times, 2200);

  const auto totals = summary_totals(1);
  EXPECT_EQ(totals.at("gaps"), 2);
  EXPECT_EQ(totals.at("late"), 1);
  EXPECT_EQ(totals.at("concealed"), 4);
  EXPECT_EQ(totals.at("discarded"), 0);

  const std::vector<int16_t> out = read_output("out-handset.wav");
  // Packet k plays from (20 k + 30) ms: the missing packets' 20 ms hold concealment, not silence,
  // and the audio after each gap stays in its place.
  for (const size_t k : {lost, late}) {
    const size_t at = (20 * k + 30) * 8;
    EXPECT_GT(rms(std::span(out).subspan(at, 160)), 30.0) << "packet " << k;
    // From 10 ms after the gap on: the concealer blends into the first frame that follows it.
    const Alignment after = aligned_snr_db(std::span(speech_).subspan(k * 160 + 240, 1600),
                                           std::span(out).subspan(at + 240 - 240, 1600 + 480), 240);
    EXPECT_GT(after.value, 30.0) << "after packet " << k;
    EXPECT_EQ(after.lag, 240);
  }
}

TEST_F(SimPlayoutTest, ReceiverFilesAreValidAtEveryFlushAndOnTheTimeline) {
  encode_speech(1.5);
  make();
  open_call(1, 4, 5, 0);
  const std::string handset = dir_.file("out-handset.wav");
  const std::string speaker = dir_.file("out-speaker.wav");
  std::vector<int64_t> times = on_time();
  for (int step = 0; step < 6; ++step) {
    std::vector<int64_t> part(times.size(), -1);
    for (size_t k = 0; k < times.size(); ++k)
      if (times[k] >= step * 250 && times[k] < (step + 1) * 250) part[k] = times[k] - step * 250;
    play(part, 249);
    dsp_->flush();
    const WavSizes h = wav_sizes(handset);
    EXPECT_EQ(h.riff, h.file - 8);
    EXPECT_EQ(h.data, h.file - 44);
    EXPECT_EQ(h.data / 2, static_cast<uint64_t>(dsp_->rendered_ticks()) * 80) << "step " << step;
    const WavSizes s = wav_sizes(speaker);
    EXPECT_EQ(s.file, 44u);
    EXPECT_EQ(s.data, 0u);
  }
  // Closing the simulator writes up to the last whole tick.
  advance_ms(95);
  const int64_t ticks = elapsed_ns() / 10'000'000;
  dsp_.reset();
  const WavSizes h = wav_sizes(handset);
  EXPECT_EQ(h.data / 2, static_cast<uint64_t>(ticks) * 80);
  EXPECT_EQ(h.riff, h.file - 8);
}

TEST_F(SimPlayoutTest, AnIdleSimulatorWritesNothingAndLaterAudioKeepsItsPlace) {
  make();
  advance_ms(5000);
  dsp_->flush();
  EXPECT_EQ(wav_sizes(dir_.file("out-handset.wav")).file, 44u);
  EXPECT_EQ(dsp_->rendered_ticks(), 500);
  open_call(1, 4, 5, 0);
  advance_ms(100);
  dsp_->flush();
  EXPECT_EQ(wav_sizes(dir_.file("out-handset.wav")).data / 2, 5100u * 8);
}

}  // namespace
}  // namespace voiced::test
