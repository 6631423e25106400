// Includes and small definitions shared by every translation unit of the
// library. Everything declared here is internal (unnamed namespace or
// inline), except the six operations declared in operations.h.
#ifndef ORLIVO_COMMON_H
#define ORLIVO_COMMON_H

#include <Rcpp.h>

// bigmemory's headers bring Boost.Interprocess, which is not warning-free
// under -Wextra; silence only what they bring in.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wdeprecated-copy"
#include <bigmemory/BigMatrix.h>

#include <bigmemory/MatrixAccessor.hpp>
#pragma GCC diagnostic pop

#include <cstdint>
#include <memory>
#include <vector>

// No fused multiply-add in the library's own code: norms, distances and tie
// orders must not depend on how the compiler schedules floating point (GCC
// contracts a * b + c by default wherever the target has FMA). Set here
// rather than as a compiler flag in Makevars, which R CMD check reports as
// non-portable.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// The pragma above marks every function defined after it, and GCC does not
// inline a function so marked into one that is not: a comparison object of
// ours called by std::sort or std::nth_element (defined before the pragma)
// would cost a call per comparison. Comparisons handed to the standard
// algorithms are therefore forced inline.
#if defined(__GNUC__) || defined(__clang__)
#define ORLIVO_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define ORLIVO_ALWAYS_INLINE inline
#endif

// For code run once per block that would otherwise be inlined into a hot
// loop and crowd it.
#if defined(__GNUC__) || defined(__clang__)
#define ORLIVO_NOINLINE __attribute__((noinline))
#else
#define ORLIVO_NOINLINE
#endif

namespace {

using u64 = std::uint64_t;

// Largest value that an R integer, and a BLAS int argument, can hold.
constexpr u64 kIntMax = 2147483647u;

// bigmemory's storage type codes.
constexpr int kTypeChar = 1;
constexpr int kTypeShort = 2;
constexpr int kTypeInt = 4;
constexpr int kTypeFloat = 6;
constexpr int kTypeDouble = 8;

}  // namespace

#endif
