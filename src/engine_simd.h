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

}  // namespace

#endif
