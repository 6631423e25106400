// Metric codes and the arithmetic that turns inner products and norms into
// working distances, and working distances into reported ones. Sources and
// result sinks need these alone, so they live apart from the scans and the
// block walk.
#ifndef ORLIVO_ENGINE_METRIC_H
#define ORLIVO_ENGINE_METRIC_H

#include <cmath>
#include <limits>
#include <vector>

#include "common.h"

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
    Rcpp::stop("Unsupported metric code");
  }
}

// The largest squared row norm that a search accepts. With both norms at
// most this, q + r, the doubled inner product and every working distance
// stay finite (at most 4 times the bound). Beyond it (finite rows of
// magnitude above about 6.7e153) they would overflow to +Inf and every
// pair would tie, so the nearest rows would come back in row order.
constexpr double kMaxSquaredNorm = std::numeric_limits<double>::max() / 4;

[[noreturn]] inline void stop_norm_overflow(const char* label) {
  Rcpp::stop(
      "%s contains a row whose squared norm overflows (its values are "
      "finite but too large in magnitude)",
      label);
}

// Checks a query block's squared norms and turns them into the kernel's
// norms, in place: plain norms for cosine (a zero-norm row has no
// direction, an error), and squared norms clamped at 0 otherwise. The
// values are finite (checked as the block was read); their squares may
// still overflow, which is an error too.
inline void to_query_kernel_norms(std::vector<double>& norms, Kernel kernel) {
  for (double v : norms) {
    if (v > kMaxSquaredNorm) stop_norm_overflow("Query matrix");
  }
  if (kernel == Kernel::kCosine) {
    for (double& v : norms) {
      if (v <= 0.0) {
        Rcpp::stop("Cosine distance is undefined for zero-norm query rows");
      }
      v = std::sqrt(v);
    }
  } else {
    for (double& v : norms) {
      if (v < 0.0) v = 0.0;
    }
  }
}

// Working distance from an inner product d and the kernel norms q (query
// row) and r (reference row): the squared Euclidean distance clamped at 0
// (kSquaredL2) or 1 - cosine similarity with the similarity clamped to
// [-1, 1] (kCosine).
template <Kernel K>
inline double pair_distance(double d, double q, double r) {
  if constexpr (K == Kernel::kCosine) {
    const double den = r * q;
    if (den <= 0.0)
      Rcpp::stop("Cosine distance is undefined for zero-norm rows");
    const double c = d / den;
    if (c > 1.0) return 0.0;
    return c < -1.0 ? 2.0 : 1.0 - c;  // NaN stays NaN
  } else {
    const double s = (q + r) - (d + d);
    return s < 0.0 ? 0.0 : s;  // NaN stays NaN
  }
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
