#pragma once
// A fresh daemon with a recording DSP driver, for the RTP media tests: calls routed on a DSP
// channel with a codec's frame layout, sessions started the way command 17 starts them, and the
// receive pump run until the packets a test sent have been taken.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "audio/routing.h"
#include "core/daemon.h"
#include "recording_driver.h"
#include "rtp/downlink.h"
#include "rtp/rtp_data.h"
#include "rtp/rtp_session.h"
#include "udp_peer.h"

namespace voiced::test {

class RtpCallTest : public ::testing::Test {
 protected:
  static Platform make_platform() {
    Platform p;
    p.dsp = std::make_unique<RecordingDriver>();
    p.sleep_us = [](uint64_t) {};
    return p;
  }

  RecordingDriver& driver() { return static_cast<RecordingDriver&>(*platform_.dsp); }
  DspPort& port(int dsp_channel) { return d.main_struct.dsp_port[static_cast<size_t>(dsp_channel)]; }

  // Channel `num` bound to DSP channel `dsp_channel` (opened), with the frame layout of `payload`
  // and its output on the handset.
  handle_channel& routed_call(uint32_t num, uint32_t payload, int dsp_channel = 0) {
    handle_channel& ch = *d.channels.checkFreeChannel(num);
    ch.payload = payload;
    ch.payload_init = payload;
    ch.dsp_channel = dsp_channel;
    ch.NET2DSP_direct = 1;
    ch.DSP2NET_direct = 7;
    apply_codec_settings(ch, payload, true);
    DspPort& p = port(dsp_channel);
    p.owner = &ch;
    p.state = 1;
    p.payload = static_cast<int32_t>(payload);
    if (d.dsp.dsp_fd[static_cast<size_t>(dsp_channel)] <= 0) d.dsp.dsp_fd[static_cast<size_t>(dsp_channel)] = driver().open();
    return ch;
  }

  static RTP_DATA rtp_command(uint32_t num, uint16_t local_port, uint16_t remote_port, uint32_t payload,
                              const char* remote_ip = "127.0.0.1", uint32_t pack_num = 2, uint32_t tos = 0,
                              uint32_t rfc2833 = 101) {
    RTP_DATA r;
    r.channel_num = num;
    r.local_port = local_port;
    r.remote_port = remote_port;
    r.payload = payload;
    std::strncpy(r.remoteip, remote_ip, sizeof r.remoteip - 1);
    r.Tos = tos;
    r.PackNum = pack_num;
    r.RFC2833FG = rfc2833;
    return r;
  }

  // Command 17 for the call, aimed at `peer`; returns the local RTP port it bound.
  uint16_t start_rtp(handle_channel& ch, const UdpPeer& peer, uint32_t pack_num = 2, uint32_t rfc2833 = 101) {
    const uint16_t local = free_port_pair();
    DSPStartRTPSession(d, rtp_command(ch.channel_num, local, peer.rtp_port(), ch.payload, "127.0.0.1", pack_num, 0,
                                      rfc2833));
    return local;
  }

  // Runs the receive pump until `packets` packets were taken from the network, waiting for the
  // socket between runs. Returns how many were taken.
  int receive_packets(handle_channel& ch, int packets) {
    int total = 0;
    while (total < packets) {
      const int got = GetMediaPackFromNET(d, &ch);
      total += got;
      if (got == 0 && !wait_readable(ch.audio_stream.session->rtp_socket(), 2000)) break;
    }
    return total;
  }

  Platform platform_ = make_platform();
  Daemon d{platform_};
};

}  // namespace voiced::test
