#pragma once
// The daemon's read-only status file, ROOT/tmp/voiced.status: a header line and one line per
// channel, for `voicectl watch` and anyone who wants to look. It is written only while the daemon
// is busy anyway (a channel exists or a paging is playing), at most once a second, and once more
// in the pass that leaves it idle, so the file then says "nothing" and an idle daemon never wakes
// for it. Each write goes to a temporary file in the same directory and is renamed over the old
// one, so a reader sees a whole file or the previous one. Nothing here touches the FIFO protocol.
#include <cstdint>
#include <ctime>
#include <string>

namespace voiced {

struct handle_channel;
struct broad_case;
class ChannelTable;
class Paths;

inline constexpr const char* kStatusPath = "/tmp/voiced.status";
inline constexpr const char* kStatusTempPath = "/tmp/voiced.status.tmp";
inline constexpr int64_t kStatusIntervalMs = 1000;

// What a status line says about one channel. Codes (codec, directions) stay numbers: the file is
// for programs; voicectl names them.
struct ChannelStatus {
  uint32_t channel = 0;
  int32_t dsp_channel = -1;
  uint32_t codec = 0;      // payload type
  uint32_t in_dir = 0;     // the route as last requested (command 4)
  uint32_t out_dir = 0;
  bool rtp = false;        // an RTP session exists
  bool bound = true;       // its RTP port could be bound (else nothing is sent or received)
  bool sending = false;    // captured voice goes to the network (command 31 / 14, 15 leave it on)
  uint16_t local_port = 0;
  std::string remote = "-";  // "ip:port", or "-" without a remote address
  uint32_t packets_in = 0;
  uint32_t packets_out = 0;
  bool srtp = false;
  uint32_t conference = 0;  // 0, or 1 / 2 for the two members
  bool playing = false;
  bool recording = false;
};

struct PagingStatus {
  bool on = false;
  std::string group;        // "ip:port" of the receiver
  std::string sender;       // the station locked onto while on, else "-"
  uint32_t channel = 0;     // the attached channel while on (0: none)
  uint32_t packets_in = 0;  // paging packets taken in the receiver's life
};

// The main loop's pass times since start-up (the pass watchdog's figures).
struct PassTimes {
  int64_t longest_us = 0;
  uint64_t slow_passes = 0;  // passes over the watchdog's 30 ms
};

ChannelStatus channel_status(const handle_channel& ch);
PagingStatus paging_status(const broad_case& brocast);

// "voiced-status time=... epoch=... pid=... channels=N paging=off|on ... longest_pass_ms=M passes_over_30ms=K"
std::string status_header(std::time_t epoch, long pid, size_t channels, const PagingStatus& paging,
                          const PassTimes& passes);
// "channel=1 dsp=0 codec=0 in=7 out=1 rtp=sendrecv local_port=5004 remote=... in_packets=..."; rtp is
// none, unbound, sendrecv or recvonly"
std::string status_channel_line(const ChannelStatus& ch);
// The whole file, newline-terminated lines.
std::string status_text(std::time_t epoch, long pid, const ChannelTable& channels, const broad_case& brocast,
                        const PassTimes& passes);

// Writes `text` to `path` through `temp_path` (same directory) and rename(). The temporary name
// is created exclusively and never through a symbolic link; a stale one is removed first.
bool write_status_file(const std::string& path, const std::string& temp_path, const std::string& text);

struct StatusReport {
  int64_t last_write_ms = 0;  // monotonic
  bool busy_written = false;  // the last write (or attempt) was of a busy daemon: once idle, one more is due
  bool failed = false;        // the last write failed (reported once)
};

// Once per pass. `now_ms` is a monotonic clock. Returns true when it wrote the file.
bool status_pass(StatusReport& report, const ChannelTable& channels, const broad_case& brocast, const Paths& paths,
                 int64_t now_ms, const PassTimes& passes);
// Start-up and exit: no status file of another (or no) daemon is left to be read.
void remove_status_file(const Paths& paths);

}  // namespace voiced
