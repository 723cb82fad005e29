/*
 * Takes a snapshot of the channel table and the paging receiver, renders it as key=value text and
 * replaces the status file with it. status_pass decides whether a write is due; if it is,
 * status_text turns each source object into a plain status struct and then into a line, and
 * write_status_file puts the result on disk. The only state kept between passes is the caller's
 * StatusReport, which holds the time of the last attempt and whether it described a busy daemon.
 */
#include "core/status_report.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channel/channel.h"
#include "channel/channel_table.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "rtp/paging_receiver.h"
#include "rtp/paging_settings.h"
#include "rtp/rtp_session.h"

namespace voiced {
namespace {

std::string address_text(const sockaddr_in& addr) {
  if (addr.sin_family != AF_INET) return "-";
  char ip[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip)) return "-";
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

const char* on_off(bool on) { return on ? "on" : "off"; }

// write() may take only part of the text, so the loop goes on from `done`. An interrupted call is
// retried, and a zero return counts as failure so that the loop cannot spin.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// O_EXCL fails with EEXIST when the name exists in any form, a dangling link included;
// write_status_file relies on that errno to decide on its one retry.
UniqueFd create_exclusive(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

}  // namespace

ChannelStatus channel_status(const handle_channel& ch) {
  ChannelStatus s;
  s.channel = ch.channel_num;
  s.dsp_channel = ch.dsp_channel;
  s.codec = ch.payload;
  s.in_dir = ch.DSP2NET_req;
  s.out_dir = ch.NET2DSP_req;
  const AudioStream& stream = ch.audio_stream;
  s.rtp = stream.rtp_on != 0 && stream.session != nullptr;
  // Stays true without RTP, so false always means a session that has no socket.
  s.bound = !s.rtp || stream.session->rtp_socket() >= 0;
  s.sending = s.rtp && ch.net_send_off_fg == 0;
  s.local_port = s.rtp ? ch.rtp_local_port : 0;
  s.remote = s.rtp ? address_text(stream.session->rtp_remote) : "-";
  // The counters are copied whenever a session object exists, even with rtp_on at 0, so a line can
  // show rtp=none next to nonzero packet counts.
  if (stream.session) {
    s.packets_in = stream.session->packets_received;
    s.packets_out = stream.session->packets_sent;
  }
  s.srtp = stream.srtp_on != 0;
  s.conference = ch.conf_fg;
  s.playing = ch.play_voc.playing();
  s.recording = ch.rec_timer != 0;
  return s;
}

PagingStatus paging_status(const broad_case& brocast) {
  PagingStatus p;
  p.on = brocast.brocast_on != 0;
  p.group = std::string(brocast_group(brocast.brocast_cfg)) + ":" +
            std::to_string(brocast_local_port(brocast.brocast_cfg));
  p.sender = p.on ? address_text(brocast.sender_addr) : "-";
  // The sender's port is not compared (only its address), so only the address is shown.
  if (const size_t colon = p.sender.find(':'); colon != std::string::npos) p.sender.resize(colon);
  const handle_channel* link = brocast.brocast_chan.brocast_link;
  // A link that is still set after paging has ended is not reported: the channel is 0 unless
  // paging is on.
  p.channel = p.on && link ? link->channel_num : 0;
  if (const RtpSession* session = brocast.brocast_chan.audio_stream.session.get()) {
    p.packets_in = session->packets_received;
  }
  return p;
}

std::string status_header(std::time_t epoch, long pid, size_t channels, const PagingStatus& paging,
                          const PassTimes& passes) {
  std::tm local{};
  localtime_r(&epoch, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
  std::string line = "voiced-status time=" + std::string(when) + " epoch=" + std::to_string(epoch) +
                     " pid=" + std::to_string(pid) + " channels=" + std::to_string(channels) +
                     " paging=" + on_off(paging.on) + " paging_group=" + paging.group;
  if (paging.on) {
    line += " paging_from=" + paging.sender + " paging_channel=" + std::to_string(paging.channel) +
            " paging_packets=" + std::to_string(paging.packets_in);
  }
  // Rounded to the nearest millisecond: 1499 us gives 1 and 1500 us gives 2.
  line += " longest_pass_ms=" + std::to_string((passes.longest_us + 500) / 1000) +
          " passes_over_30ms=" + std::to_string(passes.slow_passes);
  return line;
}

std::string status_channel_line(const ChannelStatus& ch) {
  // The order of the tests matters: a missing session hides the bound state, and an unbound port
  // hides the sending flag.
  const char* rtp = !ch.rtp ? "none" : !ch.bound ? "unbound" : ch.sending ? "sendrecv" : "recvonly";
  return "channel=" + std::to_string(ch.channel) + " dsp=" + std::to_string(ch.dsp_channel) +
         " codec=" + std::to_string(ch.codec) + " in=" + std::to_string(ch.in_dir) +
         " out=" + std::to_string(ch.out_dir) + " rtp=" + rtp + " local_port=" + std::to_string(ch.local_port) +
         " remote=" + ch.remote + " packets_in=" + std::to_string(ch.packets_in) +
         " packets_out=" + std::to_string(ch.packets_out) + " srtp=" + on_off(ch.srtp) +
         " conference=" + std::to_string(ch.conference) + " playing=" + on_off(ch.playing) +
         " recording=" + on_off(ch.recording);
}

std::string status_text(std::time_t epoch, long pid, const ChannelTable& channels, const broad_case& brocast,
                        const PassTimes& passes) {
  std::string text = status_header(epoch, pid, channels.size(), paging_status(brocast), passes) + "\n";
  // Every index below size() must yield a channel, as the pointer is dereferenced unchecked.
  for (size_t i = 0; i < channels.size(); ++i) text += status_channel_line(channel_status(*channels.at(i))) + "\n";
  return text;
}

bool write_status_file(const std::string& path, const std::string& temp_path, const std::string& text) {
  UniqueFd fd = create_exclusive(temp_path);
  if (!fd.valid() && errno == EEXIST) {
    // Left by a write that did not finish (or planted): removed, never written through.
    ::unlink(temp_path.c_str());
    // Tried once more only; if the name is taken again in between, the write fails instead of
    // looping.
    fd = create_exclusive(temp_path);
  }
  if (!fd.valid()) return false;
  const bool whole = write_all(fd.get(), text);
  fd.reset();
  if (!whole || ::rename(temp_path.c_str(), path.c_str()) != 0) {
    const int error = errno;  // for the caller's report, past the clean-up
    ::unlink(temp_path.c_str());
    errno = error;
    return false;
  }
  return true;
}

bool status_pass(StatusReport& report, const ChannelTable& channels, const broad_case& brocast, const Paths& paths,
                 int64_t now_ms, const PassTimes& passes) {
  const bool busy = !channels.empty() || brocast.brocast_on != 0;
  if (busy) {
    // The interval applies only between busy writes, so the first busy pass after idle writes at
    // once. After a write at 5000 ms, a pass at 5999 is skipped and one at 6000 writes.
    if (report.busy_written && now_ms - report.last_write_ms < kStatusIntervalMs) return false;
  } else if (!report.busy_written) {
    return false;  // the file already says idle (or there has been nothing to say): stay asleep
  }
  const std::string text = status_text(std::time(nullptr), static_cast<long>(::getpid()), channels, brocast, passes);
  const bool ok = write_status_file(paths(kStatusPath), paths(kStatusTempPath), text);
  // Taken before anything else runs, because building the path string or printing may change
  // errno.
  const int error = errno;
  // Set after a failure too, so a busy daemon that cannot write tries once per interval and not in
  // every pass.
  report.last_write_ms = now_ms;
  if (!ok) {
    // Only the first of a run of failures is printed; a successful write clears the flag and arms
    // the message again.
    if (!report.failed) std::printf("status file %s not written: %s\n", paths(kStatusPath).c_str(), std::strerror(error));
    report.failed = true;
    // A failed idle write is not retried: the idle daemon does not wake for it.
    report.busy_written = busy;
    return false;
  }
  report.failed = false;
  report.busy_written = busy;
  return true;
}

// Both names are tried because an interrupted write can leave the temporary file behind. The
// results are ignored, so absent files are no error.
void remove_status_file(const Paths& paths) {
  ::unlink(paths(kStatusPath).c_str());
  ::unlink(paths(kStatusTempPath).c_str());
}

}  // namespace voiced
