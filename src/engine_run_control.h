// Keeping long searches under the user's control: the interrupt poll and
// the progress line, both once per query block.
#ifndef ORLIVO_ENGINE_RUN_CONTROL_H
#define ORLIVO_ENGINE_RUN_CONTROL_H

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

// "\rProcessed <done> / <total> query rows"; the last update ends the line.
inline void report_progress(u64 done, u64 total) {
  Rcpp::Rcout << "\rProcessed " << done << " / " << total << " query rows";
  if (done == total) Rcpp::Rcout << std::endl;
}

}  // namespace

#endif
