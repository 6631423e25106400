// Where a search's reference cache comes from: the Euclidean shift chosen
// from a sample of the reference, or a prepared `row_cache` given from R
// with its shift, checked before any search uses it.
#ifndef ORLIVO_SOURCE_REFERENCE_CACHE_H
#define ORLIVO_SOURCE_REFERENCE_CACHE_H

#include "engine_metric.h"
#include "engine_reference_cache.h"
#include "engine_spatial_index.h"
#include "routine_r_calls.h"
#include "source_reference_provider.h"

namespace {

// The shift that the Euclidean searches subtract from every column (see
// ReferenceProvider::shift), empty for none. It depends only on the
// reference, through a fixed sample of its rows, so that every search of
// one reference, whatever its block size and however its queries are split,
// computes the same numbers.
//
// The sampled rows are shifted when their centre lies further from the
// origin than 16 times their spread (as root sums of squares over the
// columns): the inner-product distances then lose more than 8 bits, and
// most pairs near a bound would need their direct distance. Otherwise, and
// when the sampled rows are all equal (no spread to judge by), nothing is
// shifted: the direct distances keep the results exact all the same.
//
// A shifted column's shift is its sampled centre rounded to a multiple of
// a power of two near its spread, so it has few significant bits: values
// within a factor of 2 of it (all of the sample) lose no bit when shifted
// (Sterbenz), and few others do. Columns whose samples reach within twice
// their spread of 0 are not shifted.
inline std::vector<double> choose_shift(ReferenceProvider& reference) {
  constexpr u64 kSampleRows = 256;
  constexpr double kFarRatio = 16.0;
  const u64 n = reference.nrow();
  const u64 p = reference.ncol();
  const u64 m = std::min(n, kSampleRows);
  std::vector<double> lo(p, HUGE_VAL);
  std::vector<double> hi(p, -HUGE_VAL);
  std::vector<double> row;
  reference.set_shift({});
  // Evenly spaced rows, the first and the last included.
  const auto sampled = [&](u64 i) {
    return m == 1 ? 0 : i * (n - 1) / (m - 1);
  };
  for (u64 i = 0; i < m; ++i) reference.will_read(sampled(i), 1);
  for (u64 i = 0; i < m; ++i) {
    const u64 at = sampled(i);
    reference.read_block(at, 1, row);
    for (u64 c = 0; c < p; ++c) {
      const double v = row[c];
      if (!std::isfinite(v)) continue;  // left to the finiteness checks
      lo[c] = std::min(lo[c], v);
      hi[c] = std::max(hi[c], v);
    }
  }
  std::vector<double> centre(p, 0.0);
  std::vector<double> half_spread(p, 0.0);
  double centre_sq = 0.0;
  double spread_sq = 0.0;
  for (u64 c = 0; c < p; ++c) {
    if (lo[c] > hi[c]) continue;  // no finite value sampled
    // Halves first, so that nothing overflows.
    centre[c] = lo[c] / 2 + hi[c] / 2;
    half_spread[c] = hi[c] / 2 - lo[c] / 2;
    centre_sq += centre[c] * centre[c];
    spread_sq += half_spread[c] * half_spread[c];
  }
  if (!(spread_sq > 0.0 && centre_sq > kFarRatio * kFarRatio * spread_sq)) {
    return {};
  }
  std::vector<double> shift(p, 0.0);
  for (u64 c = 0; c < p; ++c) {
    const double h = half_spread[c];
    if (!(std::fabs(centre[c]) > 2.0 * h)) continue;
    double s = centre[c];
    // (A centre beyond 2^52 quanta is a whole number of them already.)
    if (h > 0.0 && std::fabs(s) < std::ldexp(h, 52)) {
      int exponent = 0;
      std::frexp(h, &exponent);  // 2^(exponent - 1) <= h < 2^exponent
      s = std::ldexp(std::nearbyint(std::ldexp(s, 1 - exponent)), exponent - 1);
    }
    shift[c] = s;
  }
  return shift;
}

// The shift a prepared `row_cache` was made with: its attribute "shift",
// or none when it has no such attribute (a cache from before shifts, or
// one made by hand; its searches stay exact, they only recompute more
// distances on data far from the origin).
inline std::vector<double> prepared_shift(SEXP ref_cache, u64 p) {
  SEXP attribute = Rf_getAttrib(ref_cache, Rf_install("shift"));
  if (Rf_isNull(attribute)) return {};
  if (TYPEOF(attribute) != REALSXP && TYPEOF(attribute) != INTSXP) {
    Rcpp::stop("Prepared reference cache has an invalid shift");
  }
  Rcpp::NumericVector given(attribute);
  if (static_cast<u64>(Rf_xlength(given)) != p) {
    Rcpp::stop("Prepared reference cache has an invalid shift");
  }
  std::vector<double> shift(given.begin(), given.end());
  bool any = false;
  for (double s : shift) {
    if (!std::isfinite(s)) {
      Rcpp::stop("Prepared reference cache has an invalid shift");
    }
    any = any || s != 0.0;
  }
  if (!any) shift.clear();
  return shift;
}

// A prepared `row_cache` (coerced to double): only its length and values
// are checked, as the routines cannot tell which metric or reference it
// was made for. For the Euclidean metrics this also sets the reference's
// shift to the cache's own, so that the cache's squared norms are those of
// the shifted rows.
inline std::vector<double> prepared_reference_cache(
    ReferenceProvider& reference, int metric, SEXP ref_cache) {
  Rcpp::NumericVector given(as_r_doubles(ref_cache));
  if (static_cast<u64>(Rf_xlength(given)) != reference.nrow()) {
    Rcpp::stop("Prepared reference cache has incompatible length");
  }
  std::vector<double> cache(given.begin(), given.end());
  check_reference_cache(cache, metric, "Prepared reference cache");
  if (metric != kCosine) {
    reference.set_shift(prepared_shift(ref_cache, reference.ncol()));
  }
  return cache;
}

// The tag of the external pointers that hold a prepared spatial index.
inline SEXP spatial_index_tag() { return Rf_install("orlivo_spatial_index"); }

// The spatial index prepared with a `row_cache`: its attribute
// "spatial_index", or null where it has none or the pointer holds nothing
// (an object saved and read back, or sent to another process).
inline const orlivo::SpatialIndexData* prepared_spatial_index(SEXP ref_cache) {
  SEXP attribute = Rf_getAttrib(ref_cache, Rf_install("spatial_index"));
  if (Rf_isNull(attribute)) return nullptr;
  if (TYPEOF(attribute) != EXTPTRSXP ||
      R_ExternalPtrTag(attribute) != spatial_index_tag()) {
    Rcpp::stop("Prepared reference cache has an invalid spatial index");
  }
  return static_cast<const orlivo::SpatialIndexData*>(
      R_ExternalPtrAddr(attribute));
}

// The reference cache of a search: a prepared `row_cache`, or for NULL
// the reference's kernel norms, computed as the search reads it. For the
// Euclidean metrics this also sets the reference's shift: the cache's own
// when it is given, chosen from the reference otherwise; and takes the
// spatial index prepared with a given cache.
inline ReferenceCache make_reference_cache(ReferenceProvider& reference,
                                           int metric, SEXP ref_cache) {
  if (!Rf_isNull(ref_cache)) {
    ReferenceCache cache(
        reference, metric,
        prepared_reference_cache(reference, metric, ref_cache));
    cache.set_spatial_index(prepared_spatial_index(ref_cache));
    return cache;
  }
  if (metric != kCosine) reference.set_shift(choose_shift(reference));
  return ReferenceCache(reference, metric);
}

}  // namespace

#endif
