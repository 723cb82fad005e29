#pragma once
// Alignment of what one phone's microphone said with what another phone's receiver played, on
// the simulator's timelines: how alike the two are and how late the receiver was (mouth to ear).
#include <cstdint>
#include <span>
#include <vector>

namespace voiced::analysis {

struct Heard {
  double correlation = 0;
  double delay_ms = 0;  // mouth to ear
};

// `said` is a signal whose sample n was produced at said_start_ns + n / 8000 s; `heard` a receiver
// file whose sample n was played at heard_start_ns + n / 8000 s. Looks for the `window_s` said at
// the instants heard[heard_from] onwards were played, in `heard` up to `max_delay_s` later. A
// default result (correlation 0) when either signal does not cover the window.
Heard compare_at(std::span<const int16_t> said, int64_t said_start_ns, std::span<const int16_t> heard,
                 int64_t heard_start_ns, int64_t heard_from, double window_s, double max_delay_s);

// The same for the window that ends `tail_s` (and the longest delay looked for) before the end of
// `heard`.
Heard compare(std::span<const int16_t> said, int64_t said_start_ns, std::span<const int16_t> heard,
              int64_t heard_start_ns, double window_s = 3.0, double tail_s = 0.3, double max_delay_s = 1.0);

// The two halves of the last three seconds of `heard`, each compared at its own delay: a moment
// of trouble on a loaded machine (a packet concealed, the playout delay moving) spoils at most
// one, a fault of the path or the codec spoils both.
struct HeardHalves {
  Heard earlier, later;
  const Heard& better() const { return later.correlation >= earlier.correlation ? later : earlier; }
};
HeardHalves compare_end_halves(std::span<const int16_t> said, int64_t said_start_ns, std::span<const int16_t> heard,
                               int64_t heard_start_ns);

// The same over 2-s windows one second apart, from `from_ns` + 3 s to the end of `heard`: the
// playout delay may move during a call, and each window finds its own.
std::vector<Heard> compare_windows(std::span<const int16_t> said, int64_t said_start_ns, std::span<const int16_t> heard,
                                   int64_t heard_start_ns, int64_t from_ns);

}  // namespace voiced::analysis
