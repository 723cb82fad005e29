#pragma once
// The simulator's own CPU time, measured with the thread's CPU clock around its entry points: on
// the phone that work is the DSP's, so a benchmark of the daemon takes it off. Off unless asked
// for (each reading of the clock is a system call).
#include <time.h>

#include <cstdint>

namespace voiced::sim {

class CpuAccount {
 public:
  explicit CpuAccount(bool on) : on_(on) {}
  bool on() const { return on_; }
  int64_t total_ns() const { return total_ns_; }

  // Counts the time from its making to its end; nested scopes count once.
  class Scope {
   public:
    explicit Scope(CpuAccount& a) : a_(a), outer_(a.on_ && a.depth_++ == 0) {
      if (outer_) start_ = now();
    }
    ~Scope() {
      if (outer_) a_.total_ns_ += now() - start_;
      if (a_.on_) --a_.depth_;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    static int64_t now() {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    CpuAccount& a_;
    bool outer_;
    int64_t start_ = 0;
  };

 private:
  bool on_;
  int depth_ = 0;
  int64_t total_ns_ = 0;
};

}  // namespace voiced::sim
