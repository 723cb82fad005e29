#pragma once
// Shared pieces of the fuzz targets: reading the fuzzer's bytes as a sequence of fields, a
// daemon state built fresh per input on the simulated DSP without files, sleeps or companions,
// a private network for targets that open sockets, and a file holding the input for the readers
// that take a path.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/daemon.h"
#include "core/daemon_run.h"
#include "platform/platform.h"

namespace voiced::fuzz {

// Fields taken from the front of the input; past its end every field reads as zero / empty.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  size_t left() const { return size_ - at_; }
  uint8_t u8() { return empty() ? 0 : data_[at_++]; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  // Up to n bytes (fewer when the input ends first).
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, left());
    std::span<const uint8_t> out(data_ + at_, n);
    at_ += n;
    return out;
  }
  std::span<const uint8_t> rest() { return take(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Sends the daemon's standard output to /dev/null (it prints a line per command and per packet
// problem, which would slow the fuzzer down to the terminal's speed). VOICED_FUZZ_VERBOSE=1 keeps it.
void quiet_stdout();

// Moves the process into a network namespace of its own with only the loopback interface, up.
// Targets that bind sockets or send datagrams to addresses taken from the input call it first, so
// nothing they do reaches a real network or takes a port another process uses. Aborts when the
// namespace cannot be made: such a target never runs on the host's network.
void isolate_network();

// Moves the process into a mount namespace of its own whose root is a fresh size-limited tmpfs,
// for targets whose inputs name files the daemon creates, writes or plays. Only what the fuzzer
// itself needs is bound in, at its real path: the corpus directories and input files named on the
// command line, the artifact directory (-artifact_prefix or -exact_artifact_path, one of which is
// required), a -dict file, /proc and /dev/null. The working directory is recreated (empty) at its
// real path so that relative arguments still resolve. Programs the daemon would start (wget for a
// URL) cannot be found there. Call after isolate_network() and quiet_stdout(). Aborts when the
// private root cannot be made: such a target never writes into the host's files.
void isolate_filesystem(int argc, char** argv);

// Removes everything the previous input left in the private root (all but the bound paths, /proc,
// /dev and the scratch root), so that each input starts from the same files.
void clear_private_root();

// A file whose contents are replaced per input; path() names it for readers that open a path.
class InputFile {
 public:
  InputFile();
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  void assign(std::span<const uint8_t> bytes);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// A daemon on the simulated DSP (no files, a clock that moves 1 ms per driver call), with the
// default voice settings and gain table, the DSP booted and set up as at start-up, a hook that
// ticks once per read, companions that are never started and sleeps that return at once. `root`
// must exist and hold a tmp/ directory (the activity marker and boot marker live there).
struct FuzzDaemon {
  explicit FuzzDaemon(const std::string& root);
  std::unique_ptr<Platform> platform;
  std::unique_ptr<Daemon> d;
  LoopState loop;
};

// A scratch root for FuzzDaemon, made once per process under $TMPDIR and removed at exit.
const std::string& scratch_root();

}  // namespace voiced::fuzz
