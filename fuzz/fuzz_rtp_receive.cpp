// The RTP receive path of a call: datagrams from the input sent over loopback to a real session
// started by command 17, then taken by the receive pump (receive filter, header parse, padding,
// telephone events, reordering, frame split into the ring) and played out towards the DSP.
//
//   byte 0: bits 0-2 the codec (PCMU, G.723.1, PCMA, G.722, G.729, then others as the byte says),
//           bit 3 the reorder setting, bits 4-7 frames per packet
//   then repeated: control byte (bit 0: from the second sender, bit 1: to the RTCP port,
//                  bit 2: run the pumps after this datagram), length (2 bytes, little-endian,
//                  taken modulo 1600), that many bytes
//
// The first sender sits at the address the session is aimed at, the second elsewhere on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "control/command_codes.h"
#include "control/dispatcher.h"
#include "fuzz_support.h"
#include "rtp/downlink.h"
#include "rtp/rtp_data.h"

using namespace voiced;

namespace {

constexpr uint16_t kLocalPort = 30000;  // free in the private namespace
constexpr uint16_t kRemotePort = 32000;
constexpr uint32_t kChannel = 1;
constexpr uint32_t kCodecs[] = {0, 4, 8, 9, 18, 3, 97, 101};

int udp_socket(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return s;
}

int g_senders[2] = {-1, -1};

void command(Daemon& d, uint32_t cmd, std::initializer_list<uint32_t> words) {
  fifo_data msg;
  msg.head.CMD = cmd;
  for (uint32_t w : words) {
    const auto* b = reinterpret_cast<const uint8_t*>(&w);
    msg.data.insert(msg.data.end(), b, b + 4);
  }
  msg.head.len = static_cast<int32_t>(msg.data.size());
  dial_client_cmd(d, msg, 2);
}

void pump(Daemon& d, handle_channel* ch) {
  for (int i = 0; i < 8 && GetMediaPackFromNET(d, ch) > 0; ++i) {
  }
  SendMeiaPackToDSP(d, ch);
  ch->dsp_frames_in = 2;  // as if the uplink had read two frames this pass
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolate_network();
  fuzz::quiet_stdout();
  fuzz::scratch_root();
  g_senders[0] = udp_socket(kRemotePort);
  g_senders[1] = udp_socket(kRemotePort + 10);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const uint8_t setup = in.u8();
  fuzz::FuzzDaemon f(fuzz::scratch_root());
  Daemon& d = *f.d;
  d.rtp_reorder = (setup & 8) != 0;
  const uint32_t codec = kCodecs[setup & 7];
  command(d, CMD_CREATE, {kChannel});
  command(d, CMD_CODEC, {kChannel, codec});
  command(d, CMD_ROUTE, {kChannel, 7, 1});
  RTP_DATA rtp;
  rtp.channel_num = kChannel;
  rtp.local_port = kLocalPort;
  rtp.remote_port = kRemotePort;
  rtp.payload = codec;
  std::strcpy(rtp.remoteip, "127.0.0.1");
  rtp.PackNum = (setup >> 4) % 9;
  rtp.RFC2833FG = 101;
  fifo_data start;
  start.head.CMD = CMD_RTP;
  start.data.resize(sizeof rtp);
  std::memcpy(start.data.data(), &rtp, sizeof rtp);
  start.head.len = static_cast<int32_t>(start.data.size());
  dial_client_cmd(d, start, 2);
  handle_channel* ch = d.channels.GetcontrolChannel(kChannel);
  if (!ch || !ch->audio_stream.rtp_on) std::abort();  // the set-up itself must work

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int datagrams = 0;
  while (!in.empty() && datagrams < 256) {
    const uint8_t control = in.u8();
    const auto bytes = in.take(in.u16() % 1600);
    to.sin_port = htons((control & 2) ? kLocalPort + 1 : kLocalPort);
    ::sendto(g_senders[control & 1], bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ++datagrams;
    if (control & 4) pump(d, ch);
  }
  pump(d, ch);
  for (int i = 0; i < 4; ++i) run_pass(d, f.loop);
  return 0;
}
