/*
 * Prints a failure text with its system error, saving errno first because the output calls may
 * change it.
 */
#include "dsp/diagnostics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace voiced::dsp {

void print_with_errno(const char* message) {
  const int err = errno;
  std::fputs(message, stdout);
  std::fputs(": ", stdout);
  std::fputs(std::strerror(err), stdout);
  std::fputc('\n', stdout);
}

}  // namespace voiced::dsp
