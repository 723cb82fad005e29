#pragma once
// Owns one stdio stream and closes it when it goes out of scope.
#include <cstdio>
#include <memory>

namespace voiced {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace voiced
