/*
 * Measures how closely a recording matches what was said and how late it arrived. The start times
 * of both recordings give a first alignment, and a cross-correlation over a range of lags finds
 * the remaining delay. compare places a window by its distance from the end of the heard samples
 * and leaves the matching to compare_at; the other two functions call it with several tails.
 */
#include "analysis/mouth_to_ear.h"

#include <cmath>

#include "analysis/signal_analysis.h"

namespace voiced::analysis {

Heard compare_at(std::span<const int16_t> said, int64_t said_start_ns, std::span<const int16_t> heard,
                 int64_t heard_start_ns, int64_t heard_from, double window_s, double max_delay_s) {
  const auto window = static_cast<int64_t>(window_s * kSampleRate);
  const auto max_lag = static_cast<int64_t>(max_delay_s * kSampleRate);
  const int64_t h0 = heard_from;
  // The sample of `said` produced at the instant heard[h0] was played.
  const double start_diff_s = static_cast<double>(heard_start_ns - said_start_ns) / 1e9;
  const auto s0 = static_cast<int64_t>(std::floor(static_cast<double>(h0) + start_diff_s * kSampleRate));
  // A window that does not fit in both recordings gives an empty result instead of a shortened
  // comparison.
  if (h0 < 0 || s0 < 0 || s0 + window > static_cast<int64_t>(said.size()) ||
      h0 + window + max_lag > static_cast<int64_t>(heard.size()))
    return {};
  // heard[h0 + n + lag] lines up with said[s0 + n]; the heard window is longer by the largest
  // lag so that every delay looked for compares the whole said window.
  const auto ref = said.subspan(static_cast<size_t>(s0), static_cast<size_t>(window));
  const auto deg = heard.subspan(static_cast<size_t>(h0), static_cast<size_t>(window + max_lag));
  const Alignment a = cross_correlation(ref, deg, static_cast<int>(max_lag));
  // s0 was rounded down to a whole sample; subtracting it here puts the lost fraction back into
  // the delay.
  const double delay_s = start_diff_s + static_cast<double>(h0 + a.lag - s0) / kSampleRate;
  return {a.value, delay_s * 1000.0};
}

Heard compare(std::span<const int16_t> said, int64_t said_start_ns, std::span<const int16_t> heard,
              int64_t heard_start_ns, double window_s, double tail_s, double max_delay_s) {
  // Window, largest delay and tail together end exactly at the last heard sample.
  const int64_t h0 = static_cast<int64_t>(heard.size()) - static_cast<int64_t>(tail_s * kSampleRate) -
                     static_cast<int64_t>(window_s * kSampleRate) - static_cast<int64_t>(max_delay_s * kSampleRate);
  return compare_at(said, said_start_ns, heard, heard_start_ns, h0, window_s, max_delay_s);
}

HeardHalves compare_end_halves(std::span<const int16_t> said, int64_t said_start_ns, std::span<const int16_t> heard,
                               int64_t heard_start_ns) {
  // The tails differ by the window length of 1.5 s, so the two windows adjoin without overlapping.
  return {compare(said, said_start_ns, heard, heard_start_ns, 1.5, 1.8),
          compare(said, said_start_ns, heard, heard_start_ns, 1.5, 0.3)};
}

std::vector<Heard> compare_windows(std::span<const int16_t> said, int64_t said_start_ns, std::span<const int16_t> heard,
                                   int64_t heard_start_ns, int64_t from_ns) {
  std::vector<Heard> out;
  const double heard_end_s = static_cast<double>(heard.size()) / kSampleRate;
  const double from_s = static_cast<double>(from_ns - heard_start_ns) / 1e9;
  for (double tail = 0.3;; tail += 1.0) {
    const double window_start = heard_end_s - tail - 2.0 - 1.0;
    // Windows run from latest to earliest. With 10 s heard and from_s 0 they start at 6.7, 5.7,
    // 4.7 and 3.7; 2.7 is below 3.0 and ends the loop.
    if (window_start < from_s + 3.0) break;
    out.push_back(compare(said, said_start_ns, heard, heard_start_ns, 2.0, tail, 1.0));
  }
  return out;
}

}  // namespace voiced::analysis
