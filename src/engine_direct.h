// Distances computed directly from two rows, in a fixed order, which decide
// every pair the inner-product filter lets through; and the reference
// block's rows copied row-major for them.
#ifndef ORLIVO_ENGINE_DIRECT_H
#define ORLIVO_ENGINE_DIRECT_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine_metric.h"
#include "engine_page_buffer.h"
#include "engine_simd.h"

namespace {

// The squared distance of two rows by direct differences, a and b holding
// the p values of each contiguously: the differences and their squares in
// double, summed in four interleaved sums (column c into sum c % 4, in
// ascending order) that are then added as (s0 + s1) + (s2 + s3). All terms
// are non-negative, so the result is within (p / 4 + 2) u of the exact sum
// of the squares, u = 2^-53, a few ulps in practice, whatever the distance
// of the rows from the origin and however the BLAS orders its sums. SSE2
// does the same IEEE operations, two sums per register.
// The end of direct_squared_distance, from column c = p - p % 4 on: the
// last p % 4 columns into sums 0, 1 and 2 in turn, and the sums added.
ORLIVO_ALWAYS_INLINE double finish_squared_distance(const double* a,
                                                    const double* b, u64 c,
                                                    u64 p, double sum0,
                                                    double sum1, double sum2,
                                                    double sum3) {
  if (c < p) {
    const double d = a[c] - b[c];
    sum0 = sum0 + d * d;
  }
  if (c + 1 < p) {
    const double d = a[c + 1] - b[c + 1];
    sum1 = sum1 + d * d;
  }
  if (c + 2 < p) {
    const double d = a[c + 2] - b[c + 2];
    sum2 = sum2 + d * d;
  }
  return (sum0 + sum1) + (sum2 + sum3);
}

ORLIVO_ALWAYS_INLINE double direct_squared_distance(const double* a,
                                                    const double* b, u64 p) {
  u64 c = 0;
#if defined(__SSE2__)
  __m128d s01 = _mm_setzero_pd();
  __m128d s23 = _mm_setzero_pd();
  for (; c + 4 <= p; c += 4) {
    const __m128d d01 = _mm_sub_pd(_mm_loadu_pd(a + c), _mm_loadu_pd(b + c));
    const __m128d d23 =
        _mm_sub_pd(_mm_loadu_pd(a + c + 2), _mm_loadu_pd(b + c + 2));
    s01 = _mm_add_pd(s01, _mm_mul_pd(d01, d01));
    s23 = _mm_add_pd(s23, _mm_mul_pd(d23, d23));
  }
  // In registers rather than through an array, which would cost a stack
  // guard on every call.
  double sum0 = _mm_cvtsd_f64(s01);
  double sum1 = _mm_cvtsd_f64(_mm_unpackhi_pd(s01, s01));
  double sum2 = _mm_cvtsd_f64(s23);
#else
  double sum0 = 0.0;
  double sum1 = 0.0;
  double sum2 = 0.0;
  double sum3 = 0.0;
  for (; c + 4 <= p; c += 4) {
    const double d0 = a[c] - b[c];
    const double d1 = a[c + 1] - b[c + 1];
    const double d2 = a[c + 2] - b[c + 2];
    const double d3 = a[c + 3] - b[c + 3];
    sum0 = sum0 + d0 * d0;
    sum1 = sum1 + d1 * d1;
    sum2 = sum2 + d2 * d2;
    sum3 = sum3 + d3 * d3;
  }
#endif
#if defined(__SSE2__)
  const double sum3 = _mm_cvtsd_f64(_mm_unpackhi_pd(s23, s23));
#endif
  return finish_squared_distance(a, b, c, p, sum0, sum1, sum2, sum3);
}

#if defined(ORLIVO_AVX2_SCAN)
// direct_squared_distance from row a to the rows rows[offsets[j] * p] on,
// j < n, into distances[j], with the four sums in the four lanes of one
// register: the same IEEE operations in the same order (no fused ones),
// with half the instructions.
__attribute__((target("avx2"))) inline void direct_squared_distances_avx2(
    const double* a, const double* rows, const std::uint32_t* offsets, u64 n,
    u64 p, double* distances) {
  const u64 p4 = p & ~u64{3};
  for (u64 j = 0; j < n; ++j) {
    const double* b = rows + offsets[j] * p;
    __m256d sums = _mm256_setzero_pd();
    for (u64 c = 0; c < p4; c += 4) {
      const __m256d d =
          _mm256_sub_pd(_mm256_loadu_pd(a + c), _mm256_loadu_pd(b + c));
      sums = _mm256_add_pd(sums, _mm256_mul_pd(d, d));
    }
    const __m128d s01 = _mm256_castpd256_pd128(sums);
    const __m128d s23 = _mm256_extractf128_pd(sums, 1);
    distances[j] = finish_squared_distance(
        a, b, p4, p, _mm_cvtsd_f64(s01),
        _mm_cvtsd_f64(_mm_unpackhi_pd(s01, s01)), _mm_cvtsd_f64(s23),
        _mm_cvtsd_f64(_mm_unpackhi_pd(s23, s23)));
  }
}
#endif

// Asks for the p values at `row` to be brought into the caches.
inline void prefetch_row(const double* row, u64 p) {
#if defined(__GNUC__) || defined(__clang__)
  for (u64 c = 0; c < p; c += 8) __builtin_prefetch(row + c);
#else
  (void)row;
  (void)p;
#endif
}

// The reference block's rows made contiguous, once the first direct
// distance of a block needs them: read where they were multiplied, a row's
// p values lie a whole column apart, and the product blocks scanned in
// between have pushed them out of the nearer caches; a transposed copy
// costs less than those misses as soon as a few dozen rows are needed.
class RowMajorBlock {
 public:
  // The block of rc rows whose column c starts at rows + c * ld.
  void reset(const double* rows, u64 ld, u64 rc, u64 p) {
    rows_ = rows;
    ld_ = ld;
    rc_ = rc;
    p_ = p;
    ready_ = false;
  }

  // Row r's p values, contiguous.
  const double* row(u64 r) {
    if (!ready_) fill();
    return data_.data() + r * p_;
  }
  u64 nrow() const { return rc_; }
  u64 ncol() const { return p_; }

 private:
  // Out of line: once per block, and it would keep the direct distances
  // that call row() from being inlined into the scans.
  ORLIVO_NOINLINE void fill() {
    data_.reserve(rc_ * p_);
#if defined(ORLIVO_AVX2_SCAN)
    if (avx2_) {
      fill_avx2();
      ready_ = true;
      return;
    }
#endif
    // Eight rows at a time, so that both sides stay in a few cache lines.
    // The product has pushed the rows out of the nearer caches, and the
    // columns are too many streams for the hardware prefetcher: each
    // column's rows four tiles ahead are asked for meanwhile (figures in
    // bench/README.md).
    constexpr u64 kTile = 8;
    constexpr u64 kAhead = 4 * kTile;
    for (u64 r0 = 0; r0 < rc_; r0 += kTile) {
      const u64 r1 = std::min(rc_, r0 + kTile);
      for (u64 c = 0; c < p_; ++c) {
        const double* from = rows_ + c * ld_;
        if (r0 + kAhead < rc_) prefetch_row(from + r0 + kAhead, 1);
        for (u64 r = r0; r < r1; ++r) data_[r * p_ + c] = from[r];
      }
    }
    ready_ = true;
  }

#if defined(ORLIVO_AVX2_SCAN)
  // fill()'s copy, four columns of four rows at a time: four loads, a 4 x 4
  // transpose in registers and four stores, in place of 16 single loads
  // and stores (the copy waits mostly on the columns' cache lines; figures
  // in bench/README.md). The same values land in the same
  // places; columns beyond a multiple of 4 and rows beyond a multiple of 8
  // go one by one.
  __attribute__((target("avx2"))) void fill_avx2() {
    constexpr u64 kTile = 8;
    constexpr u64 kAhead = 4 * kTile;
    const u64 p4 = p_ & ~u64{3};
    u64 r0 = 0;
    for (; r0 + kTile <= rc_; r0 += kTile) {
      for (u64 c = 0; c < p4; c += 4) {
        const double* from = rows_ + c * ld_ + r0;
        if (r0 + kTile + kAhead <= rc_) {
          for (u64 j = 0; j < 4; ++j) prefetch_row(from + j * ld_ + kAhead, 1);
        }
        for (u64 half = 0; half < kTile; half += 4) {
          const __m256d a = _mm256_loadu_pd(from + half);
          const __m256d b = _mm256_loadu_pd(from + ld_ + half);
          const __m256d e = _mm256_loadu_pd(from + 2 * ld_ + half);
          const __m256d f = _mm256_loadu_pd(from + 3 * ld_ + half);
          const __m256d ab_even = _mm256_unpacklo_pd(a, b);  // rows 0 and 2
          const __m256d ab_odd = _mm256_unpackhi_pd(a, b);   // rows 1 and 3
          const __m256d ef_even = _mm256_unpacklo_pd(e, f);
          const __m256d ef_odd = _mm256_unpackhi_pd(e, f);
          double* to = data_.data() + (r0 + half) * p_ + c;
          _mm256_storeu_pd(to, _mm256_permute2f128_pd(ab_even, ef_even, 0x20));
          _mm256_storeu_pd(to + p_,
                           _mm256_permute2f128_pd(ab_odd, ef_odd, 0x20));
          _mm256_storeu_pd(to + 2 * p_,
                           _mm256_permute2f128_pd(ab_even, ef_even, 0x31));
          _mm256_storeu_pd(to + 3 * p_,
                           _mm256_permute2f128_pd(ab_odd, ef_odd, 0x31));
        }
      }
    }
    copy_plain(0, r0, p4);
    copy_plain(r0, rc_, 0);
  }
#endif

  // Columns [c0, p) of rows [r0, r1), one value at a time.
  void copy_plain(u64 r0, u64 r1, u64 c0) {
    for (u64 r = r0; r < r1; ++r) {
      for (u64 c = c0; c < p_; ++c) data_[r * p_ + c] = rows_[c * ld_ + r];
    }
  }

  const double* rows_ = nullptr;
  u64 ld_ = 0;
  u64 rc_ = 0;
  u64 p_ = 0;
  bool ready_ = false;
  bool avx2_ = use_avx2_scan();
  PageBuffer data_;  // rc x p, row-major; it only grows
};

// One query row's direct squared distances to the rows of a reference
// block, the distances that decide a Euclidean search's pairs.
class RowDistances {
 public:
  // query_row: the query row's p values, contiguous.
  RowDistances(const double* query_row, RowMajorBlock& rows)
      : query_row_(query_row), rows_(rows), p_(rows.ncol()) {}

  double operator()(u64 r) const {
    return direct_squared_distance(query_row_, rows_.row(r), p_);
  }

  // Rows r0 + offsets[j], j < n, into distances[j].
  void batch(u64 r0, const std::uint32_t* offsets, u64 n, double* distances,
             bool avx2) const {
    const double* rows = rows_.row(0) + r0 * p_;
#if defined(ORLIVO_AVX2_SCAN)
    if (avx2) {
      direct_squared_distances_avx2(query_row_, rows, offsets, n, p_,
                                    distances);
      return;
    }
#else
    (void)avx2;
#endif
    for (u64 j = 0; j < n; ++j) {
      distances[j] =
          direct_squared_distance(query_row_, rows + offsets[j] * p_, p_);
    }
  }

 private:
  const double* query_row_;
  RowMajorBlock& rows_;
  u64 p_;
};

// The dot product of row a with row b scaled by s1 * s2 (powers of 2,
// applied in turn to each value of b), a and b holding the p values of
// each contiguously, in the fixed order of direct_squared_distance: four
// interleaved sums (column c into sum c % 4) added as (s0 + s1) + (s2 + s3).
// The result depends on the two rows alone, never on a block or the BLAS.
inline double scaled_dot(const double* a, const double* b, u64 p, double s1,
                         double s2) {
  u64 c = 0;
  double sum0 = 0.0;
  double sum1 = 0.0;
  double sum2 = 0.0;
  double sum3 = 0.0;
  const auto term = [&](u64 i) { return a[i] * ((b[i] * s1) * s2); };
#if defined(__SSE2__)
  __m128d s01 = _mm_setzero_pd();
  __m128d s23 = _mm_setzero_pd();
  const __m128d f1 = _mm_set1_pd(s1);
  const __m128d f2 = _mm_set1_pd(s2);
  for (; c + 4 <= p; c += 4) {
    const __m128d b01 = _mm_mul_pd(_mm_mul_pd(_mm_loadu_pd(b + c), f1), f2);
    const __m128d b23 = _mm_mul_pd(_mm_mul_pd(_mm_loadu_pd(b + c + 2), f1), f2);
    s01 = _mm_add_pd(s01, _mm_mul_pd(_mm_loadu_pd(a + c), b01));
    s23 = _mm_add_pd(s23, _mm_mul_pd(_mm_loadu_pd(a + c + 2), b23));
  }
  sum0 = _mm_cvtsd_f64(s01);
  sum1 = _mm_cvtsd_f64(_mm_unpackhi_pd(s01, s01));
  sum2 = _mm_cvtsd_f64(s23);
  sum3 = _mm_cvtsd_f64(_mm_unpackhi_pd(s23, s23));
#else
  for (; c + 4 <= p; c += 4) {
    sum0 = sum0 + term(c);
    sum1 = sum1 + term(c + 1);
    sum2 = sum2 + term(c + 2);
    sum3 = sum3 + term(c + 3);
  }
#endif
  if (c < p) sum0 = sum0 + term(c);
  if (c + 1 < p) sum1 = sum1 + term(c + 1);
  if (c + 2 < p) sum2 = sum2 + term(c + 2);
  return (sum0 + sum1) + (sum2 + sum3);
}

// The power of 2 that brings the largest magnitude of a row (p values,
// `stride` apart) into [1/2, 1), as 2^-e; 0 for a row of zeros.
inline int row_scale_exponent(const double* row, u64 stride, u64 p) {
  double largest = 0.0;
  for (u64 c = 0; c < p; ++c) {
    largest = std::max(largest, std::fabs(row[c * stride]));
  }
  int e = 0;
  if (largest > 0.0) std::frexp(largest, &e);
  return e;
}

// 2^-e as two factors applied in turn, so that neither overflows (e runs
// from -1073 to 1024); exact, but for values more than 2^1020 below the
// largest of their row, which fall below double's normal range.
struct RowScale {
  double first;
  double second;
};
inline RowScale row_scale(int e) {
  return {std::ldexp(1.0, -e / 2), std::ldexp(1.0, e / 2 - e)};
}

// Copies a row of p values (`stride` apart) into `to`, scaled by 2^-e
// (row_scale_exponent), and returns the scaled row's squared norm,
// scaled_dot(to, to, p, 1, 1). A row of zeros stays zeros and gives 0.
inline double scale_row(const double* from, u64 stride, u64 p, double* to) {
  const RowScale s = row_scale(row_scale_exponent(from, stride, p));
  for (u64 c = 0; c < p; ++c) to[c] = (from[c * stride] * s.first) * s.second;
  return scaled_dot(to, to, p, 1.0, 1.0);
}

// The cosine distance of a query row a as scale_row leaves it and a
// reference row b as stored, scaled by `b_scale` (its row_scale) inside
// the dot product, from their scaled squared norms: 1 - a.b / sqrt(|a|^2
// |b|^2), clamped to [0, 2]. Within (p / 2 + 6) u of the exact distance,
// u = 2^-53 (the dot product and each squared norm within (p / 4 + 2) u of
// theirs, relative to the norms, and a few roundings more); rows that are
// equal up to a power of 2 are at distance 0, as sqrt(x^2) is x.
inline double direct_cosine_distance(const double* a, double a_sq,
                                     const double* b, RowScale b_scale,
                                     double b_sq, u64 p) {
  const double c = scaled_dot(a, b, p, b_scale.first, b_scale.second) /
                   std::sqrt(a_sq * b_sq);
  if (c > 1.0) return 0.0;
  return c < -1.0 ? 2.0 : 1.0 - c;
}

// What direct cosines need of the reference rows besides their values:
// each row's scale exponent and scaled squared norm (see scale_row), 12
// bytes per row, computed once per search, a block of rows at a time when
// a direct distance first needs them.
class CosineRowScales {
 public:
  void resize(u64 n) {
    exponents_.assign(n, 0);
    squared_norms_.assign(n, 0.0);
  }
  // Rows [start, start + rc) as `rows` (row-major, p values each) holds
  // them, if not done yet. Rows are done a whole block at a time, and a
  // done row's scaled squared norm is at least 1/4 (its largest value
  // scaled is at least 1/2), so a first norm of 0 marks a block not done.
  void prepare(u64 start, u64 rc, u64 p, RowMajorBlock& rows) {
    if (rc == 0 || squared_norms_[start] > 0.0) return;
    row_.resize(p);
    for (u64 r = 0; r < rc; ++r) {
      const double* values = rows.row(r);
      exponents_[start + r] = row_scale_exponent(values, 1, p);
      squared_norms_[start + r] = scale_row(values, 1, p, row_.data());
    }
  }
  RowScale scale(u64 r) const { return row_scale(exponents_[r]); }
  double squared_norm(u64 r) const { return squared_norms_[r]; }

 private:
  std::vector<int> exponents_;
  std::vector<double> squared_norms_;
  std::vector<double> row_;
};

// The reference block's rows as direct_cosine_distance takes them: made
// contiguous (RowMajorBlock), with their scales and scaled squared norms
// (CosineRowScales), once the first direct distance of a block needs them.
class CosineRowBlock {
 public:
  // The block of rc rows whose column c starts at rows + c * ld, rows
  // [start, start + rc) of those `scales` describe.
  void reset(const double* rows, u64 ld, u64 rc, u64 p, CosineRowScales& scales,
             u64 start) {
    rows_.reset(rows, ld, rc, p);
    scales_ = &scales;
    start_ = start;
    ready_ = false;
  }

  const double* row(u64 r) {
    if (!ready_) fill();
    return rows_.row(r);
  }
  RowScale scale(u64 r) const { return scales_->scale(start_ + r); }
  double squared_norm(u64 r) const { return scales_->squared_norm(start_ + r); }

 private:
  ORLIVO_NOINLINE void fill() {
    scales_->prepare(start_, rows_.nrow(), rows_.ncol(), rows_);
    ready_ = true;
  }

  RowMajorBlock rows_;
  CosineRowScales* scales_ = nullptr;
  u64 start_ = 0;
  bool ready_ = false;
};

}  // namespace

#endif
