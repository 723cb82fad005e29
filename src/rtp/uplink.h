#pragma once
// Uplink, DSP to network: each pass drains the DSP's encoded packets for the channel into its
// dsp2net ring (forwarding the DSP's RTCP at once), then sends the waiting frames as RTP packets
// of pack_num frames with the channel's own sequence, timestamp and SSRC.
#include <cstdint>
#include <span>

namespace voiced {

struct Daemon;
struct handle_channel;
struct AudioStream;
struct MediaRing;

inline constexpr int kMaxDspPacketsPerPass = 12;
inline constexpr uint16_t kUplinkBacklogFrames = 11;  // from here a pass may send 4 packets
inline constexpr uint32_t kMaxFramesPerDspPacket = 10;  // more, past the first packet, ends capture

// Packets one pass may send with `pending` frames waiting: 4 when 11 or more wait, else 1.
int uplink_packets_allowed(uint16_t pending);

// Takes `frames` frames from the ring's read index into `out`, back to back, adding each frame's
// ts to `send_ts`. Returns the payload length; bytes that would pass the end of `out` are dropped.
size_t take_uplink_frames(MediaRing& ring, uint32_t frames, std::span<uint8_t> out, uint32_t& send_ts);

// Drops `frames` frames from the ring's read index, adding each frame's ts to `send_ts`, so that
// the timestamps of what is sent after them keep real time. Returns `frames`.
uint16_t drop_uplink_frames(MediaRing& ring, uint32_t frames, uint32_t& send_ts);

// Reads the DSP's packets for the channel. Returns the number of voice packets handled when the
// DSP had nothing more, 0 in every other case.
int CheckMediaPackFromDSP(Daemon& d, handle_channel* ch);
// Sends what the ring holds, at most 1 packet a pass (4 when a backlog has built up). Returns 0.
int SendMediaPackToNET(Daemon& d, handle_channel* ch);
// Builds one voice packet in the session's send_buf and sends it. 0, or -1 when nothing could be
// sent (no session, a payload too long for the buffer, protection unavailable).
int audio_rtp_session_send_with_ts(AudioStream& stream, const uint8_t* payload, int length, uint32_t ts,
                                   uint16_t seq, uint32_t ssrc);
// Forwards one of the DSP's RTCP packets with the channel's SSRC as sender. Returns 0.
int audio_rtcp_send(AudioStream& stream, uint8_t* packet, int length, uint32_t ssrc);

}  // namespace voiced
