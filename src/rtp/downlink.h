#pragma once
// Downlink, network to DSP: each pass takes every RTP packet that has arrived on the channel's
// session, splits it into codec frames in the net2dsp ring, then writes frames to the DSP paced by
// the frames the uplink read from it in the same pass.
#include <cstdint>
#include <optional>

#include "rtp/rtp_session.h"

namespace voiced {

struct Daemon;
struct handle_channel;
struct AudioStream;

inline constexpr size_t kMaxRxPayloadBytes = 4096;
// Packets taken per channel per pass: a ring's worth. More could only overwrite frames not yet
// played, and a flood must not hold the main loop in one channel.
inline constexpr int kMaxRxPacketsPerPass = 200;
inline constexpr size_t kDspPacketBytes = 256;

// One receive from the stream's session (unprotected first when the stream uses SRTP).
std::optional<ReceivedRtp> audio_rtp_session_recvm_with_ts(AudioStream& stream, uint32_t ts);
// Stores the frames of one received packet in the channel's ring (or its recording).
void store_received_frames(handle_channel& ch, const RtpPacketView& packet);
// Whether a packet of the current stream is not newer than the newest frame received: it was
// overtaken on the way (the session hands over only those recent enough for that).
bool is_overtaken(const handle_channel& ch, uint32_t packet_ts);
// Puts the frames of an overtaken packet in their place in the ring (played audio only); counts
// in the stream's `rx_order` what could not be placed, and reports late frames at most once a
// second of the daemon clock `now`.
void store_overtaken_frames(handle_channel& ch, const RtpPacketView& packet, uint32_t now);
// Number of packets received in this call; 0 when the channel has no session. Reads only the
// sockets the pacer saw readable, a bounded number of datagrams from each (RtpReadPass); sets
// `net_rx_pending` when packets may be left in the library's queue for the next pass.
int GetMediaPackFromNET(Daemon& d, handle_channel* ch);
// -1 for no channel; 0 when it stopped early (no open DSP channel, waiting for the first fill,
// after a signalled gap); 1 otherwise.
int SendMeiaPackToDSP(Daemon& d, handle_channel* ch);

}  // namespace voiced
