#pragma once
// The daemon's process-wide state, held in one record that tests can build fresh.
#include <cstdint>
#include <vector>

#include "channel/channel_table.h"
#include "config/gain_model.h"
#include "config/voice_settings.h"
#include "control/fifo_transport.h"
#include "core/clock.h"
#include "core/main_struct.h"
#include "dsp/dsp_device.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "rtp/rtp_profile.h"

namespace voiced {

// The paging receiver: its embedded channel record never enters the channel list.
struct broad_case {
  uint32_t brocast_on = 0;
  uint32_t miss_count = 0;
  uint32_t payload_type = 0;  // payload type latched from the paging stream
  handle_channel brocast_chan;
};

// What the pacer found waiting at the end of the previous pass: the next pass reads only the
// FIFOs and sockets that have input. A descriptor that was not watched counts as ready.
struct IoReadiness {
  std::vector<int> watch;
  std::vector<uint8_t> ready;
  bool input_ready(int fd) const {
    if (fd < 0) return false;
    for (size_t i = 0; i < watch.size(); ++i) {
      if (watch[i] == fd) return ready[i] != 0;
    }
    return true;
  }
};

struct Daemon {
  explicit Daemon(Platform& p) : platform(p) {
    dsp.driver = p.dsp.get();
    dsp.sleep_us = p.sleep_us;
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  Platform& platform;
  // Before the channels: their RTP sessions are destroyed before the profile they use.
  RtpProfile rtp;
  MainStruct main_struct;
  ChannelTable channels;  // control_channel_start
  FifoReaders readers;
  Clock clock;
  voice_data_t voice_data;
  GainModel gain;
  DspDevice dsp;
  broad_case brocast;

  uint32_t ui_agent = 1;
  uint32_t Sip_alive_Fg = 0;
  uint32_t system_reboot = 0;
  int32_t day = 0;
  uint32_t rtp_header_t_leng = 12;
  uint32_t quit_fg = 0;
  int32_t debug_sip_stop_flage = 0;
  // Received packets that arrive out of order are put in their place (voice.cfg RTP_REORDER).
  bool rtp_reorder = false;

  IoReadiness io;
  // The daemon's own write ends of the two command FIFOs: with a writer always present a
  // companion's exit never makes the FIFO report end-of-file on every pass.
  UniqueFd u2d_keepalive;
  UniqueFd s2d_keepalive;
};

}  // namespace voiced
