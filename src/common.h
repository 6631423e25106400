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

namespace {

using u64 = std::uint64_t;

// Largest value that an R integer, and a BLAS int argument, can hold.
constexpr u64 kIntMax = 2147483647u;

// bigmemory's storage type codes.
constexpr int kTypeInt = 4;
constexpr int kTypeFloat = 6;
constexpr int kTypeDouble = 8;

}  // namespace

#endif
