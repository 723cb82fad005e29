#pragma once
// A simulated DSP on a scratch sim directory with a clock the test moves, and the record writes the
// daemon's channel operations would make, built here from the record layouts so the simulator is
// tested on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dsp/records.h"
#include "platform/sim/sim_dsp.h"
#include "platform/sim/wav_file.h"

namespace voiced::test {

class SimDir {
 public:
  SimDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "voiced-sim-XXXXXX").string();
    if (mkdtemp(pattern.data())) dir_ = pattern;
  }
  ~SimDir() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  SimDir(const SimDir&) = delete;
  SimDir& operator=(const SimDir&) = delete;
  const std::string& path() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// The gains a route programs; the defaults are the handset's standby values.
struct RouteGains {
  int32_t digital_out = 51, analog_out = 5, digital_in = 26, analog_in = 21;
};

// A packet taken with GET_PACKET_CMD_E: the RTP or RTCP packet without the 4-byte prefix.
struct TakenPacket {
  uint32_t ch = 0;
  uint32_t protocol = 0;
  std::vector<uint8_t> bytes;
  uint16_t seq() const { return static_cast<uint16_t>(bytes[2] << 8 | bytes[3]); }
  uint8_t payload_type() const { return bytes[1] & 0x7F; }
  std::span<const uint8_t> payload() const { return std::span<const uint8_t>(bytes).subspan(12); }
};

// One line of the trace as key -> raw JSON value text (strings keep their quotes).
using TraceLine = std::map<std::string, std::string>;

inline TraceLine parse_trace_line(const std::string& line) {
  TraceLine out;
  size_t i = 1;
  while (i < line.size() && line[i] != '}') {
    if (line[i] == ',') ++i;
    const size_t key_end = line.find('"', i + 1);
    const std::string key = line.substr(i + 1, key_end - i - 1);
    i = key_end + 2;  // past '"' and ':'
    size_t end = i;
    if (line[i] == '"') {
      end = line.find('"', i + 1) + 1;
    } else if (line[i] == '{') {
      end = line.find('}', i) + 1;
    } else {
      while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
    }
    out[key] = line.substr(i, end - i);
    i = end;
  }
  return out;
}

class SimDspTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStartNs = 5'000'000'000'000;  // any monotonic reading
  static constexpr int64_t kMs = 1'000'000;

  void make(const std::string& fault_list = {}, bool account_cpu = false) {
    dsp_.reset();
    now_ = kStartNs;
    voiced::sim::SimDspOptions options;
    options.sim_dir = dir_.path();
    options.fail_list = fault_list;
    options.account_cpu = account_cpu;
    options.now_ns = [this] { return now_; };
    dsp_ = std::make_unique<voiced::sim::SimDsp>(std::move(options));
    fd_ = dsp_->open();
  }

  void write_microphone(const std::string& name, const std::vector<int16_t>& samples) {
    ASSERT_TRUE(voiced::sim::write_wav_8k(dir_.file(name), samples));
  }

  // Time since the simulator started.
  int64_t elapsed_ns() const { return now_ - kStartNs; }
  void advance_ms(int64_t ms) { now_ += ms * kMs; }

  template <size_t N>
  int write(const dsp::Record<N>& record, std::span<const uint8_t> attachment = {}) {
    return dsp_->write(fd_, record.span(), attachment);
  }

  dsp::ChannelRecord get_channel(uint32_t ch) {
    dsp::ChannelRecord r;
    r.set_header(dsp::GET_CHANNEL_CMD_E, ch);
    EXPECT_EQ(dsp_->read(fd_, r.raw), 0);
    return r;
  }

  // What opening a DSP channel for a call and routing it writes: the advanced, open and
  // activation blocks, then the codec block with the input and output selections and gains.
  void open_call(uint32_t ch, int32_t coder, int in_user, int out_user, RouteGains gains = {}) {
    using namespace dsp;
    ChannelRecord r = get_channel(ch);
    r.activation_block().set_i32<60>(coder);
    r.activation_block().set_i32<64>(coder);
    ASSERT_EQ(write(r.block_record<kAdvancedBlockOffset, kAdvancedBlockSize>(ADVANCE_CHANNEL_CNFG_CMD_E, ch)), 0);
    r.open_block().set_i32<72>(gains.digital_out);
    r.open_block().set_i32<80>(gains.digital_in);
    ASSERT_EQ(write(r.block_record<kOpenBlockOffset, kOpenBlockSize>(OPEN_CHANNEL_CMD_E, ch)), 0);
    ASSERT_EQ(write(r.block_record<kActivationBlockOffset, kActivationBlockSize>(ACTIVE_REGULAR_CHANNEL_CMD_E, ch)), 0);
    select_io(r, in_user, out_user);
    r.codec_block().set_i32<96>(gains.analog_out);
    r.codec_block().set_i32<100>(gains.analog_in);
    ASSERT_EQ(write(r.block_record<kCodecBlockOffset, kCodecBlockSize>(CODEC_CNFG_CMD_E, ch)), 0);
  }

  // The codec input and output tables of the channel operations.
  static void select_io(dsp::ChannelRecord& r, int in_user, int out_user) {
    auto codec = r.codec_block();
    const std::map<int, std::array<int32_t, 4>> inputs{
        {0, {0, 0, 1, 0}}, {1, {0, 0, 0, 1}}, {2, {0, 1, 0, 0}}, {4, {1, 0, 0, 0}}, {5, {0, 0, 0, 0}}};
    const auto& in = inputs.at(in_user);
    for (size_t i = 0; i < 4; ++i) codec.set_i32_at(48 + 4 * i, in[i]);
    // Offsets 80, 84, 88, 92 (the rest of the output fields do not choose the receiver).
    const std::map<int, std::array<int32_t, 4>> outputs{
        {0, {0, 0, 0, 1}}, {1, {0, 0, 1, 0}}, {3, {1, 0, 0, 0}}, {4, {0, 1, 0, 0}}, {5, {0, 0, 0, 0}}};
    const auto& out = outputs.at(out_user);
    for (size_t i = 0; i < 4; ++i) codec.set_i32_at(80 + 4 * i, out[i]);
  }

  int close_channel(uint32_t ch) {
    dsp::CloseChannelRecord r;
    r.set_header(dsp::CLOSE_CHANNEL_CMD_E, ch);
    return write(r);
  }

  // GET_PACKET_CMD_E until the simulator has nothing more.
  std::vector<TakenPacket> take_packets() {
    std::vector<TakenPacket> out;
    for (;;) {
      dsp::MediaPacketRecord r;
      r.set_header(dsp::GET_PACKET_CMD_E, 0);
      r.f().set_u32<8>(1);
      r.f().set_u32<16>(1);
      std::array<uint8_t, dsp::media::kPacketBufferSize> buffer{};
      if (dsp_->read(fd_, r.raw, buffer) != 0) break;
      TakenPacket p;
      p.ch = r.f().u32<12>();
      p.protocol = r.f().u32<16>();
      const uint32_t length = r.f().u32<32>();
      p.bytes.assign(buffer.begin() + 4, buffer.begin() + 4 + length);
      out.push_back(std::move(p));
    }
    return out;
  }

  // SEND_PACKET_CMD_E of one RTP packet (header and payload) to DSP channel `ch`.
  int send_packet(uint32_t ch, std::span<const uint8_t> rtp) {
    std::vector<uint8_t> buffer(4, 0);
    buffer.insert(buffer.end(), rtp.begin(), rtp.end());
    dsp::MediaPacketRecord r;
    r.set_header(dsp::SEND_PACKET_CMD_E, ch);
    r.f().set_u32<12>(1);
    r.f().set_u32<16>(1);
    r.f().set_u32<24>(static_cast<uint32_t>(buffer.size()));
    return write(r, buffer);
  }

  // An RTP packet as the daemon builds it for the DSP.
  static std::vector<uint8_t> rtp_packet(uint8_t pt, uint16_t seq, uint32_t ts, std::span<const uint8_t> payload) {
    std::vector<uint8_t> p{0x80, pt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                           static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                           static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 0, 0, 0, 0};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  }

  std::vector<int16_t> read_output(const std::string& name) {
    dsp_->flush();
    std::string error;
    auto samples = voiced::sim::read_wav_8k(dir_.file(name), &error);
    EXPECT_TRUE(samples.has_value()) << error;
    return samples.value_or(std::vector<int16_t>{});
  }

  std::vector<TraceLine> read_trace() {
    dsp_->flush();
    std::vector<TraceLine> lines;
    std::ifstream in(dir_.file("dsp-trace.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(parse_trace_line(line));
    return lines;
  }

  SimDir dir_;
  int64_t now_ = kStartNs;
  std::unique_ptr<voiced::sim::SimDsp> dsp_;
  int fd_ = -1;
};

}  // namespace voiced::test
