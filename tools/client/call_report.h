#pragma once
// The demo call's report: what each direction carried (from the simulator's packet summaries),
// how late and how alike the far end's receiver was to the near end's microphone, whether the key
// and the played file reached the far end. Measured from the files the simulated phones wrote.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/trace_summary.h"

namespace voiced::client {

struct DirectionReport {
  PacketTotals sender;    // the talking phone's DSP channel 0
  PacketTotals receiver;  // the listening phone's DSP channel 0
  int windows = 0;        // speech windows compared; 0: nothing could be measured
  double delay_ms = 0;    // median mouth-to-ear delay of the windows
  double similarity = 0;  // median correlation of microphone and receiver, 0..1
};

struct CallReport {
  std::string codec;
  bool srtp = false;
  int seconds = 0;
  DirectionReport a_to_b, b_to_a;
  char key_sent = 0;
  std::string keys_detected;  // DTMF digits spandsp found on b's receiver
  int file_ms = 0;            // length of the file b played to a
  int file_heard_ms = 0;      // how much of its tone a's receiver played
  std::string picture;        // path, or empty
  std::string picture_note;   // why there is none
};

// The table as the demo prints it.
std::string format_report(const CallReport& report);
// The same figures as one flat JSON object (times in whole ms, similarity in thousandths).
std::string report_json(const CallReport& report);
// What went wrong, one line each; empty when audio crossed both ways (similarity at least
// `min_similarity`), the key was detected exactly once, the file was heard and both delays were
// under 150 ms.
std::vector<std::string> report_problems(const CallReport& report, double min_similarity);

// A span of time, in ns on the monotonic clock, to leave out of the speech comparison (a key, a
// played file).
struct TimeSpan {
  int64_t from_ns = 0;
  int64_t to_ns = 0;
};

// Compares `said` (a microphone, looped as the simulator loops it, started at said_start_ns) with
// `heard` (a receiver file started at heard_start_ns) in 1.5 s windows of the receiver between
// from_ns and to_ns that stay clear of `skip`: the median delay and similarity. Delays up to
// `max_delay_s` are looked for (each window then needs that much more of the receiver); the
// default is far above any delay the playout should give.
DirectionReport compare_speech(std::span<const int16_t> said, int64_t said_start_ns, std::span<const int16_t> heard,
                               int64_t heard_start_ns, int64_t from_ns, int64_t to_ns,
                               std::span<const TimeSpan> skip, double max_delay_s = 0.35);

// Milliseconds of `heard` between from_ns and to_ns (on the receiver's timeline, started at
// start_ns) where a tone of `freq_hz` dominates at an audible level, counted in 10 ms windows.
int tone_heard_ms(std::span<const int16_t> heard, int64_t start_ns, int64_t from_ns, int64_t to_ns, double freq_hz);

}  // namespace voiced::client
