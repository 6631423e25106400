// Radius counting: the pairs within the radius per query row, and the
// checks every radius search shares.
#ifndef ORLIVO_ENGINE_RADIUS_COUNT_H
#define ORLIVO_ENGINE_RADIUS_COUNT_H

#include <cmath>
#include <vector>

#include "engine_block_walk.h"
#include "engine_error.h"

namespace {

inline void check_radius(double radius) {
  if (!std::isfinite(radius) || radius < 0.0) {
    fail("`radius` must be a single non-negative finite number");
  }
}

// The checks every radius pass shares, in order; returns the search's plan.
inline SearchPlan check_radius_arguments(ReferenceProvider& reference,
                                         QueryProvider& query, u64 cache_length,
                                         int metric, double radius,
                                         const BlockSizes& blocks,
                                         bool exclude_self) {
  const u64 n_ref = reference.nrow();
  if (n_ref == 0 || reference.ncol() == 0) {
    fail("Reference big.matrix must have at least one row and one column");
  }
  if (query.nrow() == 0) fail("Query input must have at least one row");
  if (query.ncol() != reference.ncol()) {
    fail("Reference and query inputs must have the same number of columns");
  }
  if (cache_length != n_ref) fail("Reference cache has incompatible length");
  check_radius(radius);
  return make_search_plan(reference, query, metric, blocks, exclude_self);
}

// Counts, per query row of the block, the pairs within the threshold.
class CountFold {
 public:
  CountFold(double threshold, std::vector<int>& counts)
      : threshold_(threshold), counts_(counts) {}

  void begin_block(u64, u64 qc) { block_counts_.assign(qc, 0); }

  static constexpr bool wants(u64, u64) { return true; }

  template <class Distances>
  void fold(u64 qi, u64, const Distances& dist, u64 from, u64 to) {
    block_counts_[qi] += dist.count_within(from, to, threshold_);
  }

  void end_block(u64 qs, u64 qc) {
    for (u64 qi = 0; qi < qc; ++qi) {
      if (block_counts_[qi] > kIntMax) {
        fail(
            "A query row has more than 2147483647 matches within `radius`, "
            "more than the radius routines can count");
      }
      counts_[qs + qi] = static_cast<int>(block_counts_[qi]);
    }
  }

 private:
  double threshold_;
  std::vector<int>& counts_;
  std::vector<u64> block_counts_;  // 64-bit, so an overflow is seen
};

// The counting pass: each query row's matches counted, none kept.
inline std::vector<int> count_radius_blocks(
    ReferenceProvider& reference, QueryProvider& query, ReferenceCache& cache,
    int metric, double radius, const BlockSizes& blocks, bool exclude_self,
    RunControl& control) {
  BlockWalk walk(reference, query, cache,
                 check_radius_arguments(reference, query, cache.size(), metric,
                                        radius, blocks, exclude_self),
                 control);
  std::vector<int> counts(query.nrow(), 0);
  CountFold fold(radius_threshold(radius, metric), counts);
  walk.run(fold);
  return counts;
}

}  // namespace

#endif
