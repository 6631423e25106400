// Reference preparation: the reusable per-row cache of a reference, and
// the spatial index kept with it; the query block a search would take.
#include "engine_search_plan.h"
#include "engine_spatial_search.h"
#include "operations.h"
#include "routine_r_calls.h"
#include "source_search_inputs.h"

SEXP knn_prepare_bigmatrix_impl(SEXP x, int metric, bool validate) {
  prepare_r_calls();
  check_metric_code(metric);
  std::unique_ptr<ReferenceProvider> reference = make_reference_provider(x);
  if (reference->nrow() == 0 || reference->ncol() == 0) {
    Rcpp::stop(
        "Reference big.matrix must have at least one row and one column");
  }
  if (larger_than_memory(*reference)) reference->read_from_disk();
  // The Euclidean cache holds the squared norms of the shifted rows and
  // carries the shift, so that a search using it shifts its rows alike.
  if (metric != kCosine) reference->set_shift(choose_shift(*reference));
  const std::vector<double> cache =
      computed_kernel_norms(*reference, metric, validate);
  Rcpp::NumericVector row_cache(
      new_r_vector(REALSXP, static_cast<R_xlen_t>(cache.size())));
  std::copy(cache.begin(), cache.end(), row_cache.begin());
  const std::vector<double>& shift = reference->shift().values();
  if (!shift.empty()) {
    Rcpp::NumericVector shift_values(
        new_r_vector(REALSXP, static_cast<R_xlen_t>(shift.size())));
    std::copy(shift.begin(), shift.end(), shift_values.begin());
    r_protected([&] {
      Rf_setAttrib(row_cache, Rf_install("shift"), shift_values);
      return R_NilValue;
    });
  }
  return new_r_list({{"row_cache", row_cache},
                     {"n_ref", static_cast<double>(reference->nrow())},
                     {"n_col", static_cast<double>(reference->ncol())}});
}

double planned_query_block_impl(SEXP x, int metric,
                                unsigned long long block_size,
                                unsigned long long reference_cap) {
  prepare_r_calls();
  check_metric_code(metric);
  std::unique_ptr<ReferenceProvider> reference = make_reference_provider(x);
  set_query_block_budget(*reference);
  const BlockSizes blocks{block_size, reference_cap};
  return static_cast<double>(query_block_size(
      *reference, reference_block_size(kernel_for_metric(metric), blocks),
      blocks));
}

namespace {

// Reference rows read at a time while an index is prepared.
constexpr u64 kPrepareReadRows = 1024;

extern "C" void finalize_spatial_index(SEXP pointer) {
  delete static_cast<orlivo::SpatialIndexData*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

}  // namespace

SEXP prepare_spatial_index_impl(SEXP x, int metric) {
  prepare_r_calls();
  check_metric_code(metric);
  std::unique_ptr<ReferenceProvider> reference = make_reference_provider(x);
  if (metric == kCosine || reference->nrow() == 0 ||
      !spatial_index_to_prepare(*reference, spatial_index_mode())) {
    return R_NilValue;
  }
  if (larger_than_memory(*reference)) reference->read_from_disk();
  RSearchControl control(false);
  std::unique_ptr<orlivo::SpatialIndexData> index =
      build_spatial_index(*reference, kPrepareReadRows,
                          spatial_index_in_memory(*reference), control);
  if (!index) return R_NilValue;
  // The pointer owns the index from here; it goes when R collects the
  // pointer, or when the session ends.
  SEXP pointer = PROTECT(r_protected([&] {
    return R_MakeExternalPtr(nullptr, spatial_index_tag(), R_NilValue);
  }));
  R_SetExternalPtrAddr(pointer, index.release());
  R_RegisterCFinalizerEx(pointer, finalize_spatial_index, TRUE);
  UNPROTECT(1);
  return pointer;
}
