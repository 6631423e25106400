// Keeping long searches under the user's control: the interrupt poll and
// the progress line, both once per query block.
#ifndef ORLIVO_ENGINE_RUN_CONTROL_H
#define ORLIVO_ENGINE_RUN_CONTROL_H

#include "common.h"

namespace {

extern "C" inline void check_interrupt_callback(void*) {
  R_CheckUserInterrupt();
}

// R_CheckUserInterrupt leaves by a longjmp when the user interrupted;
// R_ToplevelExec catches that jump, so the search unwinds as a C++
// exception and releases everything it holds. The call wrapper turns the
// exception back into R's interrupt.
inline void poll_interrupt() {
  if (!R_ToplevelExec(check_interrupt_callback, nullptr)) {
    throw Rcpp::internal::InterruptedException();
  }
}

// "\rProcessed <done> / <total> query rows"; the last update ends the line.
inline void report_progress(u64 done, u64 total) {
  Rcpp::Rcout << "\rProcessed " << done << " / " << total << " query rows";
  if (done == total) Rcpp::Rcout << std::endl;
}

}  // namespace

#endif
