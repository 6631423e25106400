// Keeping long searches under the user's control: the interrupt poll (once
// per query block, and between reference blocks when a pass takes long) and
// the progress line (once per query block).
#ifndef ORLIVO_ENGINE_RUN_CONTROL_H
#define ORLIVO_ENGINE_RUN_CONTROL_H

#include <chrono>

#include "common.h"
#include "routine_r_calls.h"

namespace {

// R_CheckUserInterrupt leaves by a longjmp when the user interrupted, and
// also when a time limit set with setTimeLimit() has passed or an R handler
// run there raises an error. Under r_protected the search unwinds first,
// releasing everything it holds, and the call wrapper then resumes that
// same jump: an interrupt stays an interrupt, an error reaches the
// caller's handlers unchanged.
inline void poll_interrupt() {
  r_protected([] {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

// The polls of one search: one before every query block, and between
// reference blocks whenever kInterval has passed since the last one, so the
// interrupt key answers within a fraction of a second even during a single
// long pass over the reference. Blocks can be tiny (one row), so even the
// clock is read only once the blocks since the last reading add up to
// kWorkPerClockRead units of work, at most a few milliseconds' worth.
class InterruptPolls {
 public:
  void poll() {
    poll_interrupt();
    last_ = Clock::now();
    work_ = 0.0;
  }
  // `work`: the cost of the block just begun, in units of one multiply-add
  // of the product plus a fixed cost per column read.
  void poll_if_due(double work) {
    work_ += work;
    if (work_ < kWorkPerClockRead) return;
    work_ = 0.0;
    if (Clock::now() - last_ >= kInterval) poll();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{200};
  static constexpr double kWorkPerClockRead = 65536.0;
  Clock::time_point last_ = Clock::now();
  double work_ = 0.0;  // since the last clock reading
};

// "\rProcessed <done> / <total> query rows"; the last update ends the line.
inline void report_progress(u64 done, u64 total) {
  Rcpp::Rcout << "\rProcessed " << done << " / " << total << " query rows";
  if (done == total) Rcpp::Rcout << std::endl;
}

}  // namespace

#endif
