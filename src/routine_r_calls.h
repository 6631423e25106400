// Calls into R from inside a routine that may leave by a longjmp: an
// allocation that fails ("cannot allocate vector"), an interrupt, a time
// limit, an error raised by a handler. A longjmp would skip the destructors
// of every C++ object on the way (descriptors, buffers, vectors kept in
// Rcpp's preserve list), so each such call runs under R_UnwindProtect: the
// jump is stopped, thrown as Rcpp::LongjumpException, the C++ stack unwinds,
// and the call wrapper (routines.cpp) resumes the very same jump with
// R_ContinueUnwind. The caller sees R's own condition, unchanged.
#ifndef ORLIVO_ROUTINE_R_CALLS_H
#define ORLIVO_ROUTINE_R_CALLS_H

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "common.h"
#include "engine_run_control.h"

namespace {

// The continuation token that R_UnwindProtect records a jump in. Making one
// allocates, which could itself jump, so a token is made ahead of need (see
// prepare_r_calls) and reused by the protected calls that follow. It stays
// in R's precious list until a jump hands it to the exception, whose
// handler releases it; the next protected call then makes a new one.
inline SEXP& unwind_token_slot() {
  static SEXP token = nullptr;
  return token;
}

// Makes the token now, while nothing that a jump would leak exists yet.
// Every operation calls it first.
inline void prepare_r_calls() {
  SEXP& slot = unwind_token_slot();
  if (slot != nullptr) return;
  SEXP token = PROTECT(R_MakeUnwindCont());
  R_PreserveObject(token);
  UNPROTECT(1);
  slot = token;
}

template <class Fun>
SEXP call_r_function(void* fun) {
  return (*static_cast<Fun*>(fun))();
}

extern "C" inline void jump_back_to_cpp(void* buffer, Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(buffer), 1);
}

// Runs fun(), which returns a SEXP and may call R. fun must hold no C++
// object with a destructor across its R calls (a jump leaves its frame
// without unwinding it); everything that needs releasing lives in the
// callers. The result is unprotected: protect it before the next allocation.
template <class Fun>
SEXP r_protected(Fun&& fun) {
  using F = std::remove_reference_t<Fun>;
  prepare_r_calls();
  SEXP token = unwind_token_slot();
  // Protected here too, in case code run during the call (a finalizer that
  // calls this library) hands the slot's token to an exception meanwhile.
  PROTECT(token);
  std::jmp_buf buffer;
  if (setjmp(buffer)) {
    UNPROTECT(1);
    unwind_token_slot() = nullptr;
    throw Rcpp::LongjumpException(token);
  }
  SEXP result = R_UnwindProtect(&call_r_function<F>, &fun, jump_back_to_cpp,
                                &buffer, token);
  // The token holds the last result; drop it so a result that the caller
  // later lets go of is not kept alive by the token.
  SETCAR(token, R_NilValue);
  UNPROTECT(1);
  return result;
}

// R's interrupt check, made safe for C++ frames (see RSearchControl).
inline void poll_r_interrupt() {
  r_protected([] {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

// R's session temporary directory.
inline std::string r_temp_dir() {
  SEXP dir = PROTECT(r_protected([] {
    SEXP call = PROTECT(Rf_lang1(Rf_install("tempdir")));
    SEXP result = Rf_eval(call, R_BaseEnv);
    UNPROTECT(1);
    return result;
  }));
  std::string path = CHAR(STRING_ELT(dir, 0));
  UNPROTECT(1);
  return path;
}

// A search run from R: R_CheckUserInterrupt leaves by a longjmp when the
// user interrupted, and also when a time limit set with setTimeLimit() has
// passed or an R handler run there raises an error. Under r_protected the
// search unwinds first, releasing everything it holds, and the call wrapper
// then resumes that same jump: an interrupt stays an interrupt, an error
// reaches the caller's handlers unchanged. The progress line, where asked
// for, is "\rProcessed <done> / <total> query rows"; the last update ends
// it.
class RSearchControl : public RunControl {
 public:
  explicit RSearchControl(bool progress) : progress_(progress) {}
  void poll_interrupt() override { poll_r_interrupt(); }
  // R's printing checks for an interrupt every hundred prints, so the line
  // is printed under r_protected, formatted before.
  void report_progress(u64 done, u64 total) override {
    if (!progress_) return;
    char line[96];
    std::snprintf(line, sizeof line, "\rProcessed %llu / %llu query rows%s",
                  static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total),
                  done == total ? "\n" : "");
    r_protected([&] {
      Rprintf("%s", line);
      if (done == total) R_FlushConsole();
      return R_NilValue;
    });
  }
  std::string temporary_directory() override { return r_temp_dir(); }

 private:
  bool progress_;
};

// Sets every element of an integer or double vector to 0.
inline void zero_r_vector(SEXP v) {
  const std::size_t n = static_cast<std::size_t>(Rf_xlength(v));
  if (TYPEOF(v) == INTSXP) std::fill(INTEGER(v), INTEGER(v) + n, 0);
  if (TYPEOF(v) == REALSXP) std::fill(REAL(v), REAL(v) + n, 0.0);
}

// A new R integer or double vector of `length` zeros.
inline SEXP new_r_vector(SEXPTYPE type, R_xlen_t length) {
  SEXP v = r_protected([&] { return Rf_allocVector(type, length); });
  zero_r_vector(v);
  return v;
}

// A new R integer or double matrix (rows x cols, column-major) of zeros.
inline SEXP new_r_matrix(SEXPTYPE type, int rows, int cols) {
  SEXP m = r_protected([&] {
    SEXP m = PROTECT(Rf_allocVector(
        type, static_cast<R_xlen_t>(rows) * static_cast<R_xlen_t>(cols)));
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = rows;
    INTEGER(dim)[1] = cols;
    Rf_setAttrib(m, R_DimSymbol, dim);
    UNPROTECT(2);
    return m;
  });
  zero_r_vector(m);
  return m;
}

inline SEXP new_r_integers(const std::vector<int>& values) {
  SEXP v = new_r_vector(INTSXP, static_cast<R_xlen_t>(values.size()));
  std::copy(values.begin(), values.end(), INTEGER(v));
  return v;
}

// `value` as a double vector: doubles as they are; logical, integer,
// complex and raw vectors coerced (R's coercion, attributes kept); anything
// else is left for Rcpp's conversion to refuse with its usual error.
inline SEXP as_r_doubles(SEXP value) {
  switch (TYPEOF(value)) {
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
      return r_protected([&] { return Rf_coerceVector(value, REALSXP); });
    default:
      return value;
  }
}

// One element of a result list: an existing R object, or a number to be
// stored as a double of length 1.
struct ListItem {
  ListItem(const char* n, SEXP v) : name(n), value(v), number(0.0) {}
  ListItem(const char* n, double x) : name(n), value(nullptr), number(x) {}
  const char* name;
  SEXP value;  // nullptr: `number`
  double number;
};

// A named list of `items`, in order. The R objects among them must be
// protected by the caller.
inline SEXP new_r_list(std::initializer_list<ListItem> items) {
  return r_protected([&] {
    const R_xlen_t n = static_cast<R_xlen_t>(items.size());
    SEXP list = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
    R_xlen_t i = 0;
    for (const ListItem& item : items) {
      SET_STRING_ELT(names, i, Rf_mkChar(item.name));
      SET_VECTOR_ELT(
          list, i,
          item.value != nullptr ? item.value : Rf_ScalarReal(item.number));
      ++i;
    }
    Rf_setAttrib(list, R_NamesSymbol, names);
    UNPROTECT(2);
    return list;
  });
}

}  // namespace

#endif
