// Reference preparation: the reusable per-row cache of a reference.
#include "operations.h"
#include "source_reference_cache.h"

SEXP knn_prepare_bigmatrix_impl(SEXP x, int metric, bool validate) {
  check_metric_code(metric);
  std::unique_ptr<ReferenceProvider> reference = make_reference_provider(x);
  if (reference->nrow() == 0 || reference->ncol() == 0) {
    Rcpp::stop(
        "Reference big.matrix must have at least one row and one column");
  }
  // The Euclidean cache holds the squared norms of the shifted rows and
  // carries the shift, so that a search using it shifts its rows alike.
  if (metric != kCosine) reference->set_shift(choose_shift(*reference));
  const std::vector<double> cache =
      norms_for_metric(reference->squared_norms(validate), metric, validate);
  Rcpp::NumericVector row_cache(cache.begin(), cache.end());
  const std::vector<double>& shift = reference->shift();
  if (!shift.empty()) {
    row_cache.attr("shift") = Rcpp::NumericVector(shift.begin(), shift.end());
  }
  return Rcpp::List::create(
      Rcpp::Named("row_cache") = row_cache,
      Rcpp::Named("n_ref") = static_cast<double>(reference->nrow()),
      Rcpp::Named("n_col") = static_cast<double>(reference->ncol()));
}
