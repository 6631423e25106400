// The reference cache: one value per reference row (the squared norm for
// the Euclidean metrics, the norm for cosine), computed or taken from a
// prepared cache, and validated before any search uses it.
#ifndef ORLIVO_SOURCE_REFERENCE_CACHE_H
#define ORLIVO_SOURCE_REFERENCE_CACHE_H

#include "engine_metric.h"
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
  for (u64 i = 0; i < m; ++i) {
    // Evenly spaced rows, the first and the last included.
    const u64 at = m == 1 ? 0 : i * (n - 1) / (m - 1);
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

// The reference rows' kernel norms, computed: the squared norms of the
// shifted rows for the Euclidean metrics, the true norms for cosine (see
// ReferenceProvider::norms). When validating, stops on non-finite values,
// on a norm that overflows the distance arithmetic, and for cosine on a
// zero-norm row.
inline std::vector<double> computed_kernel_norms(ReferenceProvider& reference,
                                                 int metric, bool validate) {
  if (metric != kCosine) {
    std::vector<double> squared = reference.squared_norms(validate);
    if (validate) check_squared_norms(squared, "Reference matrix");
    return squared;
  }
  std::vector<double> norms = reference.norms(validate);
  if (validate) {
    for (double v : norms) {
      if (v > std::sqrt(kMaxSquaredNorm))
        stop_norm_overflow("Reference matrix");
    }
    for (double v : norms) {
      if (!(v > 0.0)) {
        Rcpp::stop(
            "%s contains zero-norm or non-finite rows, which are not "
            "supported for cosine distance",
            "Reference matrix");
      }
    }
  }
  return norms;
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

// The reference cache of a search: a prepared cache, or the reference's
// kernel norms computed a block at a time as the search first reads each
// block of rows rather than in a pass of their own, so that a search with one
// query block reads the reference once. A prepared cache is complete from
// the start. Blocks are filled in row order, each with the arithmetic of
// the whole pass (computed_kernel_norms), so the values are the same bit
// for bit; at the first block whose rows the checks would refuse, the
// whole pass runs after all, and stops with its own message.
class ReferenceCache {
 public:
  ReferenceCache() = default;
  // NULL: computed as the search reads the reference, whose Euclidean
  // shift is chosen here; anything else is taken as a prepared cache.
  ReferenceCache(ReferenceProvider& reference, int metric, SEXP ref_cache)
      : reference_(&reference), metric_(metric) {
    if (!Rf_isNull(ref_cache)) {
      values_ = prepared_reference_cache(reference, metric, ref_cache);
      ready_ = values_.size();
      return;
    }
    if (metric != kCosine) reference.set_shift(choose_shift(reference));
    values_.assign(reference.nrow(), 0.0);
  }

  u64 size() const { return values_.size(); }
  const double* data() const { return values_.data(); }
  // The rows whose values are known: [0, ready()).
  u64 ready() const { return ready_; }
  bool complete() const { return ready_ == values_.size(); }

  // Fills rows [ready(), start + count) from `rows`, the rows [start,
  // start + count) as the search multiplies them (shifted for the
  // Euclidean metrics; column-major with leading dimension ld), where
  // start <= ready(). Rows already known are left as they are.
  void fill(u64 start, u64 count, const double* rows, u64 ld) {
    if (start + count <= ready_) return;
    if (start > ready_) {
      complete_now();  // rows before `start` were skipped: not by the walk
      return;
    }
    const u64 skip = ready_ - start;
    const u64 n = count - skip;
    const bool ok =
        metric_ == kCosine
            ? block_norms(rows + skip, ld, n, values_.data() + ready_)
            : block_squared_norms(rows + skip, ld, n, values_.data() + ready_);
    if (!ok) validate_all();
    ready_ += n;
  }

  // Every value now, by the whole pass: for callers that need them all
  // before their first block.
  void complete_now() {
    if (complete()) return;
    values_ = computed_kernel_norms(*reference_, metric_, true);
    check_reference_cache(values_, metric_, "Reference matrix");
    ready_ = values_.size();
  }

  // After an error that stopped the search before every row was checked:
  // checks the rest by the whole pass, which stops on a bad row. Once.
  void check_rest() {
    if (complete() || checked_) return;
    checked_ = true;
    complete_now();
  }

  // The values of `count` rows that are not known yet, from `rows` as in
  // fill(), without storing them (the sampling pass's rows, read before
  // the walk reaches them). Rows the checks would refuse stop the search
  // as the whole pass does.
  void compute(const double* rows, u64 ld, u64 count, double* out) {
    const bool ok = metric_ == kCosine
                        ? block_norms(rows, ld, count, out)
                        : block_squared_norms(rows, ld, count, out);
    if (!ok) validate_all();
  }

 private:
  // Squared norms as BigMatrixReferenceProvider::squared_norms sums them:
  // over the columns in ascending order in one long double per row,
  // rounded to double once. False where a value is not finite or a norm
  // is beyond what the distance arithmetic takes.
  bool block_squared_norms(const double* rows, u64 ld, u64 count, double* out) {
    const u64 p = reference_->ncol();
    sums_.assign(count, 0.0L);
    bool finite = true;
    for (u64 c = 0; c < p; ++c) {
      const double* column = rows + c * ld;
      for (u64 i = 0; i < count; ++i) {
        finite = finite && std::isfinite(column[i]);
        const long double v = static_cast<long double>(column[i]);
        sums_[i] += v * v;
      }
    }
    bool ok = finite;
    for (u64 i = 0; i < count; ++i) {
      out[i] = static_cast<double>(sums_[i]);
      ok = ok && out[i] <= kMaxSquaredNorm;
    }
    return ok;
  }

  // Norms as BigMatrixReferenceProvider::norms computes them: each row
  // scaled by the power of 2 that brings its largest magnitude into
  // [1/2, 1), its scaled squares summed in long double. False where a
  // value is not finite, or a norm is 0 or beyond the arithmetic.
  bool block_norms(const double* rows, u64 ld, u64 count, double* out) {
    const u64 p = reference_->ncol();
    largest_.assign(count, 0.0);
    sums_.assign(count, 0.0L);
    bool finite = true;
    for (u64 c = 0; c < p; ++c) {
      const double* column = rows + c * ld;
      for (u64 i = 0; i < count; ++i) {
        const double a = std::fabs(column[i]);
        finite = finite && std::isfinite(a);
        if (a > largest_[i]) largest_[i] = a;
      }
    }
    if (!finite) return false;
    exponents_.resize(count);
    for (u64 i = 0; i < count; ++i) {
      exponents_[i] = largest_[i] > 0.0 ? row_exponent(largest_[i]) : 0;
    }
    for (u64 c = 0; c < p; ++c) {
      const double* column = rows + c * ld;
      for (u64 i = 0; i < count; ++i) {
        const long double v =
            std::ldexp(static_cast<long double>(column[i]), -exponents_[i]);
        sums_[i] += v * v;
      }
    }
    bool ok = true;
    for (u64 i = 0; i < count; ++i) {
      out[i] = largest_[i] == 0.0
                   ? 0.0
                   : std::ldexp(static_cast<double>(std::sqrt(sums_[i])),
                                exponents_[i]);
      ok = ok && out[i] > 0.0 && out[i] <= std::sqrt(kMaxSquaredNorm);
    }
    return ok;
  }

  // The whole pass with its checks, which stop on the rows that a block
  // refused, with the message a search that computes its cache first
  // gives; where it accepts them all after all, the values stop here.
  [[noreturn]] void validate_all() {
    checked_ = true;
    complete_now();
    Rcpp::stop("%s contains non-finite values", "Reference matrix");
  }

  ReferenceProvider* reference_ = nullptr;
  int metric_ = kEuclidean;
  std::vector<double> values_;
  u64 ready_ = 0;
  bool checked_ = false;  // the whole pass ran after an error
  // Per-row scratch, reused between blocks.
  std::vector<long double> sums_;
  std::vector<double> largest_;
  std::vector<int> exponents_;
};

}  // namespace

#endif
