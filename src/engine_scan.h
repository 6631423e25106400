// One query row's working distances to a reference block, as the fold steps
// read them: the inner-product filter's scans (SSE2, AVX2 and AVX-512F, the
// widest the CPU has chosen at run time), its error bounds, and the pairs it
// lets through decided on direct distances.
#ifndef ORLIVO_ENGINE_SCAN_H
#define ORLIVO_ENGINE_SCAN_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "engine_filter_avx2.h"
#include "engine_filter_avx512.h"
#include "engine_filter_sse2.h"
#include "engine_metric.h"
#include "engine_products.h"
#include "engine_row_block.h"
#include "engine_simd.h"

namespace {

// Rows per batch of scan_batches(): kScanBatch where many rows may pass
// (the bound that each batch leaves applies to the next one), and
// kRareScanBatch where few do (radius searches), which enters the filter a
// quarter as often, so that the calls cost less.
constexpr u64 kScanBatch = 256;
constexpr u64 kRareScanBatch = 1024;

// One query row's working distances to the rows of a reference block, as a
// driver's fold step sees them. Two kinds share one interface:
//   double operator()(u64 r): the working distance to reference row rs + r;
//   scan<Inclusive>(from, to, bound, visit): calls visit(r, distance) for
//     every r in [from, to), in ascending order, whose distance is below
//     `bound` (at most `bound` when Inclusive); visit returns the bound for
//     the rows after it. NaN distances never pass.
//   scan_batches<Rare>(from, to, bound, take): the rows of [from, to)
//     whose distance may be at most `bound`, a batch at a time with their
//     distances (Rare: few rows are expected to pass, as in a radius
//     search, which the filter takes advantage of; the rows are the same):
//     take(r0, offsets, distances, n) for rows r0 + offsets[j], j < n, in
//     ascending order, returns the bound for the batches after it. The
//     batch may hold rows at or above the bound; the caller decides.
//   count_within(from, to, bound): the number of rows in [from, to) whose
//     distance is at most `bound`, as many as scan<true> would visit.
// EuclideanDistances and CosineDistances below.

// Squared Euclidean distances from the product block's inner products. The
// inner-product form is only a filter: its error is at most `slack` (one
// bound for the query row against the whole reference block), so a row
// whose inner-product distance exceeds the bound by more than that cannot
// pass, and every row that may pass is decided, and handed on, with its
// distance by direct differences from the rows in the block buffers. Most
// rows fail the filter, so the scan tests several rows at a time, with the
// loops of instruction set S (FilterLoops<S>, chosen once per search by
// with_simd): the same IEEE operations, lane by lane, in each.
//
// The inner products are Dot values (double, or float from a
// single-precision product) times twice_scale / 2, a power of 2: the
// filter's distance is (q + r) - dot * twice_scale, which for doubles and
// twice_scale = 2 is (q + r) - (d + d). Floats are widened to double
// (exactly) as they are loaded, and the filter's arithmetic stays double.
//
// Direct gives the distances that decide (RowDistances in a search):
//   double operator()(u64 r): the distance to reference row rs + r;
//   batch(r0, offsets, n, distances, avx2): those of rows r0 + offsets[j],
//     j < n, into distances[j] (avx2: the AVX2 version may be used).
template <class Dot, Simd S, class Direct = RowDistances>
class EuclideanDistances {
  static_assert(std::is_same_v<Dot, double> || std::is_same_v<Dot, float>,
                "inner products are double or float");

 public:
  // misses: a tally, added to, of the rows that passed the filter and whose
  // direct distance then lay beyond the bound the filter used (the cost of
  // the slack; the block walk watches it).
  EuclideanDistances(const Dot* dot, double twice_scale, double query_sq_norm,
                     const double* ref_sq_norms, const Direct& direct,
                     double slack, u64& misses)
      : column_{dot, twice_scale, query_sq_norm, ref_sq_norms},
        direct_(direct),
        slack_(slack),
        misses_(misses) {}

  double operator()(u64 r) const { return direct_(r); }

  template <bool Inclusive, class Visit>
  void scan(u64 from, u64 to, double bound, Visit&& visit) const {
    // A slack that overflowed leaves nothing to filter with.
    if (!(slack_ < HUGE_VAL)) {
      for (u64 r = from; r < to; ++r)
        bound = decide<Inclusive>(r, bound, visit);
      return;
    }
    FilterLoops<S>::template scan<Inclusive>(*this, from, to, bound, visit);
  }

  // The rows that pass the filter are listed a batch at a time first, and
  // their direct distances are then taken one after another, with no
  // decision between them, so that the processor overlaps them: a
  // decision after each one, as the scan makes, mispredicts on most rows
  // that pass and serialises the distances (with a large k, most of the
  // scan's time).
  template <bool Rare, class Take>
  void scan_batches(u64 from, u64 to, double bound, Take&& take) const {
    // The filter may write up to 15 offsets past the last it counts.
    constexpr u64 kBatch = Rare ? kRareScanBatch : kScanBatch;
    std::uint32_t offsets[kBatch + 16];
    double distances[kBatch];
    const bool filtered = slack_ < HUGE_VAL;
    for (u64 r0 = from; r0 < to; r0 += kBatch) {
      const u64 r1 = std::min(to, r0 + kBatch);
      // A slack that overflowed leaves nothing to filter with.
      const u64 n = filtered ? FilterLoops<S>::template filter<Rare>(
                                   column_, r0, r1, bound + slack_, offsets)
                             : all_rows(r0, r1, offsets);
      if (n == 0) continue;
      direct_.batch(r0, offsets, n, distances, S != Simd::kSse2);
      u64 misses = 0;
      for (u64 j = 0; j < n; ++j) misses += distances[j] > bound ? 1 : 0;
      misses_ += misses;
      bound = take(r0, offsets, distances, n);
    }
  }

  // A count needs no distance: a row whose inner-product distance is at
  // most bound - slack has a direct distance of at most `bound` (the error
  // argument of expansion_error_factor holds on both sides of the bound),
  // so only the rows within slack of the bound are decided directly.
  u64 count_within(u64 from, u64 to, double bound) const {
    if (!(slack_ < HUGE_VAL)) {
      u64 n = 0;
      for (u64 r = from; r < to; ++r) n += (*this)(r) <= bound ? 1 : 0;
      return n;
    }
    if constexpr (S == Simd::kAvx512) {
      // The rows after the last full step are counted here, outside the
      // AVX-512F target.
      u64 r = from;
      u64 n = FilterLoops<S>::count(*this, r, to, bound);
      for (; r < to; ++r) n += count_one(r, bound);
      return n;
    } else {
      return FilterLoops<S>::count(*this, from, to, bound);
    }
  }

  // What the loops of FilterLoops<S> read and call.
  const ProductColumn<Dot>& column() const { return column_; }
  double slack() const { return slack_; }

  // The direct decisions of a count: rows r + i for the set bits i of
  // `near`. Never inlined, so that the direct distances are never compiled
  // into the AVX-512F count, where the compiler could fuse their products
  // and sums (AVX-512F has fused operations; the AVX2 target has none).
  ORLIVO_NOINLINE u64 count_near(u64 r, unsigned near, double bound) const {
    u64 n = 0;
    do {
      const u64 row = r + static_cast<u64>(__builtin_ctz(near));
      const bool in = (*this)(row) <= bound;
      n += in ? 1 : 0;
      misses_ += in ? 0 : 1;
      near &= near - 1;
    } while (near != 0);
    return n;
  }

  // One row of a count, as count_within decides it.
  u64 count_one(u64 r, double bound) const {
    const double s = column_.unclamped(r);
    if (s <= bound - slack_) return 1;
    if (s <= bound + slack_) {
      const bool in = (*this)(r) <= bound;
      misses_ += in ? 0 : 1;
      return in ? 1 : 0;
    }
    return 0;
  }

  // The filter for one row, then the decision.
  template <bool Inclusive, class Visit>
  double visit_if(u64 r, double bound, Visit& visit) const {
    const double s = column_.unclamped(r);
    if (s <= bound + slack_) return decide<Inclusive>(r, bound, visit);
    return bound;
  }

  // The decision on the direct distance, which is also what is handed on.
  template <bool Inclusive, class Visit>
  double decide(u64 r, double bound, Visit& visit) const {
    const double d = (*this)(r);
    if (Inclusive ? d <= bound : d < bound) return visit(r, d);
    ++misses_;
    return bound;
  }

 private:
  static u64 all_rows(u64 r0, u64 r1, std::uint32_t* offsets) {
    for (u64 r = r0; r < r1; ++r) {
      offsets[r - r0] = static_cast<std::uint32_t>(r - r0);
    }
    return r1 - r0;
  }

  ProductColumn<Dot> column_;
  Direct direct_;
  double slack_;
  u64& misses_;
};

// Cosine distances from the product block's inner products, decided as
// the Euclidean ones are: the filter's distance 1 - d |q|^-1 |r|^-1 is
// within `slack` of the direct one (cosine_error_bound), so a row beyond
// the bound by more than that cannot pass, and every row that may pass is
// decided, and handed on, with its direct distance (direct_cosine_distance),
// which depends on the two rows alone: results do not change with the
// block size, the BLAS or the split of the work.
class CosineDistances {
 public:
  // query_row: the scaled query row (scale_row), query_sq its squared
  // norm, query_inverse_norm 1 / sqrt(query_sq); ref_inverse_norms: the
  // block's reference rows' 1 / norm.
  CosineDistances(const double* dot, const double* query_row, double query_sq,
                  double query_inverse_norm, const double* ref_inverse_norms,
                  CosineRowBlock& ref_rows, u64 p, double slack)
      : dot_(dot),
        query_row_(query_row),
        query_sq_(query_sq),
        query_inverse_norm_(query_inverse_norm),
        ref_inverse_norms_(ref_inverse_norms),
        ref_rows_(ref_rows),
        p_(p),
        slack_(slack) {}

  double operator()(u64 r) const {
    // row() first: it computes the block's scales where needed.
    const double* row = ref_rows_.row(r);
    return direct_cosine_distance(query_row_, query_sq_, row,
                                  ref_rows_.scale(r), ref_rows_.squared_norm(r),
                                  p_);
  }

  template <bool Inclusive, class Visit>
  void scan(u64 from, u64 to, double bound, Visit&& visit) const {
    const bool filtered = slack_ < HUGE_VAL;
    for (u64 r = from; r < to; ++r) {
      if (filtered && !(filter_distance(r) <= bound + slack_)) continue;
      const double d = (*this)(r);
      if (Inclusive ? d <= bound : d < bound) bound = visit(r, d);
    }
  }

  template <bool Rare, class Take>
  void scan_batches(u64 from, u64 to, double bound, Take&& take) const {
    constexpr u64 kBatch = Rare ? kRareScanBatch : kScanBatch;
    std::uint32_t offsets[kBatch];
    double distances[kBatch];
    const bool filtered = slack_ < HUGE_VAL;
    for (u64 r0 = from; r0 < to; r0 += kBatch) {
      const u64 r1 = std::min(to, r0 + kBatch);
      const double limit = bound + slack_;
      u64 n = 0;
      for (u64 r = r0; r < r1; ++r) {
        offsets[n] = static_cast<std::uint32_t>(r - r0);
        n += !filtered || filter_distance(r) <= limit ? 1 : 0;
      }
      if (n == 0) continue;
      for (u64 j = 0; j < n; ++j) distances[j] = (*this)(r0 + offsets[j]);
      bound = take(r0, offsets, distances, n);
    }
  }

  // Rows at most bound - slack from the filter are within the bound
  // without a direct distance; those within slack of it are decided.
  u64 count_within(u64 from, u64 to, double bound) const {
    u64 n = 0;
    if (!(slack_ < HUGE_VAL)) {
      for (u64 r = from; r < to; ++r) n += (*this)(r) <= bound ? 1 : 0;
      return n;
    }
    const double inside = bound - slack_;
    const double limit = bound + slack_;
    for (u64 r = from; r < to; ++r) {
      const double s = filter_distance(r);
      if (s <= inside) {
        ++n;
      } else if (s <= limit) {
        n += (*this)(r) <= bound ? 1 : 0;
      }
    }
    return n;
  }

 private:
  double filter_distance(u64 r) const {
    return 1.0 - (dot_[r] * query_inverse_norm_) * ref_inverse_norms_[r];
  }

  const double* dot_;
  const double* query_row_;
  double query_sq_;
  double query_inverse_norm_;
  const double* ref_inverse_norms_;
  CosineRowBlock& ref_rows_;
  u64 p_;
  double slack_;
};

// Every row of [from, to) whose distance is at most `bound`, a bound that
// no row changes (the radius searches), in ascending order: visit(r, d).
template <class Distances, class Visit>
void visit_within(const Distances& dist, u64 from, u64 to, double bound,
                  Visit&& visit) {
  dist.template scan_batches<true>(from, to, bound,
                                   [&](u64 r0, const std::uint32_t* offsets,
                                       const double* distances, u64 n) {
                                     for (u64 j = 0; j < n; ++j) {
                                       if (distances[j] <= bound) {
                                         visit(r0 + offsets[j], distances[j]);
                                       }
                                     }
                                     return bound;
                                   });
}

}  // namespace

#endif
