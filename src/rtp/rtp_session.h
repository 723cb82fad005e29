#pragma once
// RTP sessions of a channel's stream: the library session wrapped with the daemon's own fields,
// its creation, re-targeting and destruction, the TOS map, the receive and send primitives the
// media pumps use, and the start-RTP command.
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/io_readiness.h"
#include "rtp/audio_stream.h"
#include "rtp/rtp_packet.h"
#include "rtp/srtp_context.h"
#include "rtp/telephone_event_hook.h"

struct _RtpSession;  // the RTP library's session
struct msgb;         // the RTP library's packet block

namespace voiced {

struct Daemon;
struct RtpProfile;
struct RTP_DATA;

struct LibraryMessageFree {
  void operator()(msgb* message) const;
};
using LibraryMessage = std::unique_ptr<msgb, LibraryMessageFree>;

// A packet taken from the library's receive queue.
struct ReceivedRtp {
  LibraryMessage message;   // owns the bytes `packet` points into
  bool header_ok = false;   // false: the block did not hold a whole RTP header
  RtpPacketView packet;     // header values in host order, payload
  sockaddr_in source{};     // sender; AF_UNSPEC when the library did not give an IPv4 one
};

inline constexpr size_t kSessionBufBytes = 1024;
inline constexpr int kRecvBufBytes = 1500;  // largest datagram the library reads
// Datagrams read from each of a session's sockets in one pass; the rest waits in the kernel for
// the next pass, so that no flood can hold the main loop.
inline constexpr int kMaxDatagramsPerPass = 48;

class RtpSession {
 public:
  RtpSession();
  ~RtpSession();
  RtpSession(const RtpSession&) = delete;
  RtpSession& operator=(const RtpSession&) = delete;

  _RtpSession* lib = nullptr;  // owned
  uint32_t tos = 0;            // TOS level 0..5 applied to both sockets at bind
  uint32_t pack_num = 0;       // frames per outgoing voice packet, 1..8
  uint16_t marker_done = 0;    // 0 until the first voice packet after start or re-target
  // Captured frames of a coder the send payload type does not name, dropped since the last voice
  // packet sent, and whether that stretch has been reported (rtp/uplink.cpp).
  uint32_t foreign_frames = 0;
  bool foreign_reported = false;
  // SRTP works on these in place and reads them as 32-bit words.
  alignas(kSrtpBufferAlign) std::array<uint8_t, kSessionBufBytes> send_buf{};
  alignas(kSrtpBufferAlign) std::array<uint8_t, kSessionBufBytes> recv_buf{};
  uint32_t last_event_ts = 0;
  AudioStream* owner_stream = nullptr;
  int telephone_event_pt = -1;
  // Receives every packet of the telephone-event payload type; such packets never reach the
  // voice path.
  TelephoneEventHook telephone_event_hook;
  // Receive only from this IPv4 address (network order; 0: from anyone). Datagrams from any other
  // are withheld before the library sees them and noted in `foreign_sender_seen`.
  uint32_t locked_sender_addr = 0;
  bool foreign_sender_seen = false;
  sockaddr_in rtp_remote{};   // AF_UNSPEC until a valid remote address is set
  sockaddr_in rtcp_remote{};
  // The packet last handed to the downlink since the stream (re)started; a later one that begins
  // a new stream is judged against it.
  bool returned_any = false;
  uint32_t last_returned_ts = 0;
  uint16_t last_returned_seq = 0;
  uint32_t last_returned_ssrc = 0;
  // Another sender on probation: it replaces the stream once two of its packets arrive in
  // sequence with none of the current sender's between them, so a lone stray or forged datagram
  // is never played and two senders at once do not take turns.
  bool probing = false;
  uint32_t probe_ssrc = 0;
  uint16_t probe_seq = 0;
  // Packets up to this many timestamp units older than the newest one handed over, or with its
  // timestamp, are handed over too (0: only newer ones), for a downlink that puts them in place.
  uint32_t late_window_ts = 0;
  // Counts the stream's restarts (new sender, timestamp jump, sequence restart): packets handed
  // over after a change belong to a stream unrelated to those before it.
  uint32_t stream_generation = 0;
  // Packets of this session, for the status report: voice packets handed to the caller (after
  // the sender and order checks), and RTP datagrams sent (voice and telephone events).
  uint32_t packets_received = 0;
  uint32_t packets_sent = 0;

  // -1 when the socket could not be bound. Kept from the bind: the loop asks for them several
  // times per channel per pass.
  int rtp_socket() const { return rtp_fd; }
  int rtcp_socket() const { return rtcp_fd; }
  int rtp_fd = -1;
  int rtcp_fd = -1;
  int send_payload_type() const;
  void set_send_payload_type(int payload_type);
  uint32_t send_ssrc() const;          // the library session's SSRC (random, at creation)
  uint16_t library_send_seq() const;   // the library's own send counter (numbers nothing on the wire)
  void set_library_send_seq(uint16_t seq);

  struct ReceiveFilter;  // screens every datagram before the library queues it; gates the reads
  std::unique_ptr<ReceiveFilter> filter;
};

// The reads of one main-loop pass on a session, for as long as it lives: only the sockets the
// pacer's wait saw readable are read, and at most kMaxDatagramsPerPass datagrams from each. A
// socket found empty is not read again in the pass. Receives outside such a pass read whatever has
// arrived, within the same bound per receive.
class RtpReadPass {
 public:
  RtpReadPass(RtpSession& session, const IoReadiness& io);
  ~RtpReadPass();
  RtpReadPass(const RtpReadPass&) = delete;
  RtpReadPass& operator=(const RtpReadPass&) = delete;

 private:
  RtpSession& session_;
};

// Creates a send-and-receive session bound to local_port (RTCP local_port + 1) on all local
// addresses, aimed at remote_ip:remote_port, and attaches it to the stream. A bind failure is
// printed and leaves the session without that socket. Returns the status of the last signal
// connection.
int create_duplex_rtpsession(RtpProfile& profile, int local_port, std::string_view remote_ip, int remote_port,
                             int payload_type, int jitter_ms, int ignored, int tos_level, int pack_num,
                             int rfc2833_pt, AudioStream& stream);
// Aims the stream's session at a new remote address (RTCP to port + 1); the next voice packet
// carries the marker. An address that is not dotted IPv4 leaves the old one. -1 without session.
int Change_rtpsession_dest_ip_port(RtpProfile& profile, std::string_view remote_ip, int remote_port,
                                   AudioStream& stream);
// Empties the record (dropping any session it still holds) and stores the channel id. The call's
// SRTP contexts stay (see AudioStream::srtp), unused until a start-SRTP turns them on again.
int InitAudiotream(uint32_t channel_id, AudioStream& stream);
// Destroys the stream's session (sockets, queues) and turns SRTP off; the contexts themselves stay
// with the record for a later start with the same keys. Safe on an empty stream.
int StopRTPSession(AudioStream& stream);
// TOS byte of a level 1..5; 0 for any other.
int rTpGetRealTosval(int level);
// What the session does when the library sees a timestamp jump: start over as a new stream. The
// library's send counter goes on.
void rtp_session_timestamp_jump(RtpSession& session);

// The oldest packet in the library's receive queue after reading what has arrived; never waits.
std::optional<ReceivedRtp> rtp_session_receive(RtpSession& session, uint32_t ts);
// One datagram to the remote RTP or RTCP address; the sendto result, -1 when there is no socket
// or no remote address.
int rtp_session_send_rtp(RtpSession& session, std::span<const uint8_t> datagram);
int rtp_session_send_rtcp(RtpSession& session, std::span<const uint8_t> datagram);

// Command 17.
void DSPStartRTPSession(Daemon& d, const RTP_DATA& data);

}  // namespace voiced
