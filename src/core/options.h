#pragma once
// Command line of voiced.
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace voiced {

struct Options {
  PlatformOptions platform;
  bool help = false;
  bool version = false;
};

// nullopt and *error set for a bad command line.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string* error);
const char* usage_text();

}  // namespace voiced
