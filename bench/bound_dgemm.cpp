// The physical limit of a blocked search on this machine: the same dgemm_
// calls that Orlivo's block walk makes (same block sizes, same operands, same
// argument values), over the same query and reference blocks, and nothing
// else. Compiled by bench/bench-lib.R with Rcpp::sourceCpp and linked to R's
// BLAS, outside the package.
//
// As in the engine, query blocks are copied into a contiguous buffer, and
// the reference rows are multiplied in place (leading dimension n_ref) when
// `in_place` is true, which is what the engine does for a double big.matrix
// in memory (in-memory or shared memory) with one column stride; otherwise
// they are copied too, as the engine copies float storage, separated
// columns and file-backed references (read from their files). Only the dgemm_
// calls are timed: `dgemm_seconds` is the time the BLAS needs for the inner
// products alone. `total_seconds` adds the block copies, for comparison.
#include <Rcpp.h>
#include <R_ext/BLAS.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#ifndef FCONE
#define FCONE
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Copies rows [first, first + count) of the column-major matrix `src`
// (nrow x ncol, leading dimension nrow) into `dst` as count x ncol,
// column-major with leading dimension count.
void copy_rows(const double* src, std::size_t nrow, std::size_t ncol,
               std::size_t first, std::size_t count, std::vector<double>& dst) {
  dst.resize(count * ncol);
  for (std::size_t c = 0; c < ncol; ++c) {
    const double* from = src + c * nrow + first;
    std::copy(from, from + count, dst.data() + c * count);
  }
}

}  // namespace

// ref: n_ref x p, query: n_query x p (plain R double matrices).
// block_size: the one block size B of the search (query blocks of
// min(B, n_query) rows, reference blocks of min(B, n_ref) rows).
// ref_block_size: when positive, a different block size for the reference
// side, to see whether sizing the two sides apart would pay.
// in_place: multiply the reference rows where they are (see above).
// [[Rcpp::export]]
Rcpp::List bound_dgemm(Rcpp::NumericMatrix ref, Rcpp::NumericMatrix query,
                       double block_size, double ref_block_size = -1,
                       bool in_place = true) {
  const std::size_t n_ref = ref.nrow();
  const std::size_t n_query = query.nrow();
  const std::size_t p = ref.ncol();
  if (static_cast<std::size_t>(query.ncol()) != p) {
    Rcpp::stop("ref and query must have the same number of columns");
  }
  if (!(block_size >= 1)) Rcpp::stop("block_size must be at least 1");
  const std::size_t bs = static_cast<std::size_t>(block_size);
  const std::size_t rbs =
      ref_block_size >= 1 ? static_cast<std::size_t>(ref_block_size) : bs;
  const std::size_t qb = std::max<std::size_t>(1, std::min(bs, n_query));
  const std::size_t rb = std::max<std::size_t>(1, std::min(rbs, n_ref));

  std::vector<double> qblock, rblock, product;
  double dgemm_seconds = 0.0;
  double calls = 0.0;
  const double one = 1.0, zero = 0.0;
  const int k = static_cast<int>(p);
  const auto start = Clock::now();

  for (std::size_t qs = 0; qs < n_query; qs += qb) {
    const std::size_t qc = std::min(qb, n_query - qs);
    copy_rows(query.begin(), n_query, p, qs, qc, qblock);
    const int n = static_cast<int>(qc);
    for (std::size_t rs = 0; rs < n_ref; rs += rb) {
      const std::size_t rc = std::min(rb, n_ref - rs);
      const double* rows = ref.begin() + rs;
      int lda = static_cast<int>(n_ref);
      if (!in_place) {
        copy_rows(ref.begin(), n_ref, p, rs, rc, rblock);
        rows = rblock.data();
        lda = static_cast<int>(rc);
      }
      product.resize(rc * qc);
      const int m = static_cast<int>(rc);
      const auto t0 = Clock::now();
      F77_CALL(dgemm)("N", "T", &m, &n, &k, &one, rows, &lda, qblock.data(), &n,
                      &zero, product.data(), &m FCONE FCONE);
      dgemm_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      calls += 1.0;
    }
    Rcpp::checkUserInterrupt();
  }
  const double total_seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  return Rcpp::List::create(Rcpp::Named("dgemm_seconds") = dgemm_seconds,
                            Rcpp::Named("total_seconds") = total_seconds,
                            Rcpp::Named("calls") = calls);
}

// What the loaded BLAS says about itself, when it is OpenBLAS: its build
// configuration, the kernel it chose for this CPU and its thread count.
// Looked up at run time so that the helper also loads with other BLAS.
// [[Rcpp::export]]
Rcpp::List blas_runtime_info() {
  typedef char* (*config_fn)();
  typedef int (*threads_fn)();
  Rcpp::List out;
  void* cfg = dlsym(RTLD_DEFAULT, "openblas_get_config");
  void* core = dlsym(RTLD_DEFAULT, "openblas_get_corename");
  void* thr = dlsym(RTLD_DEFAULT, "openblas_get_num_threads");
  out["openblas_config"] =
      cfg ? Rcpp::wrap(std::string(reinterpret_cast<config_fn>(cfg)()))
          : R_NilValue;
  out["openblas_core"] =
      core ? Rcpp::wrap(std::string(reinterpret_cast<config_fn>(core)()))
           : R_NilValue;
  out["openblas_threads"] =
      thr ? Rcpp::wrap(reinterpret_cast<threads_fn>(thr)()) : R_NilValue;
  return out;
}
