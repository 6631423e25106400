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

#include "engine_direct.h"
#include "engine_metric.h"
#include "engine_simd.h"

namespace {

// Rows per batch of scan_batches(): kScanBatch where many rows may pass
// (the bound that each batch leaves applies to the next one), and
// kRareScanBatch where few do (radius searches), which enters the filter a
// quarter as often (the calls had made the radius search's filter cost a
// quarter more than the count's scan at p = 32).
constexpr u64 kScanBatch = 256;
constexpr u64 kRareScanBatch = 1024;

// For each 8-bit mask, the positions of its set bits in ascending order, one
// per byte from the lowest.
struct SetBitLanes {
  std::uint64_t lanes[256];
};

constexpr SetBitLanes make_set_bit_lanes() {
  SetBitLanes t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint64_t packed = 0;
    unsigned n = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((mask >> bit) & 1u) packed |= std::uint64_t{bit} << (8 * n++);
    }
    t.lanes[mask] = packed;
  }
  return t;
}

constexpr SetBitLanes kSetBitLanes = make_set_bit_lanes();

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
// rows fail the filter, so the scan tests sixteen rows at a time with
// AVX-512F, eight with AVX2, or two with SSE2 (the same IEEE operations,
// lane by lane).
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
template <class Dot, class Direct = RowDistances>
class EuclideanDistances {
  static_assert(std::is_same_v<Dot, double> || std::is_same_v<Dot, float>,
                "inner products are double or float");

 public:
  // misses: a tally, added to, of the rows that passed the filter and whose
  // direct distance then lay beyond the bound the filter used (the cost of
  // the slack; the block walk watches it).
  EuclideanDistances(const Dot* dot, double twice_scale, double query_sq_norm,
                     const double* ref_sq_norms, const Direct& direct,
                     double slack, Simd simd, u64& misses)
      : dot_(dot),
        twice_scale_(twice_scale),
        query_sq_norm_(query_sq_norm),
        ref_sq_norms_(ref_sq_norms),
        direct_(direct),
        slack_(slack),
        misses_(misses),
        avx2_(simd != Simd::kSse2),
        avx512_(simd == Simd::kAvx512) {}

  double operator()(u64 r) const { return direct_(r); }

  template <bool Inclusive, class Visit>
  void scan(u64 from, u64 to, double bound, Visit&& visit) const {
    // A slack that overflowed leaves nothing to filter with.
    if (!(slack_ < HUGE_VAL)) {
      for (u64 r = from; r < to; ++r)
        bound = decide<Inclusive>(r, bound, visit);
      return;
    }
#if defined(ORLIVO_AVX2_SCAN)
    if (avx2_) {
      scan_avx2<Inclusive>(from, to, bound, visit);
      return;
    }
#endif
    u64 r = from;
#if defined(__SSE2__)
    const __m128d q = _mm_set1_pd(query_sq_norm_);
    __m128d limit = _mm_set1_pd(bound + slack_);
    for (; r + 2 <= to; r += 2) {
      // Unclamped: clamping only raises a negative value to 0, which
      // passes any limit that the clamped value passes.
      const __m128d s = distances2(r, q);
      const int hits = _mm_movemask_pd(_mm_cmple_pd(s, limit));
      if (hits != 0) {
        if (hits & 1) bound = decide<Inclusive>(r, bound, visit);
        if (hits & 2) bound = decide<Inclusive>(r + 1, bound, visit);
        limit = _mm_set1_pd(bound + slack_);
      }
    }
#endif
    for (; r < to; ++r) bound = visit_if<Inclusive>(r, bound, visit);
  }

  // The rows that pass the filter are listed a batch at a time first, and
  // their direct distances are then taken one after another, with no
  // decision between them, so that the processor overlaps them: a
  // decision after each one, as the scan makes, mispredicts on most rows
  // that pass and serialises the distances (with a large k, most of the
  // scan's time).
  template <bool Rare, class Take>
  void scan_batches(u64 from, u64 to, double bound, Take&& take) const {
    // filter() may write up to 15 offsets past the last it counts.
    constexpr u64 kBatch = Rare ? kRareScanBatch : kScanBatch;
    std::uint32_t offsets[kBatch + 16];
    double distances[kBatch];
    const bool filtered = slack_ < HUGE_VAL;
    for (u64 r0 = from; r0 < to; r0 += kBatch) {
      const u64 r1 = std::min(to, r0 + kBatch);
      // A slack that overflowed leaves nothing to filter with.
      const u64 n = filtered ? filter<Rare>(r0, r1, bound + slack_, offsets)
                             : all_rows(r0, r1, offsets);
      if (n == 0) continue;
      direct_.batch(r0, offsets, n, distances, avx2_);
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
#if defined(ORLIVO_AVX2_SCAN)
    if (avx512_) {
      u64 r = from;
      u64 n = count_avx512(r, to, bound);
      for (; r < to; ++r) n += count_one(r, bound);
      return n;
    }
    if (avx2_) return count_avx2(from, to, bound);
#endif
    u64 n = 0;
    u64 r = from;
#if defined(__SSE2__)
    const __m128d q = _mm_set1_pd(query_sq_norm_);
    const __m128d inside = _mm_set1_pd(bound - slack_);
    const __m128d limit = _mm_set1_pd(bound + slack_);
    for (; r + 2 <= to; r += 2) {
      const __m128d s = distances2(r, q);
      const int hits = _mm_movemask_pd(_mm_cmple_pd(s, limit));
      if (hits != 0) {
        const int in = _mm_movemask_pd(_mm_cmple_pd(s, inside));
        n += static_cast<u64>((in & 1) + (in >> 1));
        if ((hits & ~in) != 0) {
          n += count_near(r, static_cast<unsigned>(hits & ~in), bound);
        }
      }
    }
#endif
    for (; r < to; ++r) n += count_one(r, bound);
    return n;
  }

 private:
  static u64 all_rows(u64 r0, u64 r1, std::uint32_t* offsets) {
    for (u64 r = r0; r < r1; ++r) {
      offsets[r - r0] = static_cast<std::uint32_t>(r - r0);
    }
    return r1 - r0;
  }

  // The rows of [r0, r1) whose (unclamped) inner-product distance is at
  // most `limit`, as offsets from r0 in ascending order; returns how many.
  template <bool Rare>
  u64 filter(u64 r0, u64 r1, double limit, std::uint32_t* offsets) const {
#if defined(ORLIVO_AVX2_SCAN)
    if (avx512_) return filter_avx512<Rare>(r0, r1, limit, offsets);
    if (avx2_) return filter_avx2<Rare>(r0, r1, limit, offsets);
#endif
    u64 n = 0;
    u64 r = r0;
#if defined(__SSE2__)
    const __m128d q = _mm_set1_pd(query_sq_norm_);
    const __m128d l = _mm_set1_pd(limit);
    for (; r + 2 <= r1; r += 2) {
      const int hits = _mm_movemask_pd(_mm_cmple_pd(distances2(r, q), l));
      offsets[n] = static_cast<std::uint32_t>(r - r0);
      n += static_cast<u64>(hits & 1);
      offsets[n] = static_cast<std::uint32_t>(r + 1 - r0);
      n += static_cast<u64>(hits >> 1);
    }
#endif
    return filter_rest(r, r1, r0, limit, offsets, n);
  }

  // filter()'s rows from r on, one at a time, after n found.
  u64 filter_rest(u64 r, u64 r1, u64 r0, double limit, std::uint32_t* offsets,
                  u64 n) const {
    for (; r < r1; ++r) {
      const double s = unclamped(r);
      offsets[n] = static_cast<std::uint32_t>(r - r0);
      n += s <= limit ? 1 : 0;
    }
    return n;
  }

  // Row r's unclamped inner-product distance (q + r) - d * twice_scale,
  // the value the vector filters compute lane by lane.
  ORLIVO_ALWAYS_INLINE double unclamped(u64 r) const {
    return (query_sq_norm_ + ref_sq_norms_[r]) -
           static_cast<double>(dot_[r]) * twice_scale_;
  }

#if defined(__SSE2__)
  // Rows r and r + 1's unclamped inner-product distances, q holding the
  // query's squared norm in both lanes.
  ORLIVO_ALWAYS_INLINE __m128d distances2(u64 r, __m128d q) const {
    __m128d d;
    if constexpr (std::is_same_v<Dot, float>) {
      d = _mm_cvtps_pd(_mm_castsi128_ps(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(dot_ + r))));
    } else {
      d = _mm_loadu_pd(dot_ + r);
    }
    return _mm_sub_pd(_mm_add_pd(q, _mm_loadu_pd(ref_sq_norms_ + r)),
                      _mm_mul_pd(d, _mm_set1_pd(twice_scale_)));
  }
#endif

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
    const double s = unclamped(r);
    if (s <= bound - slack_) return 1;
    if (s <= bound + slack_) {
      const bool in = (*this)(r) <= bound;
      misses_ += in ? 0 : 1;
      return in ? 1 : 0;
    }
    return 0;
  }

#if defined(ORLIVO_AVX2_SCAN)
  // count_within's SSE2 loop on eight rows per step.
  __attribute__((target("avx2"))) u64 count_avx2(u64 from, u64 to,
                                                 double bound) const {
    u64 n = 0;
    u64 r = from;
    const __m256d q = _mm256_set1_pd(query_sq_norm_);
    const __m256d inside = _mm256_set1_pd(bound - slack_);
    const __m256d limit = _mm256_set1_pd(bound + slack_);
    for (; r + 8 <= to; r += 8) {
      __m256d s0;
      __m256d s1;
      distances8(r, q, s0, s1);
      // Most rows are beyond the limit: one test, as in the scan.
      const unsigned hits = at_most8(s0, s1, limit);
      if (hits != 0) {
        const unsigned in = at_most8(s0, s1, inside);
        n += static_cast<u64>(__builtin_popcount(in));
        if ((hits & ~in) != 0) n += count_near(r, hits & ~in, bound);
      }
    }
    for (; r < to; ++r) n += count_one(r, bound);
    return n;
  }

  // Rows r to r + 7's unclamped inner-product distances, q holding the
  // query's squared norm in every lane, in two 4-lane halves. Compiled for
  // AVX2 without FMA, so no operation is fused.
  __attribute__((target("avx2"), always_inline)) void distances8(
      u64 r, __m256d q, __m256d& s0, __m256d& s1) const {
    __m256d d0;
    __m256d d1;
    if constexpr (std::is_same_v<Dot, float>) {
      const __m256 d = _mm256_loadu_ps(dot_ + r);
      d0 = _mm256_cvtps_pd(_mm256_castps256_ps128(d));
      d1 = _mm256_cvtps_pd(_mm256_extractf128_ps(d, 1));
    } else {
      d0 = _mm256_loadu_pd(dot_ + r);
      d1 = _mm256_loadu_pd(dot_ + r + 4);
    }
    const __m256d twice = _mm256_set1_pd(twice_scale_);
    s0 = _mm256_sub_pd(_mm256_add_pd(q, _mm256_loadu_pd(ref_sq_norms_ + r)),
                       _mm256_mul_pd(d0, twice));
    s1 = _mm256_sub_pd(_mm256_add_pd(q, _mm256_loadu_pd(ref_sq_norms_ + r + 4)),
                       _mm256_mul_pd(d1, twice));
  }

  // Bit i set when lane i of (s0, s1) is at most `limit` (never for NaN).
  __attribute__((target("avx2"), always_inline)) static unsigned at_most8(
      __m256d s0, __m256d s1, __m256d limit) {
    return static_cast<unsigned>(
               _mm256_movemask_pd(_mm256_cmp_pd(s0, limit, _CMP_LE_OQ))) |
           static_cast<unsigned>(
               _mm256_movemask_pd(_mm256_cmp_pd(s1, limit, _CMP_LE_OQ)))
               << 4;
  }

  // filter()'s SSE2 loop on eight rows per step.
  template <bool Rare>
  __attribute__((target("avx2"))) u64 filter_avx2(
      u64 r0, u64 r1, double limit, std::uint32_t* offsets) const {
    u64 n = 0;
    u64 r = r0;
    const __m256d q = _mm256_set1_pd(query_sq_norm_);
    const __m256d l = _mm256_set1_pd(limit);
    for (; r + 8 <= r1; r += 8) {
      __m256d s0;
      __m256d s1;
      distances8(r, q, s0, s1);
      // The offsets of the set bits, from a table, stored as eight values
      // of which the first popcount count: no branch per row that passes.
      // When rows rarely pass, a group of eight with none skips that: a
      // branch that is then nearly always right (at p = 128 the radius
      // filter went from 1.3-1.5 times the count's scan to 1.0-1.2). With
      // a large k, where groups with a row that passes are common, the
      // branch would mispredict.
      const unsigned hits = at_most8(s0, s1, l);
      if (Rare && hits == 0) continue;
      const __m256i lanes = _mm256_cvtepu8_epi32(
          _mm_cvtsi64_si128(static_cast<long long>(kSetBitLanes.lanes[hits])));
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(offsets + n),
          _mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<int>(r - r0))));
      n += static_cast<u64>(__builtin_popcount(hits));
    }
    return filter_rest(r, r1, r0, limit, offsets, n);
  }

  // Rows r to r + 7's unclamped inner-product distances, as distances8
  // computes them. The one product, by a power of 2, is exact, so AVX-512F's
  // fused operations cannot change them.
  __attribute__((target("avx512f"), always_inline)) __m512d distances8z(
      u64 r, __m512d q) const {
    __m512d d;
    if constexpr (std::is_same_v<Dot, float>) {
      d = _mm512_cvtps_pd(_mm256_loadu_ps(dot_ + r));
    } else {
      d = _mm512_loadu_pd(dot_ + r);
    }
    return _mm512_sub_pd(_mm512_add_pd(q, _mm512_loadu_pd(ref_sq_norms_ + r)),
                         _mm512_mul_pd(d, _mm512_set1_pd(twice_scale_)));
  }

  // Bit i set when row r + i's unclamped distance is at most `limit`, for
  // i < 16 (never for NaN).
  __attribute__((target("avx512f"), always_inline)) static unsigned at_most16(
      __m512d s0, __m512d s1, __m512d limit) {
    return static_cast<unsigned>(_mm512_cmp_pd_mask(s0, limit, _CMP_LE_OQ)) |
           static_cast<unsigned>(_mm512_cmp_pd_mask(s1, limit, _CMP_LE_OQ))
               << 8;
  }

  // filter_avx2 on sixteen rows per step, the offsets of the rows that
  // pass compressed into place: about 7% off radius counts and searches at
  // p = 32 and 3% at p = 128 (two OpenBLAS threads). Half the instructions
  // per row is what helps: the AVX2 filter with fewer arithmetic
  // operations per row gained nothing.
  template <bool Rare>
  __attribute__((target("avx512f"))) u64 filter_avx512(
      u64 r0, u64 r1, double limit, std::uint32_t* offsets) const {
    u64 n = 0;
    u64 r = r0;
    const __m512d q = _mm512_set1_pd(query_sq_norm_);
    const __m512d l = _mm512_set1_pd(limit);
    const __m512i lanes =
        _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    for (; r + 16 <= r1; r += 16) {
      const unsigned hits =
          at_most16(distances8z(r, q), distances8z(r + 8, q), l);
      if (Rare && hits == 0) continue;
      const __m512i rows =
          _mm512_add_epi32(lanes, _mm512_set1_epi32(static_cast<int>(r - r0)));
      _mm512_storeu_si512(
          static_cast<void*>(offsets + n),
          _mm512_maskz_compress_epi32(static_cast<__mmask16>(hits), rows));
      n += static_cast<u64>(__builtin_popcount(hits));
    }
    return filter_rest(r, r1, r0, limit, offsets, n);
  }

  // count_avx2's loop on sixteen rows per step, from r on; leaves r where
  // the steps end, for the caller to count the rest row by row (outside
  // this target, like count_near).
  __attribute__((target("avx512f"))) u64 count_avx512(u64& r, u64 to,
                                                      double bound) const {
    u64 n = 0;
    const __m512d q = _mm512_set1_pd(query_sq_norm_);
    const __m512d inside = _mm512_set1_pd(bound - slack_);
    const __m512d limit = _mm512_set1_pd(bound + slack_);
    for (; r + 16 <= to; r += 16) {
      const __m512d s0 = distances8z(r, q);
      const __m512d s1 = distances8z(r + 8, q);
      const unsigned hits = at_most16(s0, s1, limit);
      if (hits != 0) {
        const unsigned in = at_most16(s0, s1, inside);
        n += static_cast<u64>(__builtin_popcount(in));
        if ((hits & ~in) != 0) n += count_near(r, hits & ~in, bound);
      }
    }
    return n;
  }

  // The SSE2 scan's test on eight rows per step.
  template <bool Inclusive, class Visit>
  __attribute__((target("avx2"))) void scan_avx2(u64 from, u64 to, double bound,
                                                 Visit& visit) const {
    u64 r = from;
    const __m256d q = _mm256_set1_pd(query_sq_norm_);
    __m256d limit = _mm256_set1_pd(bound + slack_);
    for (; r + 8 <= to; r += 8) {
      __m256d s0;
      __m256d s1;
      distances8(r, q, s0, s1);
      unsigned hits = at_most8(s0, s1, limit);
      if (hits != 0) {
        // In ascending row order; each row is decided against the bound as
        // the rows before it left it.
        do {
          const u64 row = r + static_cast<u64>(__builtin_ctz(hits));
          bound = decide<Inclusive>(row, bound, visit);
          hits &= hits - 1;
        } while (hits != 0);
        limit = _mm256_set1_pd(bound + slack_);
      }
    }
    for (; r < to; ++r) bound = visit_if<Inclusive>(r, bound, visit);
  }
#endif

  // The filter for one row, then the decision.
  template <bool Inclusive, class Visit>
  double visit_if(u64 r, double bound, Visit& visit) const {
    const double s = unclamped(r);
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

  const Dot* dot_;
  double twice_scale_;  // 2 times the power of 2 that scales dot_
  double query_sq_norm_;
  const double* ref_sq_norms_;
  Direct direct_;
  double slack_;
  u64& misses_;
  bool avx2_;    // the AVX2 scan and direct distances
  bool avx512_;  // the AVX-512F filters and count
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
