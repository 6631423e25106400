// Runs one Euclidean distance scan on explicit inputs, with the scan chosen
// by the caller. Searches always take the fastest scan the CPU has, so this
// is how the tests reach the narrower scans on a CPU with wider ones and
// compare them all; no search calls it. With `single`, the inner products
// are first rounded to float, as a single-precision product leaves them.
#include <algorithm>
#include <cstdint>

#include "engine_scan.h"
#include "operations.h"

namespace {

// With inner products alone (no rows), the clamped inner-product distance
// decides in place of a direct one: then the filter is all that differs
// between the scans.
template <class Dot>
struct InnerProductDistances {
  ProductColumn<Dot> column;

  double operator()(u64 r) const {
    return inner_product_distance(
        static_cast<double>(column.dot[r]) * (column.twice_scale * 0.5),
        column.query_sq_norm, column.ref_sq_norms[r]);
  }
  void batch(u64 r0, const std::uint32_t* offsets, u64 n, double* distances,
             bool) const {
    for (u64 j = 0; j < n; ++j) distances[j] = (*this)(r0 + offsets[j]);
  }
};

}  // namespace

SEXP euclidean_scan_impl(SEXP dot, double q, SEXP ref_norms, double from,
                         double to, double bound, bool inclusive, int keep,
                         int simd, bool single) {
  const Rcpp::NumericVector dots(dot);
  const Rcpp::NumericVector norms(ref_norms);
  const u64 n = static_cast<u64>(dots.size());
  if (static_cast<u64>(norms.size()) != n) {
    Rcpp::stop("`dot` and `ref_norms` must have the same length");
  }
  // from and to are 1-based and inclusive; to = from - 1 scans no row.
  if (!(from >= 1.0) || !(to >= from - 1.0) ||
      !(to <= static_cast<double>(n))) {
    Rcpp::stop("`from` and `to` must give a range of rows of `dot`");
  }
  if (keep < 0) Rcpp::stop("`keep` must not be negative");
  if (simd < 0 || simd > 2) Rcpp::stop("`simd` must be 0, 1 or 2");
  const Simd best = best_scan_simd();
  if (simd > static_cast<int>(best)) return R_NilValue;

  // The visits, 0-based rows in scan order with their working distances.
  std::vector<double> rows;
  std::vector<double> distances;
  // keep = 0: the bound stays (as in the radius passes). keep = k > 0: the
  // bound is the largest of the k smallest distances visited so far, all k
  // starting at the initial bound (as in the k-NN fold once its slots are
  // filled), so it drops within a scan step.
  std::vector<double> kept(static_cast<std::size_t>(keep), bound);
  auto visit = [&](u64 r, double d) {
    rows.push_back(static_cast<double>(r));
    distances.push_back(d);
    if (kept.empty()) return bound;
    *std::max_element(kept.begin(), kept.end()) = d;
    return *std::max_element(kept.begin(), kept.end());
  };
  const u64 first = static_cast<u64>(from) - 1;
  const u64 end = static_cast<u64>(to);
  double count = NA_REAL;
  auto run = [&](const auto& scan) {
    if (inclusive && kept.empty()) {
      // A fixed bound, at most: the radius searches' filter and visits, and
      // the radius count's own scan, which should count as many.
      visit_within(scan, first, end, bound, visit);
      count = static_cast<double>(scan.count_within(first, end, bound));
    } else if (inclusive) {
      scan.template scan<true>(first, end, bound, visit);
    } else {
      scan.template scan<false>(first, end, bound, visit);
    }
  };
  // The filter with no slack, and the inner-product distance deciding.
  u64 misses = 0;
  const std::vector<float> floats(single ? dots.begin() : dots.end(),
                                  dots.end());
  with_simd(static_cast<Simd>(simd), [&](auto isa) {
    constexpr Simd S = decltype(isa)::value;
    if (single) {
      using Direct = InnerProductDistances<float>;
      run(EuclideanDistances<float, S, Direct>(
          floats.data(), 2.0, q, norms.begin(),
          Direct{{floats.data(), 2.0, q, norms.begin()}}, 0.0, misses));
    } else {
      using Direct = InnerProductDistances<double>;
      run(EuclideanDistances<double, S, Direct>(
          dots.begin(), 2.0, q, norms.begin(),
          Direct{{dots.begin(), 2.0, q, norms.begin()}}, 0.0, misses));
    }
  });

  Rcpp::NumericVector row(rows.begin(), rows.end());
  for (double& r : row) r += 1.0;
  return Rcpp::List::create(Rcpp::Named("row") = row,
                            Rcpp::Named("distance") = Rcpp::NumericVector(
                                distances.begin(), distances.end()),
                            Rcpp::Named("count") = count);
}
