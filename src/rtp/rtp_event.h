#pragma once
// RFC 2833 telephone events: the 16-byte event packet, the seven-packet burst one key press sends,
// the hand-over of sequence numbers between events and voice, and what a received event packet
// plays. Plain functions over small records; the socket, the SRTP context and the pause come in as
// callbacks so that the burst can be checked byte for byte without a network.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "rtp/rtp_packet.h"

namespace voiced {

struct MediaRing;

inline constexpr size_t kRfc2833PacketBytes = 16;  // RTP header + one 4-byte event
inline constexpr size_t kRfc2833EventBytes = 4;
inline constexpr uint8_t kRfc2833Volume = 24;  // -24 dBm0
inline constexpr uint32_t kRfc2833PacketsPerEvent = 7;
inline constexpr uint16_t kRfc2833DurationStep = 160;  // timestamp units (20 ms at 8000/s)
inline constexpr uint32_t kRfc2833PauseUs = 10;        // between packets of a burst
inline constexpr uint32_t kRfc2833CallbackPauseUs = 1;
inline constexpr int kRfc2833CopiesOfFirstAndLast = 3;
inline constexpr uint8_t kRfc2833EventCodes = 17;

// Event code to key: 0..9, '*', '#', 'A'..'D', '!' (flash).
inline constexpr char kRfc2833DigitTable[kRfc2833EventCodes + 1] = "0123456789*#ABCD!";

// The event code of a key, nullopt for a character that is not one of the seventeen keys.
std::optional<uint8_t> rfc2833_event_code(char key);

// Fills the first 16 bytes of `buffer` with one event packet and returns 16 (0 when the buffer is
// shorter). Prints "seq = %d\n" with the sequence number.
int audio_rtp_create_rfc2833Packet(std::span<uint8_t> buffer, uint8_t payload_type, uint32_t ssrc, uint32_t timestamp,
                                   uint16_t sequence, uint8_t event_code, bool marker, bool end, uint8_t volume,
                                   uint16_t duration);

// What sending one event needs of the call. `ssrc` and `seq` are those of the channel's voice
// stream: `seq` starts at the next voice number, is advanced by one for every packet built, and is
// left where the burst stopped.
struct Rfc2833Sender {
  uint8_t payload_type = 0;  // the session's telephone-event payload type
  uint32_t ssrc = 0;         // the voice stream's SSRC
  uint16_t seq = 0;
  std::span<uint8_t> buf;  // packets are built here; room for the SRTP trailer when protecting
  // Protects `length` bytes at the start of `buf` in place; the new length, or <= 0 on failure.
  // Null: the stream sends plain RTP.
  std::function<int(std::span<uint8_t> buf, int length)> protect;
  std::function<void(std::span<const uint8_t> datagram)> send;  // sendto errors are not reported
  std::function<void(uint32_t us)> pause_us;                    // null: no pause
};

inline constexpr int kRfc2833ProtectFailed = -1;
inline constexpr int kRfc2833UnknownKey = -2;

// Sends the burst for `key` with timestamp `ts`: 7 packets, durations 160..1120, marker on the
// first, end flag on the last, the first and last sent three times (11 datagrams). `between` is
// called after each of packets 1 to 6 when given. Returns the send sequence counter after the event
// (0..65535); kRfc2833ProtectFailed when protection failed (the rest of the event is not sent);
// kRfc2833UnknownKey, with a diagnostic and nothing sent, for a key outside the seventeen.
int rfc2833_send_event(Rfc2833Sender& sender, char key, uint32_t ts, const std::function<void()>& between = {});

// The uplink state of a channel that a key press changes.
struct Rfc2833Uplink {
  uint32_t pack_num = 0;  // frames per voice packet
  uint32_t ts_step = 0;   // timestamp units per frame
  uint32_t& send_ts;      // timestamp of the channel's voice packets
  uint16_t& send_seq;     // sequence number of the channel's next voice packet
  MediaRing& dsp2net_ring;
};

// One key press on a channel with a session: the event takes the timestamp of the next voice packet
// position, voice continues right after the last sequence number the event built (also when
// protection cut it short), and voice captured before the key is dropped. A key outside the
// seventeen changes nothing. Returns what rfc2833_send_event returned.
int rfc2833_key_press(Rfc2833Sender& sender, Rfc2833Uplink& uplink, char key);

// What a received telephone-event packet plays: the key, or nullopt when it plays nothing. The
// packets of one event share their timestamp, so a packet with the timestamp of the last one acted
// on is a repeat and plays nothing. `whole_event_only`: only a payload of exactly one event plays
// (what an unprotected SRTP packet must hold); otherwise the first payload byte is the code. Codes
// 17 and above play nothing but still mark their timestamp as handled.
std::optional<char> rfc2833_received_key(uint32_t& last_event_ts, const RtpPacketView& packet, bool whole_event_only);

}  // namespace voiced
