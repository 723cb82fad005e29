#pragma once
// The daemon's process-wide state, held in one record that tests can build fresh.
#include <cstdint>

#include "channel/channel_table.h"
#include "config/gain_model.h"
#include "config/voice_settings.h"
#include "control/fifo_transport.h"
#include "core/clock.h"
#include "core/main_struct.h"
#include "core/pass_watchdog.h"
#include "core/status_report.h"
#include "dsp/dsp_device.h"
#include "media/pcm_convert.h"
#include "platform/io_readiness.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "rtp/paging_receiver.h"
#include "rtp/rtp_profile.h"

namespace voiced {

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
  // The mu-law error feedback of MP3 playback, carried across decoders and channels.
  MulawFeedback mulaw_feedback;

  uint32_t ui_agent = 1;
  uint32_t Sip_alive_Fg = 0;
  uint32_t system_reboot = 0;
  int32_t day = 0;
  uint32_t rtp_header_t_leng = 12;
  uint32_t quit_fg = 0;
  int32_t debug_sip_stop_flage = 0;
  int srtp_status = 0;  // the SRTP library's load and set-up result, from start-up; kept, not consulted
  // Received packets that arrive out of order are put in their place (voice.cfg RTP_REORDER).
  bool rtp_reorder = false;
  // The read-only status file for watchers (voicectl watch).
  StatusReport status;
  // Slow passes of the main loop: counted, the longest kept, reported.
  PassWatchdog watchdog;

  IoReadiness io;
  // The daemon's own write ends of the two command FIFOs: with a writer always present a
  // companion's exit never makes the FIFO report end-of-file on every pass.
  UniqueFd u2d_keepalive;
  UniqueFd s2d_keepalive;
};

}  // namespace voiced
