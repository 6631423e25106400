// Keeping long searches under the user's control: the interrupt poll (once
// per query block, and between reference blocks when a pass takes long) and
// the progress line (once per query block).
#ifndef ORLIVO_ENGINE_RUN_CONTROL_H
#define ORLIVO_ENGINE_RUN_CONTROL_H

#include <chrono>
#include <string>

#include "common.h"

namespace {

// What a search asks of whoever runs it, once per block at most, never per
// pair: implemented outside the engine (routine_r_calls.h: R's interrupt
// key and console), so that the engine knows nothing of R.
class RunControl {
 public:
  virtual ~RunControl() = default;
  // Leaves by an exception where the user interrupted (or a time limit
  // passed); the search then unwinds, releasing everything it holds.
  virtual void poll_interrupt() = 0;
  // done of total query rows are searched (once per query block).
  virtual void report_progress(u64 done, u64 total) = 0;
  // A directory where the search may make temporary files.
  virtual std::string temporary_directory() = 0;
};

// The polls of one search: one before every query block, and between
// reference blocks whenever kInterval has passed since the last one, so the
// interrupt key answers within a fraction of a second even during a single
// long pass over the reference. Blocks can be tiny (one row), so even the
// clock is read only once the blocks since the last reading add up to
// kWorkPerClockRead units of work, at most a few milliseconds' worth.
class InterruptPolls {
 public:
  explicit InterruptPolls(RunControl& control) : control_(control) {}
  void poll() {
    control_.poll_interrupt();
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
  RunControl& control_;
  static constexpr std::chrono::milliseconds kInterval{200};
  static constexpr double kWorkPerClockRead = 65536.0;
  Clock::time_point last_ = Clock::now();
  double work_ = 0.0;  // since the last clock reading
};

}  // namespace

#endif
