// The inner-product filter's loops with AVX2, eight rows per step, compiled
// for that target alone (without FMA, so no operation is fused) and chosen
// at run time. They make the SSE2 loops' IEEE operations lane by lane.
#ifndef ORLIVO_ENGINE_FILTER_AVX2_H
#define ORLIVO_ENGINE_FILTER_AVX2_H

#include <cstdint>
#include <type_traits>

#include "engine_products.h"
#include "engine_simd.h"

#if defined(ORLIVO_AVX2_SCAN)

namespace {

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

// The loops of FilterLoops<Simd::kSse2>, on eight rows per step.
template <>
struct FilterLoops<Simd::kAvx2> {
  template <bool Inclusive, class Distances, class Visit>
  __attribute__((target("avx2"))) static void scan(const Distances& dist,
                                                   u64 from, u64 to,
                                                   double bound, Visit& visit) {
    u64 r = from;
    const double slack = dist.slack();
    const __m256d q = _mm256_set1_pd(dist.column().query_sq_norm);
    __m256d limit = _mm256_set1_pd(bound + slack);
    for (; r + 8 <= to; r += 8) {
      __m256d s0;
      __m256d s1;
      distances8(dist.column(), r, q, s0, s1);
      unsigned hits = at_most8(s0, s1, limit);
      if (hits != 0) {
        // In ascending row order; each row is decided against the bound as
        // the rows before it left it.
        do {
          const u64 row = r + static_cast<u64>(__builtin_ctz(hits));
          bound = dist.template decide<Inclusive>(row, bound, visit);
          hits &= hits - 1;
        } while (hits != 0);
        limit = _mm256_set1_pd(bound + slack);
      }
    }
    for (; r < to; ++r)
      bound = dist.template visit_if<Inclusive>(r, bound, visit);
  }

  template <bool Rare, class Dot>
  __attribute__((target("avx2"))) static u64 filter(
      const ProductColumn<Dot>& col, u64 r0, u64 r1, double limit,
      std::uint32_t* offsets) {
    u64 n = 0;
    u64 r = r0;
    const __m256d q = _mm256_set1_pd(col.query_sq_norm);
    const __m256d l = _mm256_set1_pd(limit);
    for (; r + 8 <= r1; r += 8) {
      __m256d s0;
      __m256d s1;
      distances8(col, r, q, s0, s1);
      // The offsets of the set bits, from a table, stored as eight values
      // of which the first popcount count: no branch per row that passes.
      // When rows rarely pass, a group of eight with none skips that: a
      // branch that is then nearly always right. With a large k, where
      // groups with a row that passes are common, the branch would
      // mispredict.
      const unsigned hits = at_most8(s0, s1, l);
      if (Rare && hits == 0) continue;
      const __m256i lanes = _mm256_cvtepu8_epi32(
          _mm_cvtsi64_si128(static_cast<long long>(kSetBitLanes.lanes[hits])));
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(offsets + n),
          _mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<int>(r - r0))));
      n += static_cast<u64>(__builtin_popcount(hits));
    }
    return col.filter_rest(r, r1, r0, limit, offsets, n);
  }

  template <class Distances>
  __attribute__((target("avx2"))) static u64 count(const Distances& dist,
                                                   u64 from, u64 to,
                                                   double bound) {
    u64 n = 0;
    u64 r = from;
    const double slack = dist.slack();
    const __m256d q = _mm256_set1_pd(dist.column().query_sq_norm);
    const __m256d inside = _mm256_set1_pd(bound - slack);
    const __m256d limit = _mm256_set1_pd(bound + slack);
    for (; r + 8 <= to; r += 8) {
      __m256d s0;
      __m256d s1;
      distances8(dist.column(), r, q, s0, s1);
      // Most rows are beyond the limit: one test, as in the scan.
      const unsigned hits = at_most8(s0, s1, limit);
      if (hits != 0) {
        const unsigned in = at_most8(s0, s1, inside);
        n += static_cast<u64>(__builtin_popcount(in));
        if ((hits & ~in) != 0) n += dist.count_near(r, hits & ~in, bound);
      }
    }
    for (; r < to; ++r) n += dist.count_one(r, bound);
    return n;
  }

  // Rows r to r + 7's unclamped inner-product distances, q holding the
  // query's squared norm in every lane, in two 4-lane halves.
  template <class Dot>
  __attribute__((target("avx2"), always_inline)) static void distances8(
      const ProductColumn<Dot>& col, u64 r, __m256d q, __m256d& s0,
      __m256d& s1) {
    __m256d d0;
    __m256d d1;
    if constexpr (std::is_same_v<Dot, float>) {
      const __m256 d = _mm256_loadu_ps(col.dot + r);
      d0 = _mm256_cvtps_pd(_mm256_castps256_ps128(d));
      d1 = _mm256_cvtps_pd(_mm256_extractf128_ps(d, 1));
    } else {
      d0 = _mm256_loadu_pd(col.dot + r);
      d1 = _mm256_loadu_pd(col.dot + r + 4);
    }
    const __m256d twice = _mm256_set1_pd(col.twice_scale);
    s0 = _mm256_sub_pd(_mm256_add_pd(q, _mm256_loadu_pd(col.ref_sq_norms + r)),
                       _mm256_mul_pd(d0, twice));
    s1 = _mm256_sub_pd(
        _mm256_add_pd(q, _mm256_loadu_pd(col.ref_sq_norms + r + 4)),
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
};

}  // namespace

#endif

#endif
