// The inner-product filter's loops with SSE2 (or one row at a time where a
// build has no SSE2): two rows per step.
#ifndef ORLIVO_ENGINE_FILTER_SSE2_H
#define ORLIVO_ENGINE_FILTER_SSE2_H

#include <cstdint>
#include <type_traits>

#include "engine_products.h"
#include "engine_simd.h"

namespace {

// Distances: an EuclideanDistances, whose column(), slack() and decision
// steps (decide, visit_if, count_near, count_one) the loops call.
template <>
struct FilterLoops<Simd::kSse2> {
  // EuclideanDistances::scan with a slack that is finite.
  template <bool Inclusive, class Distances, class Visit>
  static void scan(const Distances& dist, u64 from, u64 to, double bound,
                   Visit& visit) {
    u64 r = from;
#if defined(__SSE2__)
    const double slack = dist.slack();
    const __m128d q = _mm_set1_pd(dist.column().query_sq_norm);
    __m128d limit = _mm_set1_pd(bound + slack);
    for (; r + 2 <= to; r += 2) {
      // Unclamped: clamping only raises a negative value to 0, which
      // passes any limit that the clamped value passes.
      const __m128d s = distances2(dist.column(), r, q);
      const int hits = _mm_movemask_pd(_mm_cmple_pd(s, limit));
      if (hits != 0) {
        if (hits & 1) bound = dist.template decide<Inclusive>(r, bound, visit);
        if (hits & 2) {
          bound = dist.template decide<Inclusive>(r + 1, bound, visit);
        }
        limit = _mm_set1_pd(bound + slack);
      }
    }
#endif
    for (; r < to; ++r)
      bound = dist.template visit_if<Inclusive>(r, bound, visit);
  }

  // The rows of [r0, r1) whose (unclamped) inner-product distance is at
  // most `limit`, as offsets from r0 in ascending order; returns how many.
  template <bool Rare, class Dot>
  static u64 filter(const ProductColumn<Dot>& col, u64 r0, u64 r1, double limit,
                    std::uint32_t* offsets) {
    u64 n = 0;
    u64 r = r0;
#if defined(__SSE2__)
    const __m128d q = _mm_set1_pd(col.query_sq_norm);
    const __m128d l = _mm_set1_pd(limit);
    for (; r + 2 <= r1; r += 2) {
      const int hits = _mm_movemask_pd(_mm_cmple_pd(distances2(col, r, q), l));
      offsets[n] = static_cast<std::uint32_t>(r - r0);
      n += static_cast<u64>(hits & 1);
      offsets[n] = static_cast<std::uint32_t>(r + 1 - r0);
      n += static_cast<u64>(hits >> 1);
    }
#endif
    return col.filter_rest(r, r1, r0, limit, offsets, n);
  }

  // EuclideanDistances::count_within with a slack that is finite.
  template <class Distances>
  static u64 count(const Distances& dist, u64 from, u64 to, double bound) {
    u64 n = 0;
    u64 r = from;
#if defined(__SSE2__)
    const double slack = dist.slack();
    const __m128d q = _mm_set1_pd(dist.column().query_sq_norm);
    const __m128d inside = _mm_set1_pd(bound - slack);
    const __m128d limit = _mm_set1_pd(bound + slack);
    for (; r + 2 <= to; r += 2) {
      const __m128d s = distances2(dist.column(), r, q);
      const int hits = _mm_movemask_pd(_mm_cmple_pd(s, limit));
      if (hits != 0) {
        const int in = _mm_movemask_pd(_mm_cmple_pd(s, inside));
        n += static_cast<u64>((in & 1) + (in >> 1));
        if ((hits & ~in) != 0) {
          n += dist.count_near(r, static_cast<unsigned>(hits & ~in), bound);
        }
      }
    }
#endif
    for (; r < to; ++r) n += dist.count_one(r, bound);
    return n;
  }

#if defined(__SSE2__)
  // Rows r and r + 1's unclamped inner-product distances, q holding the
  // query's squared norm in both lanes.
  template <class Dot>
  ORLIVO_ALWAYS_INLINE static __m128d distances2(const ProductColumn<Dot>& col,
                                                 u64 r, __m128d q) {
    __m128d d;
    if constexpr (std::is_same_v<Dot, float>) {
      d = _mm_cvtps_pd(_mm_castsi128_ps(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(col.dot + r))));
    } else {
      d = _mm_loadu_pd(col.dot + r);
    }
    return _mm_sub_pd(_mm_add_pd(q, _mm_loadu_pd(col.ref_sq_norms + r)),
                      _mm_mul_pd(d, _mm_set1_pd(col.twice_scale)));
  }
#endif
};

}  // namespace

#endif
