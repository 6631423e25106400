// The inner-product filter's filter and count loops with AVX-512F, sixteen
// rows per step, compiled for that target alone and chosen at run time; the
// scan and the direct distances stay with AVX2. Half the instructions per
// row of the AVX2 loops, with the same IEEE operations lane by lane.
#ifndef ORLIVO_ENGINE_FILTER_AVX512_H
#define ORLIVO_ENGINE_FILTER_AVX512_H

#include <cstdint>
#include <type_traits>

#include "engine_filter_avx2.h"
#include "engine_products.h"
#include "engine_simd.h"

#if defined(ORLIVO_AVX2_SCAN)

namespace {

template <>
struct FilterLoops<Simd::kAvx512> {
  template <bool Inclusive, class Distances, class Visit>
  static void scan(const Distances& dist, u64 from, u64 to, double bound,
                   Visit& visit) {
    FilterLoops<Simd::kAvx2>::template scan<Inclusive>(dist, from, to, bound,
                                                       visit);
  }

  // The offsets of the rows that pass compressed into place.
  template <bool Rare, class Dot>
  __attribute__((target("avx512f"))) static u64 filter(
      const ProductColumn<Dot>& col, u64 r0, u64 r1, double limit,
      std::uint32_t* offsets) {
    u64 n = 0;
    u64 r = r0;
    const __m512d q = _mm512_set1_pd(col.query_sq_norm);
    const __m512d l = _mm512_set1_pd(limit);
    const __m512i lanes =
        _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    for (; r + 16 <= r1; r += 16) {
      const unsigned hits =
          at_most16(distances8z(col, r, q), distances8z(col, r + 8, q), l);
      if (Rare && hits == 0) continue;
      const __m512i rows =
          _mm512_add_epi32(lanes, _mm512_set1_epi32(static_cast<int>(r - r0)));
      _mm512_storeu_si512(
          static_cast<void*>(offsets + n),
          _mm512_maskz_compress_epi32(static_cast<__mmask16>(hits), rows));
      n += static_cast<u64>(__builtin_popcount(hits));
    }
    return col.filter_rest(r, r1, r0, limit, offsets, n);
  }

  // The count's steps from r on; leaves r where the steps end, for the
  // caller to count the rest row by row (outside this target, like
  // count_near: AVX-512F has fused operations, which must never reach the
  // direct distances).
  template <class Distances>
  __attribute__((target("avx512f"))) static u64 count(const Distances& dist,
                                                      u64& r, u64 to,
                                                      double bound) {
    u64 n = 0;
    const double slack = dist.slack();
    const __m512d q = _mm512_set1_pd(dist.column().query_sq_norm);
    const __m512d inside = _mm512_set1_pd(bound - slack);
    const __m512d limit = _mm512_set1_pd(bound + slack);
    for (; r + 16 <= to; r += 16) {
      const __m512d s0 = distances8z(dist.column(), r, q);
      const __m512d s1 = distances8z(dist.column(), r + 8, q);
      const unsigned hits = at_most16(s0, s1, limit);
      if (hits != 0) {
        const unsigned in = at_most16(s0, s1, inside);
        n += static_cast<u64>(__builtin_popcount(in));
        if ((hits & ~in) != 0) n += dist.count_near(r, hits & ~in, bound);
      }
    }
    return n;
  }

  // Rows r to r + 7's unclamped inner-product distances, as the AVX2
  // loops compute them. The one product, by a power of 2, is exact, so
  // AVX-512F's fused operations cannot change them.
  template <class Dot>
  __attribute__((target("avx512f"), always_inline)) static __m512d distances8z(
      const ProductColumn<Dot>& col, u64 r, __m512d q) {
    __m512d d;
    if constexpr (std::is_same_v<Dot, float>) {
      d = _mm512_cvtps_pd(_mm256_loadu_ps(col.dot + r));
    } else {
      d = _mm512_loadu_pd(col.dot + r);
    }
    return _mm512_sub_pd(
        _mm512_add_pd(q, _mm512_loadu_pd(col.ref_sq_norms + r)),
        _mm512_mul_pd(d, _mm512_set1_pd(col.twice_scale)));
  }

  // Bit i set when row r + i's unclamped distance is at most `limit`, for
  // i < 16 (never for NaN).
  __attribute__((target("avx512f"), always_inline)) static unsigned at_most16(
      __m512d s0, __m512d s1, __m512d limit) {
    return static_cast<unsigned>(_mm512_cmp_pd_mask(s0, limit, _CMP_LE_OQ)) |
           static_cast<unsigned>(_mm512_cmp_pd_mask(s1, limit, _CMP_LE_OQ))
               << 8;
  }
};

}  // namespace

#endif

#endif
