// The simulator's timeline: rendering the 10 ms ticks that have passed, the packet summaries and
// the periodic writing of the receiver files and the trace.
#include <algorithm>

#include "platform/sim/sim_dsp.h"

namespace voiced::sim {
namespace {

constexpr int64_t kWriteIntervalNs = 1'000'000'000;
constexpr int64_t kTicksPerSummary = kWriteIntervalNs / kTickNs;

}  // namespace

bool SimDsp::busy() const {
  return std::any_of(channels_.begin(), channels_.end(), [](const SimChannel& c) { return c.busy(); });
}

void SimDsp::advance(int64_t now) {
  const int64_t target = (now - start_ns_) / kTickNs;  // ticks wholly in the past
  if (target > rendered_ticks_) {
    if (busy()) {
      while (rendered_ticks_ < target) render_tick(rendered_ticks_++);
    } else {
      // Nothing open and no tone: the receivers are not in use, so there is nothing to render.
      // Traffic counted since the last summary (a channel closed meanwhile) is still reported.
      const int64_t boundary = (rendered_ticks_ / kTicksPerSummary + 1) * kTicksPerSummary;
      if (boundary <= target) emit_summaries(start_ns_ + boundary * kTickNs);
      rendered_ticks_ = target;
    }
  }
  if (now - last_write_ns_ >= kWriteIntervalNs) {
    last_write_ns_ = now;
    trace_cpu(now);
    write_files();
  }
}

void SimDsp::render_tick(int64_t tick) {
  TickTime t;
  t.index = tick;
  t.start_ns = start_ns_ + tick * kTickNs;
  t.end_ns = t.start_ns + kTickNs;
  t.realtime_end_ns = realtime_start_ns_ + (t.end_ns - start_ns_);

  using TickAudio = std::array<int16_t, kTickSamples>;
  std::array<TickAudio, kDspChannels> downlink;
  for (size_t ch = 0; ch < kDspChannels; ++ch) channels_[ch].downlink_tick(t, downlink[ch]);

  // Each channel plays on its own receiver. In a conference the local user hears both calls, so a
  // member without a receiver of its own plays on its partner's.
  std::array<bool, kOutputDevices> in_use{};
  TickAudio out;
  for (size_t ch = 0; ch < kDspChannels; ++ch) {
    SimChannel& c = channels_[ch];
    if (!c.is_open() && !c.local_tone_active()) continue;
    OutputDevice device = c.config().output;
    if (device == OutputDevice::none && conf_peer_[ch] >= 0)
      device = channels_[static_cast<size_t>(conf_peer_[ch])].config().output;
    c.output_tick(downlink[ch], out);
    if (device == OutputDevice::none) continue;
    sinks_.mix(device, out);
    in_use[static_cast<size_t>(device)] = true;
  }

  // Captures: each channel's microphone at this point of the shared timeline. In a conference the
  // DSP mixes the local user into both calls (a member whose codec selects no microphone takes its
  // partner's, the master route's) and adds what the other member receives, so the two far ends
  // hear each other as well as the local user.
  static constexpr TickAudio kSilence{};
  std::array<TickAudio, kDspChannels> local;
  for (size_t ch = 0; ch < kDspChannels; ++ch)
    channels_[ch].local_input(mics_, tick * static_cast<int64_t>(kTickSamples), local[ch]);
  for (size_t ch = 0; ch < kDspChannels; ++ch) {
    SimChannel& c = channels_[ch];
    if (!c.busy()) continue;
    const int peer = conf_peer_[ch];
    if (peer < 0) {
      c.capture_tick(t, local[ch], kSilence);
      continue;
    }
    const auto p = static_cast<size_t>(peer);
    const bool own_mic = c.config().source != CaptureSource::none;
    c.capture_tick(t, own_mic ? local[ch] : local[p], downlink[p]);
  }

  sinks_.end_tick(tick, in_use);
  if ((tick + 1) % kTicksPerSummary == 0) emit_summaries(t.end_ns);
}

void SimDsp::emit_summaries(int64_t t_ns) {
  for (size_t ch = 0; ch < kDspChannels; ++ch) {
    const PacketCounts counts = channels_[ch].take_counts();
    if (!channels_[ch].active() && !counts.any()) continue;
    trace_.line()
        .str("event", "packets")
        .num("t_ns", t_ns)
        .num("ch", static_cast<int64_t>(ch))
        .num("to_net", counts.to_net)
        .num("from_net", counts.from_net)
        .num("bytes_to_net", static_cast<int64_t>(counts.bytes_to_net))
        .num("bytes_from_net", static_cast<int64_t>(counts.bytes_from_net))
        .num("gaps", counts.playout.gaps)
        .num("late", counts.playout.late)
        .num("duplicates", counts.playout.duplicates)
        .num("discarded", counts.playout.discarded)
        .num("concealed", counts.playout.concealed)
        .num("unread", counts.unread)
        .num("wrong_pt", counts.wrong_pt);
  }
}

void SimDsp::trace_cpu(int64_t t_ns) {
  if (cpu_.on()) trace_.line().str("event", "cpu").num("t_ns", t_ns).num("sim_cpu_ns", cpu_.total_ns());
}

void SimDsp::write_files() {
  sinks_.flush();
  trace_.flush();
}

}  // namespace voiced::sim
