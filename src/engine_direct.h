// Distances computed directly from two rows, in a fixed order, which decide
// every pair the inner-product filter lets through: squared Euclidean
// distances, and cosine distances from rows scaled by powers of 2.
#ifndef ORLIVO_ENGINE_DIRECT_H
#define ORLIVO_ENGINE_DIRECT_H

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine_metric.h"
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

}  // namespace

#endif
