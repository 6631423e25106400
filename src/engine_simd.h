// The vector instruction sets of the distance scans: which of them this
// build has, and which of them the CPU and the OS support.
#ifndef ORLIVO_ENGINE_SIMD_H
#define ORLIVO_ENGINE_SIMD_H

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// On x86-64 the scans also have AVX2 and AVX-512F versions, each compiled
// for its target alone and chosen at run time, so the package still runs on
// CPUs without them.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORLIVO_AVX2_SCAN 1
#endif

#include <type_traits>

#include "common.h"

namespace {

// Whether the distance scan may use AVX2: this build has the AVX2 scan and
// the CPU and the OS support it. All the scans give identical results.
inline bool use_avx2_scan() {
#if defined(ORLIVO_AVX2_SCAN)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// The vector instructions of the Euclidean scan: SSE2, AVX2, or AVX-512F
// for the filters of radius counts, radius searches and large-k searches
// (with AVX2 for the rest). All make the same IEEE operations lane by
// lane, so they give identical results.
enum class Simd { kSse2 = 0, kAvx2 = 1, kAvx512 = 2 };

// The widest of them that this build has and the CPU and the OS support.
inline Simd best_scan_simd() {
  if (!use_avx2_scan()) return Simd::kSse2;
#if defined(ORLIVO_AVX2_SCAN)
  if (__builtin_cpu_supports("avx512f")) return Simd::kAvx512;
#endif
  return Simd::kAvx2;
}

// The one dispatch from the instruction set chosen at run time to the
// loops compiled for it: f(std::integral_constant<Simd, S>{}), S the
// constant for `simd` (SSE2 alone where this build has no other).
template <class F>
decltype(auto) with_simd(Simd simd, F&& f) {
#if defined(ORLIVO_AVX2_SCAN)
  if (simd == Simd::kAvx512) {
    return f(std::integral_constant<Simd, Simd::kAvx512>{});
  }
  if (simd == Simd::kAvx2)
    return f(std::integral_constant<Simd, Simd::kAvx2>{});
#else
  (void)simd;
#endif
  return f(std::integral_constant<Simd, Simd::kSse2>{});
}

// The filter, count and scan loops of one instruction set, one header each
// (engine_filter_<isa>.h).
template <Simd S>
struct FilterLoops;

}  // namespace

#endif
