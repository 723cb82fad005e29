#pragma once
// What the pass pacer found waiting at the end of the previous pass: the next pass reads only the
// FIFOs and sockets that have input.
#include <cstdint>
#include <vector>

namespace voiced {

struct IoReadiness {
  std::vector<int> watch;     // the descriptors handed to the pacer
  std::vector<uint8_t> ready;  // ready[i]: watch[i] had input
  // A descriptor that was not watched counts as ready; a negative one never is.
  bool input_ready(int fd) const {
    if (fd < 0) return false;
    for (size_t i = 0; i < watch.size(); ++i) {
      if (watch[i] == fd) return ready[i] != 0;
    }
    return true;
  }
};

}  // namespace voiced
