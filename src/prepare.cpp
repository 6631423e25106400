// Reference preparation: the reusable per-row cache of a reference.
#include "operations.h"
#include "source_reference_cache.h"

SEXP knn_prepare_bigmatrix_impl(SEXP x, int metric, bool validate) {
  prepare_r_calls();
  check_metric_code(metric);
  std::unique_ptr<ReferenceProvider> reference = make_reference_provider(x);
  if (reference->nrow() == 0 || reference->ncol() == 0) {
    Rcpp::stop(
        "Reference big.matrix must have at least one row and one column");
  }
  std::vector<double> squared = reference->squared_norms(validate);
  if (validate) check_squared_norms(squared, "Reference matrix");
  const std::vector<double> cache =
      norms_for_metric(std::move(squared), metric, validate);
  Rcpp::NumericVector row_cache(
      new_r_vector(REALSXP, static_cast<R_xlen_t>(cache.size())));
  std::copy(cache.begin(), cache.end(), row_cache.begin());
  return new_r_list({{"row_cache", row_cache},
                     {"n_ref", static_cast<double>(reference->nrow())},
                     {"n_col", static_cast<double>(reference->ncol())}});
}
