#pragma once
// A scratch directory for the settings-reader tests: files written into it are real files,
// removed with the directory when the fixture ends.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace voiced::test {

class ConfigTempDir {
 public:
  ConfigTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "voiced-config-XXXXXX").string();
    if (mkdtemp(pattern.data())) dir_ = pattern;
  }
  ~ConfigTempDir() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ConfigTempDir(const ConfigTempDir&) = delete;
  ConfigTempDir& operator=(const ConfigTempDir&) = delete;

  bool ok() const { return !dir_.empty(); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes `content` byte for byte (no line end added) and gives the file's path.
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }

 private:
  std::string dir_;
};

}  // namespace voiced::test
