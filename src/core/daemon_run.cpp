#include "core/daemon_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "channel/channel_timers.h"
#include "config/gain_model.h"
#include "config/rtp_reorder_setting.h"
#include "config/voice_settings.h"
#include "control/command_codes.h"
#include "control/dispatcher.h"
#include "control/fifo_transport.h"
#include "core/daemon.h"
#include "core/idle_wait.h"
#include "core/status_report.h"
#include "core/supervision.h"
#include "dsp/dsp_boot.h"
#include "media/playback.h"
#include "platform/stop_request.h"
#include "platform/unique_fd.h"
#include "rtp/downlink.h"
#include "rtp/paging_receiver.h"
#include "rtp/rtp_profile.h"
#include "rtp/rtp_session.h"
#include "rtp/srtp_key.h"
#include "rtp/srtp_start.h"
#include "rtp/uplink.h"

namespace voiced {
namespace {

const std::string kArrows40(40, '>');

void kill_companions(Daemon& d) {
  for (const char* name : {"linphonec", "kelvui", "kelvui2", "tarvui"}) d.platform.processes->kill_all_9(name);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int64_t monotonic_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

int today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_mday;
}

int Init_Data_Struct(Daemon& d) {
  for (auto& port : d.main_struct.dsp_port) Init_Port_Dital(port);
  Init_global_gain(d.gain, d.voice_data);
  return 0;
}

// The marker exists exactly while some channel has an RTP session. Written directly (never
// through a shell) and never through a symbolic link someone left in /tmp.
void set_activity_marker(Daemon& d, bool active) {
  std::string path = d.platform.paths(kRtpStartMarker);
  if (!active) {
    ::unlink(path.c_str());
    return;
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return;
  ssize_t n = ::write(fd.get(), "1\n", 2);
  (void)n;
}

void day_check(Daemon& d) {
  int now_day = today();
  if (now_day == d.day) return;
  d.day = now_day;
  if (!d.channels.empty()) return;  // a busy day is not made up later
  std::printf("control_channel_start killall linphonec%s \n", kArrows40.c_str());
  restart_linphonec(d);
}

// The code of the command it dispatched, -1 when none.
int32_t poll_fifo(Daemon& d, int fd, int mode) {
  // A descriptor of 0 or less is still handed to the reader, which reports it.
  if (fd > 0 && !d.io.input_ready(fd)) return -1;
  fifo_data msg;
  int delivered = mode == 2 ? DSPSIPRead_Fifo(fd, d.readers, msg) : DSPUARead_Fifo(fd, d.readers, msg);
  if (delivered != 1) return -1;
  dial_client_cmd(d, msg, mode);
  if (msg.head.CMD == CMD_SRTP) {
    // Key material lives no longer than the command: the message and the reader's buffer.
    fifo_reader& reader = mode == 2 ? d.readers.dsp_sip_read : d.readers.dsp_ua_read;
    secure_wipe(msg.data.data(), msg.data.size());
    secure_wipe(reader.buffer.data(), reader.buffer.size());
  }
  return static_cast<int32_t>(msg.head.CMD);
}

// A receive drains the library's queue unless it stopped early (its packet cap, or a packet it
// could not use); then the next pass asks again even without new input.
bool network_input_ready(const Daemon& d, const handle_channel& ch) {
  const AudioStream& st = ch.audio_stream;
  if (!st.rtp_on || !st.session) return false;
  return ch.net_rx_pending || d.io.input_ready(st.session->rtp_socket()) ||
         d.io.input_ready(st.session->rtcp_socket());
}

void collect_watch_list(Daemon& d) {
  auto& w = d.io.watch;
  w.clear();
  w.push_back(d.main_struct.s2d_fd);
  w.push_back(d.main_struct.u2d_fd);
  for (size_t i = 0; i < d.channels.size(); ++i) {
    const AudioStream& st = d.channels.at(i)->audio_stream;
    if (!st.rtp_on || !st.session) continue;
    w.push_back(st.session->rtp_socket());
    w.push_back(st.session->rtcp_socket());
  }
  if (const RtpSession* paging = d.brocast.brocast_chan.audio_stream.session.get()) {
    w.push_back(paging->rtp_socket());
    w.push_back(paging->rtcp_socket());
  }
  d.io.ready.assign(w.size(), 0);
}

void keep_command_fifos_open(Daemon& d) {
  d.u2d_keepalive.reset(::open(d.platform.paths(kU2DPath).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  d.s2d_keepalive.reset(::open(d.platform.paths(kS2DPath).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

void Stop_daemon(Daemon& d) {
  std::printf("Stop_daemon killall linphonec%s \n", kArrows40.c_str());
  std::fflush(stdout);
  kill_companions(d);
}

int start_daemon(Daemon& d) {
  Platform& pf = d.platform;
  const Paths& paths = pf.paths;
  d.ui_agent = 1;
  Init_Hw_Handset(d.gain, paths(kPlatformEnvPath));
  InitSrtpData(d);
  pf.hook->open();

  if (exists(paths("/phone/bin/kelvui"))) {
    d.ui_agent = 1;
  } else if (exists(paths("/phone/bin/tarvui"))) {
    d.ui_agent = 2;
  } else if (exists(paths("/phone/bin/kelvui2"))) {
    d.ui_agent = 3;
  }

  std::printf("main killall linphonec%s \n", kArrows40.c_str());
  kill_companions(d);
  pf.sleep_us(50'000);

  ReadVOICE_Global_Data(d.voice_data, paths(kVoiceSettingsPath));
  d.rtp_reorder = ReadRtpReorderSetting(paths(kVoiceCfgPath));
  init_dsp_control(d.readers);
  d.rtp_header_t_leng = 12;
  Init_Data_Struct(d);
  Init_connect_channel(d.main_struct, paths);
  keep_command_fifos_open(d);

  install_stop_signal();
  // An event written after a companion has gone must fail as a write error, not kill the daemon.
  ::signal(SIGPIPE, SIG_IGN);

  av_profile_init(d.rtp);
  d.Sip_alive_Fg = 1;
  pf.sleep_us(20);
  if (CPUTimer_Init(d.clock, *pf.timer, pf.sleep_us) == 0) return 1;
  pf.sleep_us(20);

  const char* ui = d.ui_agent == 1 ? "/phone/bin/kelvui" : d.ui_agent == 2 ? "/phone/bin/tarvui" : "/phone/bin/kelvui2";
  Mysystem(d, paths(ui));

  if (setup_dsp(d.dsp, paths, d.voice_data) != 0) return 1;

  if (CPUTimer_Init(d.clock, *pf.timer, pf.sleep_us) == 0) return 1;
  pf.sleep_us(20);
  start_linphonec(d);
  logserver_start(d);
  d.main_struct.last_time = CheckTimer(d.clock, *pf.hook);
  pf.sleep_us(1000);
  d.day = today();
  pf.sleep_us(10);
  init_dsp_control(d.readers);
  Initbrocastrtp(d);
  d.system_reboot = 0;
  return -1;
}

void begin_loop(Daemon& d, LoopState& loop) {
  loop = LoopState{};
  d.platform.sleep_us(1);
  ::unlink(d.platform.paths(kRtpStartMarker).c_str());
  d.status = StatusReport{};
  remove_status_file(d.platform.paths);
}

int run_pass(Daemon& d, LoopState& loop) {
  Platform& pf = d.platform;
  MainStruct& ms = d.main_struct;
  const int64_t start_us = monotonic_us();
  d.watchdog.begin(start_us);
  PassWork& work = d.watchdog.work();
  ms.cur_time = CheckTimer(d.clock, *pf.hook);
  ms.last_time = ms.cur_time;
  uint32_t active = 0;

  work.sip_command = poll_fifo(d, ms.s2d_fd, 2);
  work.ui_command = poll_fifo(d, ms.u2d_fd, 1);

  if (d.quit_fg && d.channels.empty()) return 1;

  for (size_t i = 0; i < d.channels.size(); ++i) {
    handle_channel* ch = d.channels.at(i);
    check_system_timer(d, *ch);
    CheckMediaPackFromDSP(d, ch);
    SendMediaPackToNET(d, ch);
    CheckPlayMedia(d, ch);
    const bool network_input = network_input_ready(d, *ch);
    if (network_input) GetMediaPackFromNET(d, ch);
    SendMeiaPackToDSP(d, ch);
    if (network_input || ch->dsp_frames_in != 0 || ch->play_voc.playing()) work.channel(ch->channel_num);
    ch->dsp_frames_in = 0;
    if (ch->audio_stream.rtp_on) active = 1;
  }

  if (d.channels.empty() && d.system_reboot) {
    d.system_reboot = 0;
    pf.processes->reboot();
  }

  if (!active) ++loop.idle_passes;
  if (loop.idle_passes >= kHeartbeatPasses) {
    work.heartbeat = true;
    if (CheckVoipAlive(d) != 0) return 1;
    day_check(d);
    loop.idle_passes = 0;
    pf.processes->reap();
  }

  const bool paging_was_on = d.brocast.brocast_on != 0;
  brocast_pass(d);
  work.paging = paging_was_on || d.brocast.brocast_on != 0;

  if (active != loop.prev_active) {
    loop.prev_active = active;
    set_activity_marker(d, active != 0);
  }
  // Busy passes run every 10 ms anyway; an idle daemon writes only in the pass that made it idle.
  // The pass's start is close enough for a once-a-second write.
  work.status_write = status_pass(d.status, d.channels, d.brocast, d.platform.paths, start_us / 1000,
                                  PassTimes{d.watchdog.longest_us(), d.watchdog.slow_passes()});
  const std::string slow = d.watchdog.end(monotonic_us());
  if (!slow.empty()) std::fputs(slow.c_str(), stdout);
  return -1;
}

int run_daemon(Daemon& d) {
  // A stop seen inside a blocking sleep (boot wait, restart pauses) ends the process there.
  set_stop_action([&d] {
    Stop_daemon(d);
    if (d.platform.flush) d.platform.flush();
    std::fflush(stdout);
    std::_Exit(1);
  });
  int status = start_daemon(d);
  if (status >= 0) return status;
  LoopState loop;
  begin_loop(d, loop);
  for (;;) {
    status = run_pass(d, loop);
    if (status >= 0) break;
    if (stop_requested()) break;
    collect_watch_list(d);
    end_pass(d, loop);
    if (stop_requested()) break;
  }
  // A watcher then sees no status rather than the last one of a daemon that has gone.
  remove_status_file(d.platform.paths);
  if (status >= 0) return status;
  Stop_daemon(d);
  return 1;
}

}  // namespace voiced
