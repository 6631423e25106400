// Metric codes and the arithmetic that turns inner products and norms into
// working distances, and working distances into reported ones. Sources and
// result sinks need these alone, so they live apart from the scans and the
// block walk.
#ifndef ORLIVO_ENGINE_METRIC_H
#define ORLIVO_ENGINE_METRIC_H

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common.h"
#include "engine_error.h"

namespace {

// Metric codes, as the routines receive them.
constexpr int kEuclidean = 1;
constexpr int kSquaredEuclidean = 2;
constexpr int kCosine = 3;

// What the block walk computes for each pair. The Euclidean and squared
// Euclidean metrics share the squared-L2 kernel: both rank pairs by the
// squared distance, so the search is the same and only the reported value
// (radius_threshold, reported_distance) tells them apart; the root is taken
// once, on the values handed out.
//
// Each kernel has its "kernel norms", one per row, that its distances are
// computed from: squared norms for kSquaredL2, plain norms for kCosine.
// The reference cache holds the reference rows' kernel norms.
enum class Kernel { kSquaredL2, kCosine };

// The one mapping of metric codes onto kernels (codes are checked first).
inline Kernel kernel_for_metric(int metric) {
  return metric == kCosine ? Kernel::kCosine : Kernel::kSquaredL2;
}

inline void check_metric_code(int metric) {
  if (metric < kEuclidean || metric > kCosine) {
    fail("Unsupported metric code");
  }
}

// The largest squared row norm that a search accepts. With both norms at
// most this, q + r, the doubled inner product and every working distance
// stay finite (at most 4 times the bound). Beyond it (finite rows of
// magnitude above about 6.7e153) they would overflow to +Inf and every
// pair would tie, so the nearest rows would come back in row order.
constexpr double kMaxSquaredNorm = std::numeric_limits<double>::max() / 4;

[[noreturn]] inline void stop_norm_overflow(const char* label) {
  fail(std::string(label) +
       " contains a row whose squared norm overflows (its values are "
       "finite but too large in magnitude)");
}

// Checks a query block's squared norms, in place: their squares may
// overflow (the values are finite, checked as the block was read), an
// error; squared norms are clamped at 0. Cosine's norms are taken from
// the scaled rows later (a zero-norm row is refused there).
inline void check_query_squared_norms(std::vector<double>& norms) {
  for (double& v : norms) {
    if (v > kMaxSquaredNorm) stop_norm_overflow("Query matrix");
    if (v < 0.0) v = 0.0;
  }
}

// The squared Euclidean distance from an inner product d and the squared
// norms q (query row) and r (reference row), clamped at 0.
inline double inner_product_distance(double d, double q, double r) {
  const double s = (q + r) - (d + d);
  return s < 0.0 ? 0.0 : s;  // NaN stays NaN
}

// The value working distances are compared with, inclusively.
inline double radius_threshold(double radius, int metric) {
  return metric == kEuclidean ? radius * radius : radius;
}

// The distance handed to R or written to an output: the Euclidean distance
// is searched on squares and the root taken only here.
inline double reported_distance(double working, int metric) {
  if (metric != kEuclidean) return working;
  return std::sqrt(working < 0.0 ? 0.0 : working);
}

}  // namespace

#endif
