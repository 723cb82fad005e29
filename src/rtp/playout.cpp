#include "rtp/playout.h"

#include "audio/dsp_port.h"
#include "channel/channel.h"

namespace voiced {

int playout_budget(handle_channel& ch, uint16_t pending) {
  if (ch.playout_started == 0) {
    ch.playout_started = 1;
    return kFirstPlayoutFrames;
  }
  int budget = static_cast<int>(ch.dsp_frames_in != 0 ? ch.dsp_frames_in : ch.playout_budget);
  const uint32_t packet = ch.dsp_pack_frames;
  if (pending < packet) {
    ++ch.underrun_count;
    ch.steady_count = 0;
    if (ch.underrun_count >= kUnderrunPasses) {
      if (ch.jitter_depth < kDepthCeiling) {
        // The count is not reset: every further underrun pass of this run deepens again.
        ch.jitter_depth += kDepthStep;
        ch.rtp_recv_state = 2;
      } else {
        ch.underrun_count = 0;
      }
    }
    return 0;
  }
  ch.underrun_count = 0;
  ++ch.steady_count;
  const bool surplus = pending > packet + ch.jitter_depth;
  if (ch.steady_count >= kSteadyPasses) {
    ch.steady_count = 0;
    if (surplus) {
      // The far end runs fast: play one frame more and aim a little lower.
      ++budget;
      if (ch.jitter_depth >= kDepthShrinkFloor) ch.jitter_depth -= packet;
    }
  } else if (budget < static_cast<int>(ch.playout_budget) && surplus) {
    ++budget;
  }
  return budget;
}

int gap_holdoff(DspPort& port, int budget) {
  if (port.net2dsp_gap == 0 || budget == 0) return budget;
  if (port.net2dsp_gap >= 256) {
    port.net2dsp_gap = 1;
    return budget;
  }
  port.net2dsp_gap = 0;
  return budget - 2;
}

bool distance_signals_loss(int32_t distance, uint32_t ts_step) {
  const auto d = static_cast<uint32_t>(distance);
  return d > ts_step && d < 4 * ts_step;
}

uint8_t silence_byte(uint32_t payload_type) {
  switch (payload_type) {
    case 0: return 0xFF;  // mu-law zero
    case 8: return 0xD5;  // A-law zero
    default: return 0x00;
  }
}

}  // namespace voiced
