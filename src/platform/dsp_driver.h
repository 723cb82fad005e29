#pragma once
// The DSP driver service: command records passed by read (the driver fills the record)
// and write (the driver takes it). Device side: /dev/dsp/0. Sim side: the simulated DSP.
#include <cstdint>
#include <span>

namespace voiced {

class DspDriver {
 public:
  virtual ~DspDriver() = default;

  // Opens a descriptor of the DSP device; > 0 on success, -1 on failure (errno set).
  virtual int open() = 0;
  virtual void close(int fd) = 0;

  // One driver call. The result is the driver's own answer: 0 is success for every command
  // except the firmware download, whose answer is a status value; a negative result is a
  // failed call with errno set.
  //
  // Some records carry the 32-bit address of a second buffer (firmware image, media packet).
  // On the phone that address is the buffer's address; a 64-bit PC cannot express it in the
  // record, so callers also pass the buffer itself as `attachment`. The device side ignores it.
  virtual int read(int fd, std::span<uint8_t> record, std::span<uint8_t> attachment = {}) = 0;
  virtual int write(int fd, std::span<const uint8_t> record,
                    std::span<const uint8_t> attachment = {}) = 0;
};

}  // namespace voiced
