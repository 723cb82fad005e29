// The simulator's trace file: the start line, one line per configuration call with the fields it
// decodes, a once-a-second summary of the packet traffic instead of a line per packet, and, when
// asked for, the simulator's own CPU time.
#include <ctime>

#include "sim_dsp_fixture.h"

namespace voiced::test {
namespace {

using namespace voiced::dsp;

// Makes configuration calls and packet traffic on the simulated DSP, then reads its trace back and
// compares the fields of each line. Lines are maps from key to raw JSON text, so strings keep
// their quotes and numbers are compared as digits. Configuration tests look up the newest line of
// a command with last_named right after the call that should have written it. The traffic and CPU
// tests let 3.5 simulated seconds pass and then collect the periodic event lines. Times can be
// compared exactly because the simulated clock starts at kStartNs and moves only when a test
// advances it.
class SimTraceTest : public SimDspTest {
 protected:
  void SetUp() override { make(); }

  // The last line of the trace with this command name.
  TraceLine last_named(const std::string& name) {
    const std::vector<TraceLine> lines = read_trace();
    // Searching from the end finds the latest call when a command was used more than once. Keys
    // are tested with count first because at throws on a missing one, and not every line has a
    // name.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->count("name") && it->at("name") == "\"" + name + "\"") return *it;
    // The failure is recorded but does not stop the test; the empty line returned makes a
    // following at throw.
    ADD_FAILURE() << "no line for " << name;
    return {};
  }
};

TEST_F(SimTraceTest, StartsWithBothClocks) {
  const std::vector<TraceLine> lines = read_trace();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].at("event"), "\"start\"");
  // The monotonic time is simulated and must match exactly, while the real time comes from the
  // host clock and gets a minute of tolerance.
  EXPECT_EQ(lines[0].at("monotonic_ns"), std::to_string(kStartNs));
  const double realtime_s = std::stod(lines[0].at("realtime_ns")) / 1e9;
  EXPECT_NEAR(realtime_s, static_cast<double>(std::time(nullptr)), 60.0);
}

// Lists only the fields to check for one command; other keys on its line are ignored. Values are
// raw JSON, with the quotes of strings included.
struct Expectation {
  const char* name;
  std::map<std::string, std::string> fields;
};

TEST_F(SimTraceTest, ConfigurationCallsCarryWhatTheyChanged) {
  // Moves the clock off its start so that the time check below tells the moment of the call from
  // the start time.
  advance_ms(20);
  open_call(0, 27, 0, 3);  // G.729, handset microphone, loudspeaker
  const std::vector<Expectation> routing = {
      {"GET_CHANNEL_CMD_E", {{"op", "\"read\""}, {"code", "17"}, {"ch", "0"}, {"len", "3968"}, {"result", "0"}}},
      {"ADVANCE_CHANNEL_CNFG_CMD_E", {{"op", "\"write\""}, {"len", "156"}, {"ec", "\"off\""}}},
      {"OPEN_CHANNEL_CMD_E", {{"digital_gain", "{\"in\":26,\"out\":51}"}, {"ec", "\"off\""}}},
      {"ACTIVE_REGULAR_CHANNEL_CMD_E", {{"coder", "27"}, {"len", "268"}}},
      {"CODEC_CNFG_CMD_E", {{"in_user", "0"}, {"out_user", "3"}, {"analog_gain", "{\"in\":21,\"out\":5}"}}},
  };
  for (const Expectation& e : routing) {
    SCOPED_TRACE(e.name);
    const TraceLine line = last_named(e.name);
    // An absent key is compared as "(missing)", so it fails under its own name and the remaining
    // fields are still checked.
    for (const auto& [key, value] : e.fields) EXPECT_EQ(line.count(key) ? line.at(key) : "(missing)", value) << key;
    EXPECT_EQ(line.at("t_ns"), std::to_string(kStartNs + 20 * kMs));
  }

  // The plain echo canceller, then the acoustic one through the whole record.
  ChannelRecord r = get_channel(0);
  // Changes add up in this local copy: the flag set here is still 1 when the whole record is
  // written below, and the trace must then say acoustic, not line.
  r.open_block().set_i32<76>(1);
  ASSERT_EQ(write(r.block_record<kOpenBlockOffset, kOpenBlockSize>(UPDATE_CHANNEL_CMD_E, 0)), 0);
  EXPECT_EQ(last_named("UPDATE_CHANNEL_CMD_E").at("ec"), "\"line\"");
  r.open_block().set_i32<60>(3);
  r.advanced_block().set_i32<84>(1);
  r.set_header(SET_CHANNEL_CMD_E, 0);
  ASSERT_EQ(write(static_cast<Record<kChannelSize>&>(r)), 0);
  const TraceLine whole = last_named("SET_CHANNEL_CMD_E");
  EXPECT_EQ(whole.at("ec"), "\"acoustic\"");
  // A whole record also carries the coder and routing read back from the channel, so its line
  // repeats what the separate calls set up.
  EXPECT_EQ(whole.at("coder"), "27");
  EXPECT_EQ(whole.at("out_user"), "3");
  EXPECT_EQ(whole.at("analog_gain"), "{\"in\":21,\"out\":5}");
  AcousticEcRecord aec;
  // Only the header is filled in; the command alone is enough for the line to report acoustic.
  aec.set_header(ACOUSTIC_EC_CNFG_CMD_E, 0);
  ASSERT_EQ(write(aec), 0);
  EXPECT_EQ(last_named("ACOUSTIC_EC_CNFG_CMD_E").at("ec"), "\"acoustic\"");
}

TEST_F(SimTraceTest, SignalsConferenceAndCloseAreTraced) {
  open_call(0, 4, 0, 0);
  open_call(1, 4, 0, 0);
  SignalRecord tone;
  tone.set_header(SEND_EXTENDED_IBS_STRING_CMD_E, 0);
  tone.f().set_i32<40>(3);
  tone.f().set_i32<44>(500);
  // With 6 here the number at offset 40 is traced as a tone. The next record has 6 at offset 36
  // and 1 here, and its number is traced as a digit.
  tone.f().set_i32<48>(6);
  ASSERT_EQ(write(tone), 0);
  TraceLine line = last_named("SEND_EXTENDED_IBS_STRING_CMD_E");
  EXPECT_EQ(line.at("tone"), "3");
  EXPECT_EQ(line.at("duration"), "500");
  EXPECT_EQ(line.at("net"), "0");
  EXPECT_EQ(line.count("digit"), 0u);

  SignalRecord digit;
  digit.set_header(SEND_EXTENDED_IBS_STRING_CMD_E, 1);
  digit.f().set_i32<12>(2);
  digit.f().set_i32<36>(6);
  digit.f().set_i32<40>(11);
  digit.f().set_i32<44>(120);
  digit.f().set_i32<48>(1);
  ASSERT_EQ(write(digit), 0);
  line = last_named("SEND_EXTENDED_IBS_STRING_CMD_E");
  EXPECT_EQ(line.at("digit"), "11");
  EXPECT_EQ(line.at("net"), "1");
  EXPECT_EQ(line.at("ch"), "1");

  // The record is reused with 11 still at offset 40, which is how the stop line can name the
  // digit.
  digit.set_header(STOP_IBS_STRING_CMD_E, 1);
  digit.f().set_i32<36>(0);
  digit.f().set_i32<44>(0);
  digit.f().set_i32<48>(0);
  ASSERT_EQ(write(digit), 0);
  EXPECT_EQ(last_named("STOP_IBS_STRING_CMD_E").at("digit"), "11");

  ConferenceRecord conf;
  conf.set_header(SET_3WAYCONF_CMD_E, 0);
  conf.f().set_u32<conference::kOther>(1);
  conf.f().set_u32<conference::kMode>(1);
  ASSERT_EQ(write(conf), 0);
  line = last_named("SET_3WAYCONF_CMD_E");
  EXPECT_EQ(line.at("conf_other"), "1");
  EXPECT_EQ(line.at("mode"), "1");

  ASSERT_EQ(close_channel(1), 0);
  line = last_named("CLOSE_CHANNEL_CMD_E");
  EXPECT_EQ(line.at("ch"), "1");
  EXPECT_EQ(line.at("len"), "12");
  // Channel 1 was closed, but it is channel 0's link that is checked: closing one member must
  // release the other.
  EXPECT_EQ(dsp_->conference_peer(0), -1) << "a closed member leaves the conference";
}

TEST_F(SimTraceTest, PacketsAreSummarisedOnceASecondPerChannel) {
  open_call(0, 4, 0, 5);
  open_call(1, 4, 5, 0);
  uint16_t seq = 0;
  // 350 ticks give three whole seconds and a half one that must add no summary. The run also ends
  // before the first RTCP report at 5 s, so only voice packets are forwarded.
  for (int tick = 0; tick < 350; ++tick) {
    advance_ms(10);
    for (const TakenPacket& p : take_packets()) {
      // Channel 1's own packets are taken but not sent on; taking them is what counts them in its
      // to_net.
      if (p.ch != 0) continue;
      ASSERT_EQ(send_packet(1, rtp_packet(0, seq, seq * 80u, p.payload())), 0);
      ++seq;
    }
  }
  std::vector<TraceLine> summaries;
  for (const TraceLine& line : read_trace()) {
    EXPECT_FALSE(line.count("name") && (line.at("name") == "\"GET_PACKET_CMD_E\"" || line.at("name") == "\"SEND_PACKET_CMD_E\""));
    if (line.count("event") && line.at("event") == "\"packets\"") summaries.push_back(line);
  }
  ASSERT_EQ(summaries.size(), 6u);  // two active channels, three whole seconds
  for (size_t i = 0; i < summaries.size(); ++i) {
    const TraceLine& s = summaries[i];
    SCOPED_TRACE(i);
    // Lines come in pairs per second, channel 0 first: index 3 is channel 1 at 2 s.
    EXPECT_EQ(s.at("t_ns"), std::to_string(kStartNs + static_cast<int64_t>(i / 2 + 1) * 1000 * kMs));
    EXPECT_EQ(s.at("ch"), std::to_string(i % 2));
    // Each channel makes 100 packets a second; channel 0's come back on channel 1. The packet
    // made at the very end of a second is taken just after its summary.
    const int packets = i < 2 ? 99 : 100;
    // A packet is 92 bytes, a 12-byte RTP header and 80 samples of PCMU, so 99 packets make 9108.
    const std::string bytes = std::to_string(packets * 92);
    EXPECT_EQ(s.at("to_net"), std::to_string(packets));
    EXPECT_EQ(s.at("bytes_to_net"), bytes);
    EXPECT_EQ(s.at("from_net"), i % 2 == 0 ? "0" : std::to_string(packets));
    EXPECT_EQ(s.at("bytes_from_net"), i % 2 == 0 ? "0" : bytes);
    EXPECT_EQ(s.at("gaps"), "0");
  }
}

TEST_F(SimTraceTest, OwnCpuTimeIsTracedOnceASecondOnlyWhenAskedFor) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    // Builds a new simulator for each setting, so the second pass does not see lines from the
    // first.
    make({}, on);
    open_call(0, 4, 0, 5);
    for (int tick = 0; tick < 350; ++tick) {
      advance_ms(10);
      take_packets();
    }
    std::vector<std::pair<int64_t, int64_t>> cpu;  // t_ns, sim_cpu_ns
    for (const TraceLine& line : read_trace()) {
      if (line.count("event") && line.at("event") == "\"cpu\"")
        cpu.emplace_back(std::stoll(line.at("t_ns")), std::stoll(line.at("sim_cpu_ns")));
    }
    if (!on) {
      EXPECT_TRUE(cpu.empty());
      continue;
    }
    ASSERT_EQ(cpu.size(), 4u);  // one a second, with the files written, and one at the flush
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(cpu[i].first, kStartNs + static_cast<int64_t>(i + 1) * 1000 * kMs);
    // The last line carries the time of the flush, 3.5 s, not that of a full second.
    EXPECT_EQ(cpu[3].first, kStartNs + 3500 * kMs);
    EXPECT_GT(cpu.front().second, 0) << "a second of PCMU coding and packet calls takes some CPU";
    // The values are running totals, so they may not fall. Equality is allowed because an interval
    // can use too little CPU to show.
    EXPECT_LE(cpu[0].second, cpu[1].second);
    EXPECT_LE(cpu[1].second, cpu[2].second);
    EXPECT_LE(cpu[2].second, cpu[3].second);
  }
}

}  // namespace
}  // namespace voiced::test
