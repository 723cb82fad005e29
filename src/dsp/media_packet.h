#pragma once
// Coded voice to and from the DSP, one RTP-framed packet per driver call.
#include <cstdint>
#include <span>

#include "dsp/dsp_device.h"
#include "dsp/records.h"

namespace voiced {

inline constexpr uint32_t kRtcpFlag = 0x10000;

// Reads one packet through the descriptor of DSP channel *channel_io into `buffer` (4-byte prefix,
// then the RTP or RTCP packet). The RTP length, or the RTCP length + 0x10000; 0 when nothing was
// taken. *channel_io becomes the DSP channel the packet came from.
uint32_t encode_ac494(DspDevice& dsp, int32_t* channel_io, std::span<uint8_t, dsp::media::kPacketBufferSize> buffer);
// Hands one packet (4-byte prefix included in `length`) to DSP channel `ch`.
int decode_ac494(DspDevice& dsp, int ch, std::span<const uint8_t> buffer, int length);

}  // namespace voiced
