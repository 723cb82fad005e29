#pragma once
// Mono 16-bit PCM WAV files: the simulated microphones (read) and receivers (written).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace voiced::sim {

// Reads a mono 16-bit PCM WAV at 8000 or 16000 Hz (16 kHz is low-passed and decimated to 8 kHz).
// nullopt, with *error set, for a missing, malformed or unsupported file.
std::optional<std::vector<int16_t>> read_wav_8k(const std::string& path, std::string* error = nullptr);

// Writes a whole 8 kHz file at once; false when the file cannot be written.
bool write_wav_8k(const std::string& path, std::span<const int16_t> samples);

// Appends mono 16-bit 8 kHz audio to a file whose RIFF and data sizes are right after every
// flush(), so the file is a valid WAV whenever a reader looks and whatever way the process ends.
// The samples are written first and the sizes patched afterwards, so a reader between the two
// sees a valid file with a few trailing bytes. Audio beyond the format's 4 GiB limit is dropped.
class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(WavWriter&&) noexcept = default;
  WavWriter& operator=(WavWriter&&) noexcept;

  bool open(const std::string& path);  // creates or truncates, and writes a valid empty header
  void append(std::span<const int16_t> samples);  // buffered; flushes itself once a second is pending
  void append_silence(size_t count);
  void flush();  // writes the buffered samples, then patches the two size fields
  uint64_t samples() const { return written_ + pending_.size(); }  // written + buffered
  // Samples the buffer can hold without growing: it keeps that memory for the rest of the run.
  size_t buffer_capacity() const { return pending_.capacity(); }
  bool is_open() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
  std::vector<int16_t> pending_;
  uint64_t written_ = 0;  // samples already in the file
  uint64_t patched_ = 0;  // samples the header's size fields describe
};

}  // namespace voiced::sim
