// FIFO frames and DSP driver records are read and written as words in host byte order, and the
// phone's CPU is little-endian: a big-endian build would misread every one of them.
#include <bit>

static_assert(std::endian::native == std::endian::little,
              "voiced needs a little-endian target: FIFO frames and driver records are little-endian words");
