#pragma once
// The simulated DSP: the PC stand-in for the phone's voice DSP behind the DSP driver interface.
//
// It keeps the device record and the four channel records (a read returns what earlier writes set),
// refuses malformed records (-1, errno EINVAL), boots images of our own format, and runs one audio
// engine per DSP channel on a single timeline that starts when the simulator is made: what a channel
// captures at time t is the microphone file's sample at t, and what plays at t lands at sample
// t x 8000 of the receiver files. Time comes from an injectable monotonic clock, and rendering is
// lazy: each driver call (and flush()) first renders the 10 ms ticks that have passed, so an idle
// simulator costs nothing. Every driver call except the packet exchange is traced to
// SIM/dsp-trace.jsonl; packet traffic is summarised there once a second per channel.
//
// Received packets play kPlayoutDelayNs (30 ms) after the first packet of a stream arrived
// (see playout_buffer.h). Gains: see sim_gains.h. Firmware images: see firmware_image.h.
//
// Like the DSP it stands in for, it refuses what it would not understand (-1, EINVAL, traced with a
// reason): a coder number it has no codec for, or one the booted image does not carry (before any
// image booted, e.g. under a daemon that found the DSP already booted, every coder runs). A packet
// written with a payload type other than its channel's codec is played as that codec, counted in
// the summary (wrong_pt) and traced once per summary period.
// Fault injection (VOICED_SIM_FAIL): see fault_injection.h. With account_cpu (VOICED_SIM_CPU=1) the
// trace gets a "cpu" line once a second and at the end: the CPU time spent inside the simulator
// so far (sim_cpu_ns), for benchmarks that take it off the daemon's.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dsp/records.h"
#include "platform/dsp_driver.h"
#include "platform/sim/channel_config.h"
#include "platform/sim/cpu_account.h"
#include "platform/sim/fault_injection.h"
#include "platform/sim/sim_audio_devices.h"
#include "platform/sim/sim_channel.h"
#include "platform/sim/sim_trace.h"

namespace voiced::sim {

struct SimDspOptions {
  std::string sim_dir;                // microphones, receivers and trace; empty: no files at all
  std::string fail_list;              // the value of VOICED_SIM_FAIL (the name the platform uses)
  std::function<int64_t()> now_ns;    // monotonic clock in ns; CLOCK_MONOTONIC when empty
  bool account_cpu = false;           // trace the simulator's own CPU time once a second
};

inline constexpr size_t kDspChannels = dsp::kDspChannels;

class SimDsp final : public DspDriver {
 public:
  static constexpr int kFirstDescriptor = 1000;  // far above what the process itself opens

  explicit SimDsp(SimDspOptions options);
  ~SimDsp() override;
  SimDsp(const SimDsp&) = delete;
  SimDsp& operator=(const SimDsp&) = delete;

  int open() override;
  void close(int fd) override;
  int read(int fd, std::span<uint8_t> record, std::span<uint8_t> attachment = {}) override;
  int write(int fd, std::span<const uint8_t> record, std::span<const uint8_t> attachment = {}) override;

  // Renders the timeline up to now and writes the receiver files and the trace.
  void flush();

  // For tests and tools.
  int64_t start_ns() const { return start_ns_; }
  int64_t rendered_ticks() const { return rendered_ticks_; }
  const SimChannel& channel(size_t ch) const { return channels_.at(ch); }
  bool firmware_booted() const { return booted_; }
  int conference_peer(size_t ch) const { return conf_peer_.at(ch); }
  // Replaces a microphone's audio (the files are read only at start).
  void set_microphone(CaptureSource source, std::vector<int16_t> samples) { mics_.set(source, std::move(samples)); }

 private:
  // What one driver call gets traced with, besides the common keys.
  struct CallTrace {
    int64_t t_ns = 0;
    const char* op = "";
    int64_t code = -1;
    int64_t ch = -1;
    size_t len = 0;
    int result = 0;
    const char* error = nullptr;
    std::string_view reason;
    std::optional<int64_t> coder, in_user, out_user, tone, digit, duration, net, conf_other, mode, image_len, pt;
    std::optional<std::pair<int64_t, int64_t>> analog_gain, digital_gain;  // in, out
    std::string_view ec;
    bool packet = false;  // packet calls are traced only when they fail
  };

  // Driver calls (sim_dsp.cpp).
  int finish(CallTrace& call, int result, int error_number = 0);
  bool known_descriptor(int fd) const;
  int read_channel(std::span<uint8_t> record, uint32_t ch);
  int read_device(std::span<uint8_t> record);
  int get_packet(CallTrace& call, std::span<uint8_t> record, std::span<uint8_t> attachment);
  int send_packet(CallTrace& call, std::span<const uint8_t> record, std::span<const uint8_t> attachment, int64_t now);
  int download(CallTrace& call, std::span<const uint8_t> record, std::span<const uint8_t> attachment);
  int write_block(CallTrace& call, uint32_t code, uint32_t ch, std::span<const uint8_t> record, int64_t now);
  std::string_view refused_coder(CallTrace& call, uint32_t code, uint32_t ch, std::span<const uint8_t> block) const;
  int signal(CallTrace& call, uint32_t code, uint32_t ch, std::span<const uint8_t> record);
  int conference(CallTrace& call, uint32_t ch, std::span<const uint8_t> record);
  void close_channel(uint32_t ch);
  void reset_to_defaults();
  void reconfigure(uint32_t ch);
  void describe_channel(CallTrace& call, uint32_t code, uint32_t ch);
  void trace_call(const CallTrace& call);

  // The timeline (sim_timeline.cpp).
  void advance(int64_t now);
  void render_tick(int64_t tick);
  bool busy() const;
  void emit_summaries(int64_t t_ns);
  void trace_cpu(int64_t t_ns);
  void write_files();

  std::function<int64_t()> now_ns_;
  std::string sim_dir_;
  int64_t start_ns_ = 0;
  int64_t realtime_start_ns_ = 0;
  int64_t rendered_ticks_ = 0;
  int64_t last_write_ns_ = 0;

  CpuAccount cpu_;
  FaultInjector faults_;
  TraceWriter trace_;
  MicSources mics_;
  OutputSinks sinks_;

  std::vector<int> descriptors_;
  int next_descriptor_ = kFirstDescriptor;
  bool booted_ = false;
  std::optional<std::vector<int>> firmware_coders_;  // of the booted image; nullopt before a boot

  std::unique_ptr<dsp::DeviceRecord> device_;
  std::array<dsp::ChannelRecord, kDspChannels> records_{};
  std::vector<SimChannel> channels_;
  std::array<int, kDspChannels> conf_peer_{-1, -1, -1, -1};
};

std::unique_ptr<DspDriver> make_sim_dsp_driver(SimDspOptions options);

}  // namespace voiced::sim

namespace voiced {
using sim::make_sim_dsp_driver;
using sim::SimDspOptions;
}  // namespace voiced
