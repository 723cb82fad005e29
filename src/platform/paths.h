#pragma once
// Every file the system names lives under one root: empty on the phone, a scratch
// directory on a PC. Paths that arrive inside commands are the companions' and are
// used as given; only the daemon's own paths go through here.
#include <string>
#include <string_view>

namespace voiced {

class Paths {
 public:
  explicit Paths(std::string root = {});

  // "/tmp/U2D.fifo" -> ROOT/tmp/U2D.fifo. A relative path ("phone/bin/logserver")
  // is taken relative to the root as well, so a PC run never looks at the working directory.
  std::string operator()(std::string_view system_path) const;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace voiced
