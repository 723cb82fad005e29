/*
 * Prefixes paths by plain text joining: trailing slashes are cut from the root once, so each
 * lookup only adds a missing separator.
 */
#include "platform/paths.h"

namespace voiced {

Paths::Paths(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string Paths::operator()(std::string_view system_path) const {
  if (root_.empty()) return std::string(system_path);
  std::string out = root_;
  if (!system_path.empty() && system_path.front() != '/') out += '/';
  out += system_path;
  return out;
}

}  // namespace voiced
