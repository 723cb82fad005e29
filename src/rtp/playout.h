#pragma once
// The playout decisions of the downlink, as plain functions on the channel and DSP port
// records: how many frames to write to the DSP this pass, the adaptive target depth, the hold-off
// after a signalled loss, which frame distances signal a loss, and the filler for short slots.
#include <cstdint>

namespace voiced {

struct handle_channel;
struct DspPort;

inline constexpr int kFirstPlayoutFrames = 4;      // allowed on the very first write
inline constexpr uint32_t kUnderrunPasses = 11;    // underrun passes in a row before deepening
inline constexpr uint32_t kDepthStep = 6;          // frames added to jitter_depth per deepening
inline constexpr uint32_t kDepthCeiling = 180;     // no deepening from here on
inline constexpr uint32_t kSteadyPasses = 601;     // steady passes before a drift correction
inline constexpr uint32_t kDepthShrinkFloor = 15;  // no shrinking below this depth
inline constexpr uint16_t kGapFresh = 0xFF00;      // high byte of net2dsp_gap right after a loss

// Frame budget of this pass, updating the channel's underrun and steady counters and its
// jitter_depth. `pending` is the number of frames waiting in the downlink ring.
int playout_budget(handle_channel& ch, uint16_t pending);

// Hold-off after a signalled loss: a fresh gap marker is reduced to 1 by the first pass with a
// budget; the next such pass loses 2 frames of budget and clears it. Returns the budget.
int gap_holdoff(DspPort& port, int budget);

// Whether a frame's distance from the one before (unsigned, so a reordered frame never counts)
// shows one or two frames lost.
bool distance_signals_loss(int32_t distance, uint32_t ts_step);

// Byte that fills a frame shorter than the codec's frame size: silence for G.711, 0 otherwise.
uint8_t silence_byte(uint32_t payload_type);

}  // namespace voiced
