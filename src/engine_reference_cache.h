// The reference cache: one value per reference row (the squared norm for
// the Euclidean metrics, the norm for cosine), filled as the block walk
// first reads each block, and the checks that refuse rows the distance
// arithmetic cannot take.
#ifndef ORLIVO_ENGINE_REFERENCE_CACHE_H
#define ORLIVO_ENGINE_REFERENCE_CACHE_H

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "engine_error.h"
#include "engine_metric.h"
#include "source_reference_provider.h"

namespace orlivo {
struct SpatialIndexData;  // engine_spatial_index.h
}

namespace {

// Refuses a row whose squared norm is beyond what the distance arithmetic
// takes (kMaxSquaredNorm). Run on the reference's own norms before
// anything else looks at them: the values are finite, and calling the
// row non-finite or zero-norm would mislead.
inline void check_squared_norms(const std::vector<double>& squared,
                                const char* label) {
  for (double v : squared) {
    if (v > kMaxSquaredNorm) stop_norm_overflow(label);
  }
}

// The reference rows' kernel norms, computed: the squared norms of the
// shifted rows for the Euclidean metrics, the true norms for cosine (see
// ReferenceProvider::norms). When validating, stops on non-finite values,
// on a norm that overflows the distance arithmetic, and for cosine on a
// zero-norm row.
inline std::vector<double> computed_kernel_norms(ReferenceProvider& reference,
                                                 int metric, bool validate) {
  if (metric != kCosine) {
    std::vector<double> squared = reference.squared_norms(validate);
    if (validate) check_squared_norms(squared, "Reference matrix");
    return squared;
  }
  std::vector<double> norms = reference.norms(validate);
  if (validate) {
    for (double v : norms) {
      if (v > std::sqrt(kMaxSquaredNorm))
        stop_norm_overflow("Reference matrix");
    }
    for (double v : norms) {
      if (!(v > 0.0)) {
        fail(
            "Reference matrix contains zero-norm or non-finite rows, which "
            "are not supported for cosine distance");
      }
    }
  }
  return norms;
}

inline void check_reference_cache(const std::vector<double>& cache, int metric,
                                  const char* label) {
  // Cosine caches hold norms, the others squared norms.
  const double limit =
      metric == kCosine ? std::sqrt(kMaxSquaredNorm) : kMaxSquaredNorm;
  for (double v : cache) {
    if (!std::isfinite(v))
      fail(std::string(label) + " contains non-finite values");
    if (v > limit) stop_norm_overflow(label);
    if (metric == kCosine) {
      if (v <= 0.0) {
        fail(std::string(label) +
             " contains zero-norm rows, which are not supported for cosine "
             "distance");
      }
    } else if (v < 0.0) {
      fail(std::string(label) + " contains negative values");
    }
  }
}

// The reference cache of a search: a prepared cache, or the reference's
// kernel norms computed a block at a time as the search first reads each
// block of rows rather than in a pass of their own, so that a search with one
// query block reads the reference once. A prepared cache is complete from
// the start. Blocks are filled in row order, each with the arithmetic of
// the whole pass (computed_kernel_norms), so the values are the same bit
// for bit; at the first block whose rows the checks would refuse, the
// whole pass runs after all, and stops with its own message.
class ReferenceCache {
 public:
  ReferenceCache() = default;
  // The reference's kernel norms, computed as the search reads it (with
  // the shift the reference has now, for the Euclidean metrics). Their
  // memory is taken by the first block filled: a search through a spatial
  // index never needs them.
  ReferenceCache(ReferenceProvider& reference, int metric)
      : reference_(&reference), metric_(metric), size_(reference.nrow()) {}
  // A prepared cache, one checked value per reference row: complete.
  ReferenceCache(ReferenceProvider& reference, int metric,
                 std::vector<double> prepared)
      : reference_(&reference),
        metric_(metric),
        values_(std::move(prepared)),
        size_(values_.size()),
        ready_(values_.size()) {}

  u64 size() const { return size_; }
  const double* data() const { return values_.data(); }
  // The spatial index prepared with the cache over the same rows, or null:
  // owned by the caller's prepared object, which outlives the search.
  const orlivo::SpatialIndexData* spatial_index() const {
    return spatial_index_;
  }
  void set_spatial_index(const orlivo::SpatialIndexData* index) {
    spatial_index_ = index;
  }
  // The rows whose values are known: [0, ready()).
  u64 ready() const { return ready_; }
  bool complete() const { return ready_ == size_; }

  // Fills rows [ready(), start + count) from `rows`, the rows [start,
  // start + count) as the search multiplies them (shifted for the
  // Euclidean metrics; column-major with leading dimension ld), where
  // start <= ready(). Rows already known are left as they are.
  void fill(u64 start, u64 count, const double* rows, u64 ld) {
    if (start + count <= ready_) return;
    if (start > ready_) {
      complete_now();  // rows before `start` were skipped: not by the walk
      return;
    }
    if (values_.empty()) values_.resize(size_);
    const u64 skip = ready_ - start;
    const u64 n = count - skip;
    const bool ok =
        metric_ == kCosine
            ? block_norms(rows + skip, ld, n, values_.data() + ready_)
            : block_squared_norms(rows + skip, ld, n, values_.data() + ready_);
    if (!ok) validate_all();
    ready_ += n;
  }

  // Every value now, by the whole pass: for callers that need them all
  // before their first block.
  void complete_now() {
    if (complete()) return;
    values_ = computed_kernel_norms(*reference_, metric_, true);
    check_reference_cache(values_, metric_, "Reference matrix");
    ready_ = values_.size();
  }

  // After an error that stopped the search before every row was checked:
  // checks the rest by the whole pass, which stops on a bad row. Once.
  void check_rest() {
    if (complete() || checked_) return;
    checked_ = true;
    complete_now();
  }

  // The values of `count` rows that are not known yet, from `rows` as in
  // fill(), without storing them (the sampling pass's rows, read before
  // the walk reaches them). Rows the checks would refuse stop the search
  // as the whole pass does.
  void compute(const double* rows, u64 ld, u64 count, double* out) {
    const bool ok = metric_ == kCosine
                        ? block_norms(rows, ld, count, out)
                        : block_squared_norms(rows, ld, count, out);
    if (!ok) validate_all();
  }

 private:
  // Squared norms as BigMatrixReferenceProvider::squared_norms sums them:
  // over the columns in ascending order in one long double per row,
  // rounded to double once. False where a value is not finite or a norm
  // is beyond what the distance arithmetic takes.
  bool block_squared_norms(const double* rows, u64 ld, u64 count, double* out) {
    const u64 p = reference_->ncol();
    sums_.assign(count, 0.0L);
    bool finite = true;
    for (u64 c = 0; c < p; ++c) {
      const double* column = rows + c * ld;
      for (u64 i = 0; i < count; ++i) {
        finite = finite && std::isfinite(column[i]);
        const long double v = static_cast<long double>(column[i]);
        sums_[i] += v * v;
      }
    }
    bool ok = finite;
    for (u64 i = 0; i < count; ++i) {
      out[i] = static_cast<double>(sums_[i]);
      ok = ok && out[i] <= kMaxSquaredNorm;
    }
    return ok;
  }

  // Norms as BigMatrixReferenceProvider::norms computes them: each row
  // scaled by the power of 2 that brings its largest magnitude into
  // [1/2, 1), its scaled squares summed in long double. False where a
  // value is not finite, or a norm is 0 or beyond the arithmetic.
  bool block_norms(const double* rows, u64 ld, u64 count, double* out) {
    const u64 p = reference_->ncol();
    largest_.assign(count, 0.0);
    sums_.assign(count, 0.0L);
    bool finite = true;
    for (u64 c = 0; c < p; ++c) {
      const double* column = rows + c * ld;
      for (u64 i = 0; i < count; ++i) {
        const double a = std::fabs(column[i]);
        finite = finite && std::isfinite(a);
        if (a > largest_[i]) largest_[i] = a;
      }
    }
    if (!finite) return false;
    exponents_.resize(count);
    for (u64 i = 0; i < count; ++i) {
      exponents_[i] = largest_[i] > 0.0 ? row_exponent(largest_[i]) : 0;
    }
    for (u64 c = 0; c < p; ++c) {
      const double* column = rows + c * ld;
      for (u64 i = 0; i < count; ++i) {
        const long double v =
            std::ldexp(static_cast<long double>(column[i]), -exponents_[i]);
        sums_[i] += v * v;
      }
    }
    bool ok = true;
    for (u64 i = 0; i < count; ++i) {
      out[i] = largest_[i] == 0.0
                   ? 0.0
                   : std::ldexp(static_cast<double>(std::sqrt(sums_[i])),
                                exponents_[i]);
      ok = ok && out[i] > 0.0 && out[i] <= std::sqrt(kMaxSquaredNorm);
    }
    return ok;
  }

  // The whole pass with its checks, which stop on the rows that a block
  // refused, with the message a search that computes its cache first
  // gives; where it accepts them all after all, the values stop here.
  [[noreturn]] void validate_all() {
    checked_ = true;
    complete_now();
    fail("Reference matrix contains non-finite values");
  }

  ReferenceProvider* reference_ = nullptr;
  int metric_ = kEuclidean;
  std::vector<double> values_;  // size_ once the first block is filled
  u64 size_ = 0;
  u64 ready_ = 0;
  bool checked_ = false;  // the whole pass ran after an error
  const orlivo::SpatialIndexData* spatial_index_ = nullptr;
  // Per-row scratch, reused between blocks.
  std::vector<long double> sums_;
  std::vector<double> largest_;
  std::vector<int> exponents_;
};

}  // namespace

#endif
