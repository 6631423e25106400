// The reference cache: one value per reference row (the squared norm for
// the Euclidean metrics, the norm for cosine), computed or taken from a
// prepared cache, and validated before any search uses it.
#ifndef ORLIVO_SOURCE_REFERENCE_CACHE_H
#define ORLIVO_SOURCE_REFERENCE_CACHE_H

#include "engine_kernel.h"
#include "source_reference_provider.h"

namespace {

inline std::vector<double> norms_for_metric(std::vector<double> squared,
                                            int metric, bool validate) {
  if (metric != kCosine) return squared;
  for (double& v : squared) {
    if (validate) {
      if (!std::isfinite(v) || v <= 0.0) {
        Rcpp::stop(
            "%s contains zero-norm or non-finite rows, which are not "
            "supported for cosine distance",
            "Reference matrix");
      }
      v = std::sqrt(v);
    } else {
      // 0 stays 0, NaN and +Inf stay as they are.
      v = v < 0.0 ? 0.0 : std::sqrt(v);
    }
  }
  return squared;
}

// Refuses a row whose squared norm is beyond what the distance arithmetic
// takes (kMaxSquaredNorm). Run on the reference's own norms before
// anything else looks at them: the values are finite, and calling the
// row non-finite or zero-norm would mislead.
inline void check_squared_norms(const std::vector<double>& squared,
                                const char* label) {
  for (double v : squared) {
    if (v > kMaxSquaredNorm) stop_norm_overflow(label);
  }
}

inline void check_reference_cache(const std::vector<double>& cache, int metric,
                                  const char* label) {
  // Cosine caches hold norms, the others squared norms.
  const double limit =
      metric == kCosine ? std::sqrt(kMaxSquaredNorm) : kMaxSquaredNorm;
  for (double v : cache) {
    if (!std::isfinite(v)) Rcpp::stop("%s contains non-finite values", label);
    if (v > limit) stop_norm_overflow(label);
    if (metric == kCosine) {
      if (v <= 0.0) {
        Rcpp::stop(
            "%s contains zero-norm rows, which are not supported for cosine "
            "distance",
            label);
      }
    } else if (v < 0.0) {
      Rcpp::stop("%s contains negative values", label);
    }
  }
}

// NULL computes the cache from the reference; anything else is taken as a
// prepared `row_cache` (coerced to double) and only its length and values
// are checked: the routines cannot tell which metric or reference it was
// made for.
inline std::vector<double> resolve_reference_cache(ReferenceProvider& reference,
                                                   int metric, SEXP ref_cache) {
  if (Rf_isNull(ref_cache)) {
    std::vector<double> squared = reference.squared_norms(true);
    check_squared_norms(squared, "Reference matrix");
    std::vector<double> cache =
        norms_for_metric(std::move(squared), metric, true);
    check_reference_cache(cache, metric, "Reference matrix");
    return cache;
  }
  Rcpp::NumericVector given(as_r_doubles(ref_cache));
  if (static_cast<u64>(Rf_xlength(given)) != reference.nrow()) {
    Rcpp::stop("Prepared reference cache has incompatible length");
  }
  std::vector<double> cache(given.begin(), given.end());
  check_reference_cache(cache, metric, "Prepared reference cache");
  return cache;
}

}  // namespace

#endif
