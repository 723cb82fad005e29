#pragma once
// A DSP descriptor opened for a single command and closed when the scope ends, whatever path
// the command takes out of it.
#include "platform/dsp_driver.h"

namespace voiced::dsp {

class OneCallFd {
 public:
  explicit OneCallFd(DspDriver& driver) : driver_(driver), fd_(driver.open()) {}
  ~OneCallFd() {
    if (fd_ >= 0) driver_.close(fd_);
  }
  OneCallFd(const OneCallFd&) = delete;
  OneCallFd& operator=(const OneCallFd&) = delete;

  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  DspDriver& driver_;
  int fd_;
};

}  // namespace voiced::dsp
