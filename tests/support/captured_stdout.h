#pragma once
// Collects what the code under test prints on standard output (printf and fputs included)
// between construction and text().
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace voiced::test {

class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
  }
  ~CapturedStdout() {
    if (!done_) text();
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // Ends the capture and returns the text; later calls return the same text.
  const std::string& text() {
    if (!done_) {
      std::fflush(stdout);
      text_ = testing::internal::GetCapturedStdout();
      done_ = true;
    }
    return text_;
  }

 private:
  bool done_ = false;
  std::string text_;
};

}  // namespace voiced::test
