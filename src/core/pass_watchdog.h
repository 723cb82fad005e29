#pragma once
// The main loop's pass-time watchdog. Every pass that takes longer than kSlowPassUs stalls every
// call and paging for that long, however good the average: each one is counted, the longest is
// kept, and the worst of them is reported with its length and what ran in it, at most one line a
// second. It reads no clock itself: the loop hands it the times.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace voiced {

inline constexpr int64_t kSlowPassUs = 30'000;
inline constexpr int64_t kSlowPassLineIntervalUs = 1'000'000;

// What ran in one pass, noted as it runs (no allocation); put into words only for a report.
struct PassWork {
  static constexpr size_t kNamedChannels = 8;

  int32_t sip_command = -1;  // the command dispatched from each command FIFO; -1: none
  int32_t ui_command = -1;
  std::array<uint32_t, kNamedChannels> channels{};  // channels that had media work, in loop order
  size_t channel_count = 0;                         // all of them; beyond kNamedChannels only counted
  bool heartbeat = false;                           // the heartbeat and day checks (a restart sleeps)
  bool paging = false;                              // a paging played or started
  bool status_write = false;                        // the status file was written

  void channel(uint32_t number) {
    if (channel_count < kNamedChannels) channels[channel_count] = number;
    ++channel_count;
  }
};

// "sip command 103, channels 1 2, paging, status write"; "nothing noted" for an empty pass.
std::string describe(const PassWork& work);

class PassWatchdog {
 public:
  // The start of a pass, on the monotonic clock in µs. Clears the pass's notes.
  void begin(int64_t now_us);
  // Where the pass notes what runs.
  PassWork& work() { return work_; }
  // The end of the pass (same clock). Returns the line to print, else an empty string. The first
  // slow pass is reported at its end; one that comes within a second of the last line is counted
  // and, if it is the worst since that line, reported at the end of the first pass a second after
  // it.
  std::string end(int64_t now_us);

  // The longest pass so far, slow or not, and the count of slow ones.
  int64_t longest_us() const { return longest_us_; }
  uint64_t slow_passes() const { return slow_passes_; }

 private:
  int64_t start_us_ = 0;
  int64_t longest_us_ = 0;
  uint64_t slow_passes_ = 0;
  int64_t last_line_us_ = 0;
  bool any_line_ = false;
  PassWork work_;
  // The worst slow pass not yet reported (length 0: none).
  int64_t pending_us_ = 0;
  PassWork pending_work_;
};

}  // namespace voiced
