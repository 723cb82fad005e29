#include "rtp/rtp_session.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <ortp/ortp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "channel/channel.h"
#include "core/daemon.h"
#include "platform/descriptors.h"
#include "rtp/datagram_batch.h"
#include "rtp/media_ring.h"
#include "rtp/rtp_data.h"
#include "rtp/rtp_library.h"
#include "rtp/ssrc.h"

namespace voiced {

namespace {

// Timestamp distance beyond which the library reports a jump: 1250 ms of the 8000 Hz clock that
// every payload type here runs on. The library itself would convert the time with the send payload
// type's clock, and a payload type outside the profile has none.
constexpr int kTimeJumpLimitMs = 1250;
constexpr uint32_t kTimeJumpTs = 10000;
constexpr int kMaxStalePerReceive = 200;

// The library drops a datagram that is not RTP version 2 without looking further; clearing the
// version bits is how the receive filter withholds a datagram from it.
void withhold_from_library(std::span<uint8_t> datagram) { datagram[0] &= 0x3F; }

int on_receive(RtpTransportModifier* modifier, mblk_t* m);
int on_send(RtpTransportModifier*, mblk_t* m) { return static_cast<int>(msgdsize(m)); }
void on_destroy(RtpTransportModifier*) {}  // the filter belongs to the session wrapper

// Signal handlers find their wrapper through the library session's user data, which does not
// depend on how the library orders a signal's arguments.
RtpSession* wrapper_of(::RtpSession* lib) { return static_cast<RtpSession*>(rtp_session_get_data(lib)); }

void on_timestamp_jump(::RtpSession* lib, void*, void*, void*) {
  if (RtpSession* s = wrapper_of(lib)) rtp_session_timestamp_jump(*s);
}

// The library has locked onto a new sender: its timestamps start afresh.
void on_ssrc_changed(::RtpSession* lib, void*, void*, void*) {
  if (RtpSession* s = wrapper_of(lib)) {
    s->returned_any = false;
    ++s->stream_generation;
  }
}

uint32_t pack_num_of(int requested) {
  uint32_t n = (requested >= 0 && requested <= 8) ? static_cast<uint32_t>(requested) : 2;
  return n < 1 ? 2 : n;
}

bool parse_ipv4(std::string_view text, in_addr& out) {
  const std::string copy(text);  // inet_pton wants a terminated string
  return inet_pton(AF_INET, copy.c_str(), &out) == 1;
}

void set_remote(RtpSession& s, std::string_view ip, int port) {
  in_addr addr{};
  if (!parse_ipv4(ip, addr)) return;  // keeps whatever was there
  s.rtp_remote = sockaddr_in{};
  s.rtp_remote.sin_family = AF_INET;
  s.rtp_remote.sin_addr = addr;
  s.rtp_remote.sin_port = htons(static_cast<uint16_t>(port));
  s.rtcp_remote = s.rtp_remote;
  s.rtcp_remote.sin_port = htons(static_cast<uint16_t>(port + 1));
}

void apply_tos(int fd, uint32_t level) {
  if (fd < 0) return;
  const int tos = rTpGetRealTosval(static_cast<int>(level));
  if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) std::printf("port cannot be Set TOS.\n");
}

void bind_local(RtpSession& s, int port) {
  // Address reuse off: a port already taken must fail here, not share (and steal) its traffic.
  rtp_session_set_reuseaddr(s.lib, FALSE);
  const int bound = rtp_session_set_local_addr(s.lib, "0.0.0.0", port, port + 1);
  const int err = errno;
  // The only place the library makes the session's sockets.
  s.rtp_fd = rtp_session_get_rtp_socket(s.lib);
  s.rtcp_fd = rtp_session_get_rtcp_socket(s.lib);
  if (bound < 0) {
    if (s.rtp_socket() < 0) {
      std::printf("Fail to bind rtp socket to port %i: %s.\n", port, std::strerror(err));
    } else {
      std::printf("Fail to bind rtcp socket to port %i: %s.\n", port + 1, std::strerror(err));
    }
  }
  // The library opens its sockets without close-on-exec; a companion started during the call
  // would otherwise keep the ports bound after the call is freed.
  set_cloexec(s.rtp_socket());
  set_cloexec(s.rtcp_socket());
  apply_tos(s.rtp_socket(), s.tos);
  apply_tos(s.rtcp_socket(), s.tos);
}

// Reads of one socket: the library reads until the socket is empty on every receive call, so the
// endpoint under it decides when "empty" is reported.
struct SocketGate {
  bool readable = true;  // a read may find a datagram
  int left = 0;          // datagrams still to be read in this pass (or receive)
  void open(bool ready) {
    readable = ready;
    left = kMaxDatagramsPerPass;
  }
};

}  // namespace

struct RtpSession::ReceiveFilter {
  RtpTransportModifier modifier{};
  RtpSession* owner = nullptr;
  _RtpProfile* profile = nullptr;
  // The library's sockets behind the gates.
  RtpTransport rtp_endpoint{};
  RtpTransport rtcp_endpoint{};
  SocketGate rtp_gate;
  SocketGate rtcp_gate;
  bool in_pass = false;  // an RtpReadPass set the gates
  sockaddr_in last_source{};  // sender of the datagram the endpoint read last; family 0 when unknown
  // What one read took from the RTP socket and the library has not asked for yet.
  std::unique_ptr<DatagramBatch> rtp_batch = std::make_unique<DatagramBatch>();
};

static_assert(kBatchDatagrams >= kMaxDatagramsPerPass, "a pass's reads of a socket fit one batch");
static_assert(kBatchDatagramBytes >= static_cast<size_t>(kRecvBufBytes), "a batch keeps what a single read keeps");

namespace {

// Starts a new stream in the library: its receive state, queue and SSRC lock are cleared so that
// the next packet is taken as the first of a stream.
void restart_stream(RtpSession& session) { rtp_session_timestamp_jump(session); }

// Checks and decrypts an SRTP datagram through the session's aligned receive buffer and writes the
// plain packet back over it. The plain length, or -1 when it does not fit or fails authentication
// or the replay check.
int unprotect_in_place(RtpSession& session, SrtpContexts& srtp, std::span<uint8_t> datagram) {
  if (datagram.size() > session.recv_buf.size()) return -1;
  std::memcpy(session.recv_buf.data(), datagram.data(), datagram.size());
  const int plain = srtp.srtp_in.unprotect(session.recv_buf, static_cast<int>(datagram.size()));
  if (plain < 0 || static_cast<size_t>(plain) > datagram.size()) return -1;
  std::memcpy(datagram.data(), session.recv_buf.data(), static_cast<size_t>(plain));
  return plain;
}

enum class StreamCheck { same_stream, new_stream, stale };

// Whether a voice packet begins a new stream: another sender, or the same sender with its sequence
// numbers restarted. The library takes a new SSRC only after 50 packets in a row and drops a
// sequence that lies behind the last one returned until its timestamps pass the jump limit; a new
// stream whose timestamps are newer must play at once. A new sender whose timestamps lie less than
// the jump limit behind is dropped like any older packet (a late packet of the sender just left).
StreamCheck check_stream(RtpSession& session, const RtpHeaderFields& h) {
  if (!session.returned_any) return StreamCheck::same_stream;  // the library locks onto the first
  const auto ahead = static_cast<int32_t>(h.ts - session.last_returned_ts);
  const bool newer = ahead > 0;
  const bool jump = ahead >= static_cast<int32_t>(kTimeJumpTs) || ahead < -static_cast<int32_t>(kTimeJumpTs);
  if (h.ssrc != session.last_returned_ssrc) {
    if (!newer && !jump) return StreamCheck::stale;
    // Two packets in sequence from the same new sender (RTP's own source validation): a flood of
    // random datagrams never switches the stream, a real new sender loses one packet.
    if (session.probing && h.ssrc == session.probe_ssrc && h.seq == static_cast<uint16_t>(session.probe_seq + 1)) {
      session.probing = false;
      return StreamCheck::new_stream;
    }
    session.probing = true;
    session.probe_ssrc = h.ssrc;
    session.probe_seq = h.seq;
    return StreamCheck::stale;
  }
  // The current sender still talks: another one takes over only once it has gone quiet, so two
  // senders at once (A B A B) never make the stream change back and forth.
  session.probing = false;
  const bool sequence_behind = static_cast<int16_t>(session.last_returned_seq - h.seq) > 0;
  // A jump is the library's own business: it restarts the stream through its signal.
  return sequence_behind && newer && !jump ? StreamCheck::new_stream : StreamCheck::same_stream;
}

// Keeps the library's jump limit on the 8000 Hz clock. The library recomputes the limit from the
// send payload type whenever the received payload type changes; that change is made here, before
// the library parses the packet, and the limit set again after it. The library measures a jump
// from its own mark, which a late window sets back behind the newest packet handed over; the limit
// moves by as much, so that a jump stays the same distance from that packet either way.
void hold_jump_limit(RtpSession& session, int received_pt, uint32_t ts) {
  ::RtpSession* lib = session.lib;
  if (lib->hw_recv_pt != received_pt) rtp_session_set_recv_payload_type(lib, received_pt);
  uint32_t limit = kTimeJumpTs;
  const auto set_back = static_cast<int32_t>(session.last_returned_ts - lib->rtp.rcv_last_ts);
  if (session.returned_any && set_back > 0 && static_cast<uint32_t>(set_back) <= session.late_window_ts) {
    const bool ahead_of_mark = static_cast<int32_t>(ts - lib->rtp.rcv_last_ts) >= 0;
    limit = ahead_of_mark ? limit + static_cast<uint32_t>(set_back) : limit - static_cast<uint32_t>(set_back);
  }
  lib->rtp.ts_jump = limit;
}

// Sees each datagram as it arrives, before the library parses it (wire byte order). Telephone
// events go to the hook and, like payload types the profile does not know, never reach the
// library's queue, so they cannot disturb its timestamp bookkeeping or the voice path. Voice
// packets that begin a new stream restart the library's stream first.
int on_receive(RtpTransportModifier* modifier, mblk_t* m) {
  const auto size = static_cast<int>(m->b_wptr - m->b_rptr);
  auto* filter = static_cast<RtpSession::ReceiveFilter*>(modifier->data);
  std::span<uint8_t> datagram(m->b_rptr, static_cast<size_t>(size));
  if (size < static_cast<int>(kRtpHeaderBytes) || (datagram[0] & 0xC0) != kRtpVersion2) {
    return size;  // the library discards it
  }
  RtpSession& session = *filter->owner;
  if (session.locked_sender_addr != 0 && (filter->last_source.sin_family != AF_INET ||
                                          filter->last_source.sin_addr.s_addr != session.locked_sender_addr)) {
    session.foreign_sender_seen = true;
    withhold_from_library(datagram);
    return size;
  }
  AudioStream* stream = session.owner_stream;
  if (stream && stream->srtp_on) {
    // Authenticated before anything in the header is believed: a forged packet must not move the
    // library's stream state, play, or count as a telephone event.
    const int plain = unprotect_in_place(session, stream->srtp, datagram);
    if (plain < static_cast<int>(kRtpHeaderBytes)) {
      withhold_from_library(datagram);
      return size;
    }
    datagram = datagram.first(static_cast<size_t>(plain));  // the library trims the block to it
  }
  const int pt = datagram[1] & 0x7F;
  if (pt == session.telephone_event_pt) {
    if (auto view = parse_rtp_packet(datagram); view && session.telephone_event_hook) {
      session.telephone_event_hook(session, *view);
    }
    withhold_from_library(datagram);
    return static_cast<int>(datagram.size());
  }
  if (rtp_profile_get_payload(filter->profile, pt) == nullptr) {
    withhold_from_library(datagram);
    return static_cast<int>(datagram.size());
  }
  RtpHeaderFields h;
  h.seq = get_be16(&datagram[2]);
  h.ts = get_be32(&datagram[4]);
  h.ssrc = get_be32(&datagram[8]);
  switch (check_stream(session, h)) {
    case StreamCheck::stale: withhold_from_library(datagram); return static_cast<int>(datagram.size());
    case StreamCheck::new_stream: restart_stream(session); break;
    case StreamCheck::same_stream: break;
  }
  hold_jump_limit(session, pt, h.ts);
  return static_cast<int>(datagram.size());
}

// Endpoint of the library's RTP and RTCP transports: the library's own socket I/O (RTP reads
// batched, below), except that a socket known to be empty, or read as often as a pass allows,
// reports EWOULDBLOCK without a system call; what is left stays in the kernel.
bool endpoint_is_rtp(RtpTransport* t) {
  auto* filter = static_cast<RtpSession::ReceiveFilter*>(t->data);
  return t == &filter->rtp_endpoint;
}

ortp_socket_t endpoint_socket(RtpTransport* t) {
  auto* filter = static_cast<RtpSession::ReceiveFilter*>(t->data);
  ::RtpSession* lib = filter->owner->lib;
  return endpoint_is_rtp(t) ? lib->rtp.gs.socket : lib->rtcp.gs.socket;
}

void note_source(RtpSession::ReceiveFilter& filter, const sockaddr* from, const socklen_t* fromlen) {
  filter.last_source = sockaddr_in{};
  if (from && fromlen && *fromlen >= static_cast<socklen_t>(sizeof(sockaddr_in)) && from->sa_family == AF_INET) {
    std::memcpy(&filter.last_source, from, sizeof(sockaddr_in));
  }
}

// Hands the library one datagram of the batch as its own read would have: the bytes at the
// block's write pointer (cut to the block), the sender in `from` and in the block, and the
// details its read takes from control messages (reception time, TTL, local address).
int give_to_library(const BatchedDatagram& d, mblk_t* m, sockaddr* from, socklen_t* fromlen) {
  const auto room = static_cast<size_t>(dblk_lim(m->b_datap) - m->b_wptr);
  const size_t n = std::min(d.bytes.size(), room);
  std::memcpy(m->b_wptr, d.bytes.data(), n);
  const DatagramInfo& info = d.info;
  if (info.has_timestamp) m->timestamp = info.timestamp;
  if (info.has_ttl) m->ttl_or_hl = info.ttl;
  if (info.local_family == AF_INET) {
    m->recv_addr.addr.ipi_addr = info.local4;
    m->recv_addr.family = AF_INET;
  } else if (info.local_family == AF_INET6) {
    m->recv_addr.addr.ipi6_addr = info.local6;
    m->recv_addr.family = AF_INET6;
  }
  if (from && fromlen) {
    std::memcpy(from, &info.from, std::min(*fromlen, info.from_len));
    *fromlen = info.from_len;
    std::memcpy(&m->net_addr, &info.from, info.from_len);
    m->net_addrlen = info.from_len;
  }
  return static_cast<int>(n);
}

// The RTP socket's reads: the first read of a pass on a readable socket takes everything waiting
// (within the pass's bound) with one system call; the library's further reads are served from the
// batch. A batch that came back short means the socket was empty then, so the read after its last
// datagram reports EWOULDBLOCK without asking the kernel. Datagrams beyond the bound stay there.
int read_through_batch(RtpSession::ReceiveFilter& filter, mblk_t* m, sockaddr* from, socklen_t* fromlen) {
  DatagramBatch& batch = *filter.rtp_batch;
  SocketGate& gate = filter.rtp_gate;
  while (true) {
    if (batch.empty()) {
      if (!gate.readable || gate.left <= 0) {
        errno = EWOULDBLOCK;
        return -1;
      }
      const int want = gate.left;
      const int got = batch.fill(filter.owner->lib->rtp.gs.socket, want);
      if (got < 0) {
        if (errno == EWOULDBLOCK || errno == EAGAIN) gate.readable = false;
        return -1;
      }
      gate.left -= got;
      if (got < want) gate.readable = false;
      if (got == 0) {
        errno = EWOULDBLOCK;
        return -1;
      }
    }
    const BatchedDatagram d = batch.take();
    // An empty datagram would end the library's reading for this receive with datagrams still
    // in the batch; it has nothing for the library, so it is passed over here.
    if (d.bytes.empty()) continue;
    const int n = give_to_library(d, m, from, fromlen);
    note_source(filter, from, fromlen);
    return n;
  }
}

int endpoint_recvfrom(RtpTransport* t, mblk_t* m, int flags, sockaddr* from, socklen_t* fromlen) {
  auto* filter = static_cast<RtpSession::ReceiveFilter*>(t->data);
  const bool is_rtp = endpoint_is_rtp(t);
  // The library's own read also fills in the receive address when packet info is on (never here);
  // such a session, or a read with flags, goes the library's way.
  if (is_rtp && filter->rtp_batch && flags == 0 && !filter->owner->lib->use_pktinfo) {
    return read_through_batch(*filter, m, from, fromlen);
  }
  // RTCP: rare (a report every few seconds, only read when the wait saw it), one read each.
  SocketGate& gate = is_rtp ? filter->rtp_gate : filter->rtcp_gate;
  if (!gate.readable || gate.left <= 0) {
    errno = EWOULDBLOCK;
    return -1;
  }
  const int n = rtp_session_recvfrom(filter->owner->lib, is_rtp ? TRUE : FALSE, m, flags, from, fromlen);
  if (n >= 0) {
    --gate.left;
    note_source(*filter, is_rtp ? from : nullptr, fromlen);
  } else if (errno == EWOULDBLOCK || errno == EAGAIN) {
    gate.readable = false;
  }
  return n;
}

int endpoint_sendto(RtpTransport* t, mblk_t* m, int flags, const sockaddr* to, socklen_t tolen) {
  auto* filter = static_cast<RtpSession::ReceiveFilter*>(t->data);
  return rtp_session_sendto(filter->owner->lib, endpoint_is_rtp(t) ? TRUE : FALSE, m, flags, to, tolen);
}

void endpoint_close(RtpTransport*) {}    // the library closes its sockets itself
void endpoint_destroy(RtpTransport*) {}  // the endpoints belong to the session wrapper

void init_endpoint(RtpTransport& endpoint, RtpSession::ReceiveFilter& filter) {
  endpoint.data = &filter;
  endpoint.session = filter.owner->lib;
  endpoint.t_getsocket = endpoint_socket;
  endpoint.t_sendto = endpoint_sendto;
  endpoint.t_recvfrom = endpoint_recvfrom;
  endpoint.t_close = endpoint_close;
  endpoint.t_destroy = endpoint_destroy;
}

}  // namespace

RtpSession::RtpSession() = default;

RtpSession::~RtpSession() {
  if (lib) rtp_session_destroy(lib);  // closes both sockets, frees the queues
}

int RtpSession::send_payload_type() const { return lib ? rtp_session_get_send_payload_type(lib) : -1; }
void RtpSession::set_send_payload_type(int payload_type) {
  if (lib) rtp_session_set_send_payload_type(lib, payload_type);
}
uint32_t RtpSession::send_ssrc() const { return lib ? rtp_session_get_send_ssrc(lib) : 0; }
uint16_t RtpSession::library_send_seq() const { return lib ? rtp_session_get_seq_number(lib) : 0; }
void RtpSession::set_library_send_seq(uint16_t seq) {
  if (lib) rtp_session_set_seq_number(lib, seq);
}

void RtpSessionDeleter::operator()(RtpSession* session) const { std::default_delete<RtpSession>{}(session); }

void LibraryMessageFree::operator()(msgb* message) const {
  if (message) freemsg(message);
}

int rTpGetRealTosval(int level) {
  switch (level) {
    case 1: return 0x38;
    case 2: return 0x58;
    case 3: return 0x78;
    case 4: return 0x98;
    case 5: return 0xB8;
    default: return 0;
  }
}

void rtp_session_timestamp_jump(RtpSession& session) {
  if (session.lib) {
    // The reset also zeroes the library's send counter; it is kept as it was.
    const uint16_t send_seq = rtp_session_get_seq_number(session.lib);
    rtp_session_reset(session.lib);
    rtp_session_set_seq_number(session.lib, send_seq);
  }
  session.returned_any = false;  // the next packet starts a new stream
  session.probing = false;
  ++session.stream_generation;
}

int create_duplex_rtpsession(RtpProfile& profile, int local_port, std::string_view remote_ip, int remote_port,
                             int payload_type, int jitter_ms, int /*ignored*/, int tos_level, int pack_num,
                             int rfc2833_pt, AudioStream& stream) {
  rtp_library_init();
  auto session = std::make_unique<RtpSession>();
  session->lib = rtp_session_new(RTP_SESSION_SENDRECV);
  ::RtpSession* lib = session->lib;
  rtp_session_set_recv_buf_size(lib, kRecvBufBytes);
  _RtpProfile* av = library_profile(profile);
  rtp_session_set_profile(lib, av);
  session->tos = static_cast<uint32_t>(tos_level);
  bind_local(*session, local_port);
  set_remote(*session, remote_ip, remote_port);
  rtp_session_set_scheduling_mode(lib, 0);
  rtp_session_set_blocking_mode(lib, 0);
  rtp_session_set_payload_type(lib, payload_type);
  // The downlink does its own playout timing: the library must hand over each packet at once,
  // without its jitter buffer, without rewriting timestamps and without sending RTCP of its own.
  rtp_session_enable_jitter_buffer(lib, FALSE);
  rtp_session_enable_adaptive_jitter_compensation(lib, FALSE);
  rtp_session_set_jitter_compensation(lib, jitter_ms);
  rtp_session_enable_rtcp(lib, FALSE);
  rtp_session_set_time_jump_limit(lib, kTimeJumpLimitMs);
  lib->rtp.ts_jump = kTimeJumpTs;  // whatever clock the payload type has, or none
  rtp_session_set_data(lib, session.get());
  rtp_session_signal_connect(lib, "ssrc_changed", on_ssrc_changed, nullptr);
  const int status = rtp_session_signal_connect(lib, "timestamp_jump", on_timestamp_jump, nullptr);
  session->pack_num = pack_num_of(pack_num);
  session->telephone_event_pt = rfc2833_pt;
  session->telephone_event_hook = profile.telephone_event_hook;
  rtp_session_set_send_telephone_event_payload_type(lib, rfc2833_pt);
  rtp_session_set_ssrc(lib, random_ssrc());

  session->filter = std::make_unique<RtpSession::ReceiveFilter>();
  RtpSession::ReceiveFilter& filter = *session->filter;
  filter.owner = session.get();
  filter.profile = av;
  filter.modifier.data = &filter;
  filter.modifier.t_process_on_receive = on_receive;
  filter.modifier.t_process_on_send = on_send;
  filter.modifier.t_destroy = on_destroy;
  RtpTransport* rtp_transport = nullptr;
  RtpTransport* rtcp_transport = nullptr;
  rtp_session_get_transports(lib, &rtp_transport, &rtcp_transport);
  if (rtp_transport) meta_rtp_transport_append_modifier(rtp_transport, &filter.modifier);
  init_endpoint(filter.rtp_endpoint, filter);
  init_endpoint(filter.rtcp_endpoint, filter);
  if (rtp_transport) meta_rtp_transport_set_endpoint(rtp_transport, &filter.rtp_endpoint);
  if (rtcp_transport) meta_rtp_transport_set_endpoint(rtcp_transport, &filter.rtcp_endpoint);

  session->owner_stream = &stream;
  stream.session = RtpSessionPtr(session.release());
  stream.recv_ts = 0;
  stream.rtp_on = 1;
  return status;
}

int Change_rtpsession_dest_ip_port(RtpProfile& /*profile*/, std::string_view remote_ip, int remote_port,
                                   AudioStream& stream) {
  if (!stream.session) return -1;
  set_remote(*stream.session, remote_ip, remote_port);
  stream.session->marker_done = 0;
  return 0;
}

int InitAudiotream(uint32_t channel_id, AudioStream& stream) {
  SrtpContexts kept = std::move(stream.srtp);
  stream = AudioStream{};
  stream.srtp = std::move(kept);
  stream.channel_num = channel_id;
  return 0;
}

int StopRTPSession(AudioStream& stream) {
  if (stream.rtp_on == 1 || stream.session) {
    stream.session.reset();
    stream.rtp_on = 0;
  }
  stream.srtp_on = 0;
  return 0;
}

namespace {

ReceivedRtp unpack(mblk_t* m) {
  ReceivedRtp out;
  out.message.reset(m);
  if (m->net_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in)) && m->net_addr.ss_family == AF_INET) {
    std::memcpy(&out.source, &m->net_addr, sizeof(sockaddr_in));
  }
  // The library returns the packet as one block with the header already in host order.
  const auto size = m->b_wptr - m->b_rptr;
  if (m->b_cont != nullptr || size < static_cast<ptrdiff_t>(kRtpHeaderBytes)) return out;
  uint8_t* payload = nullptr;
  const int length = rtp_get_payload(m, &payload);
  if (length < 0 || payload < m->b_rptr + kRtpHeaderBytes || payload + length != m->b_wptr) return out;
  const auto* h = reinterpret_cast<const rtp_header_t*>(m->b_rptr);
  out.packet.header.padding = h->padbit != 0;
  out.packet.header.marker = h->markbit != 0;
  out.packet.header.payload_type = static_cast<uint8_t>(h->paytype);
  out.packet.header.seq = h->seq_number;
  out.packet.header.ts = h->timestamp;
  out.packet.header.ssrc = h->ssrc;
  out.packet.payload = std::span<const uint8_t>(payload, static_cast<size_t>(length));
  out.header_ok = true;
  return out;
}

// The library drops every packet older (by timestamp or sequence number) than the last one it
// returned. With a late window, its marks are set back by the window before each receive, so that
// a packet overtaken on the way still reaches the downlink.
constexpr uint16_t kLateWindowPackets = 1000;

void keep_late_packets(RtpSession& session) {
  session.lib->rtp.rcv_last_ts = session.last_returned_ts - session.late_window_ts;
  session.lib->rtp.rcv_last_seq = static_cast<uint16_t>(session.last_returned_seq - kLateWindowPackets);
}

bool within_late_window(const RtpSession& session, int32_t ahead) {
  return session.late_window_ts != 0 && ahead >= -static_cast<int32_t>(session.late_window_ts);
}

}  // namespace

std::optional<ReceivedRtp> rtp_session_receive(RtpSession& session, uint32_t ts) {
  if (!session.lib || session.rtp_socket() < 0) return std::nullopt;
  if (session.filter && !session.filter->in_pass) {
    session.filter->rtp_gate.open(true);
    session.filter->rtcp_gate.open(true);
  }
  // Bounded, so that a stream of stale packets cannot keep one call reading.
  for (int stale = 0; stale < kMaxStalePerReceive; ++stale) {
    if (session.late_window_ts != 0 && session.returned_any) keep_late_packets(session);
    mblk_t* m = rtp_session_recvm_with_ts(session.lib, ts);
    if (!m) break;
    ReceivedRtp out = unpack(m);
    if (out.header_ok) {
      // The library queues by sequence number and compares timestamps only with packets that
      // arrive after a newer one was returned; a repeat or an older packet that was queued in
      // the meantime is dropped here, so timestamps never go back within a stream (except
      // within the late window, which the downlink then sorts out).
      const uint32_t packet_ts = out.packet.header.ts;
      const int32_t ahead = static_cast<int32_t>(packet_ts - session.last_returned_ts);
      if (session.returned_any && ahead <= 0 && !within_late_window(session, ahead)) continue;
      if (!session.returned_any || ahead > 0) {
        session.last_returned_ts = packet_ts;
        session.last_returned_seq = out.packet.header.seq;
        session.last_returned_ssrc = out.packet.header.ssrc;
      }
      session.returned_any = true;
      ++session.packets_received;
    }
    return out;
  }
  return std::nullopt;
}

RtpReadPass::RtpReadPass(RtpSession& session, const IoReadiness& io) : session_(session) {
  if (!session_.filter) return;
  session_.filter->rtp_gate.open(io.input_ready(session_.rtp_socket()));
  session_.filter->rtcp_gate.open(io.input_ready(session_.rtcp_socket()));
  session_.filter->in_pass = true;
}

RtpReadPass::~RtpReadPass() {
  if (session_.filter) session_.filter->in_pass = false;
}

namespace {

int send_to(int fd, const sockaddr_in& to, std::span<const uint8_t> datagram) {
  if (fd < 0 || to.sin_family != AF_INET) return -1;
  return static_cast<int>(
      sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
}

}  // namespace

int rtp_session_send_rtp(RtpSession& session, std::span<const uint8_t> datagram) {
  const int sent = send_to(session.rtp_socket(), session.rtp_remote, datagram);
  if (sent > 0) ++session.packets_sent;
  return sent;
}

int rtp_session_send_rtcp(RtpSession& session, std::span<const uint8_t> datagram) {
  return send_to(session.rtcp_socket(), session.rtcp_remote, datagram);
}

void DSPStartRTPSession(Daemon& d, const RTP_DATA& data) {
  handle_channel* ch = d.channels.GetcontrolChannel(data.channel_num);
  if (!ch) return;
  AudioStream& stream = ch->audio_stream;
  const std::string_view remote_ip(data.remoteip, strnlen(data.remoteip, sizeof data.remoteip));
  if (stream.rtp_on) {
    // A session whose port could not be bound is bound again, not only aimed elsewhere.
    if (ch->rtp_local_port == data.local_port && stream.session && stream.session->rtp_socket() >= 0) {
      // Same local port: only the far end moves; session, counters and rings stay.
      ch->rtp_local_port = static_cast<uint16_t>(data.local_port);
      Change_rtpsession_dest_ip_port(d.rtp, remote_ip, static_cast<int>(data.remote_port), stream);
      return;
    }
    StopRTPSession(stream);
  }
  if (stream.srtp.on()) {
    // Contexts of an earlier start-SRTP: this command makes the call's media plain. Followed, not
    // refused: the companion that wants SRTP sends start-SRTP, and the far end expects what was
    // negotiated.
    std::printf("channel %u: command 17 starts plain RTP on local port %u; the call's media is no longer SRTP\n",
                data.channel_num, data.local_port);
  }
  InitAudiotream(data.channel_num, stream);
  create_duplex_rtpsession(d.rtp, static_cast<int>(data.local_port), remote_ip, static_cast<int>(data.remote_port),
                           static_cast<int>(data.payload), 0, 0, static_cast<int>(data.Tos),
                           static_cast<int>(data.PackNum), static_cast<int>(data.RFC2833FG), stream);
  ch->rtp_local_port = static_cast<uint16_t>(data.local_port);
  stream.rtp_on = 1;
  ch->rtp_recv_state = 1;
  ring_reset(ch->net2dsp_ring);
  ch->jitter_depth = ch->payload == 4 ? 5 : 8;
  Debug_Print_RTP_DATA(&data);
}

}  // namespace voiced
