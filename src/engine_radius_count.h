// Radius counting: the pairs within the radius per query row. Counting is
// also the first pass of the streamed radius search: it validates the
// shared inputs, gives every query row's slice of the output before
// anything is written, and maps where the matches are (MatchMap).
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

// Which reference blocks held matches of which query rows in the counting
// pass, so that the collecting pass multiplies and scans only those: it
// walks the same blocks with the same arithmetic, so a block in which a row
// had no match in the first pass has none in the second. One bit per query
// row and group of consecutive reference blocks; the groups widen so that
// the map takes at most the memory of one product block (or one bit per
// query row, when that is more).
//
// The counting pass lays the map out for its plan (it starts empty); the
// collecting pass checks that it walks with the same plan.
class MatchMap {
 public:
  void lay_out(const SearchPlan& plan, u64 n_query, u64 n_ref) {
    plan_ = plan;
    rb_ = plan.reference_block_rows;
    const u64 blocks = (n_ref + rb_ - 1) / rb_;
    // Bits in one product block of rb x qb doubles (capped, so that the
    // product cannot overflow).
    const u64 budget =
        64 * std::min<u64>(rb_ * plan.query_block_rows, u64{1} << 50);
    groups_ =
        std::max<u64>(1, std::min(blocks, budget / std::max<u64>(1, n_query)));
    per_group_ = (blocks + groups_ - 1) / groups_;
    bits_.assign((n_query * groups_ + 63) / 64, 0);
  }

  void mark(u64 q, u64 rs) {
    const u64 bit = at(q, rs);
    bits_[bit / 64] |= u64{1} << (bit % 64);
  }
  bool any(u64 q, u64 rs) const {
    const u64 bit = at(q, rs);
    return (bits_[bit / 64] >> (bit % 64)) & 1;
  }

  // Whether the map was laid out for `plan`: the same blocks and the same
  // pairs (reference_read_rows, how rows are read, changes neither).
  bool laid_out_for(const SearchPlan& plan) const {
    return !bits_.empty() && plan.query_block_rows == plan_.query_block_rows &&
           plan.reference_block_rows == plan_.reference_block_rows &&
           plan.skip_self_pairs == plan_.skip_self_pairs &&
           plan.kernel == plan_.kernel;
  }

 private:
  u64 at(u64 q, u64 rs) const { return q * groups_ + rs / rb_ / per_group_; }

  SearchPlan plan_{};
  u64 rb_ = 1;         // reference rows per block
  u64 groups_ = 1;     // groups per query row
  u64 per_group_ = 1;  // reference blocks per group
  std::vector<u64> bits_;
};

// Counts, per query row of the block, the pairs within the threshold, and
// marks the blocks that held any in `map` when given.
class CountFold {
 public:
  CountFold(double threshold, std::vector<int>& counts, MatchMap* map)
      : threshold_(threshold), counts_(counts), map_(map) {}

  void begin_block(u64 qs, u64 qc) {
    qs_ = qs;
    block_counts_.assign(qc, 0);
  }

  static constexpr bool wants(u64, u64) { return true; }

  template <class Distances>
  void fold(u64 qi, u64 rs, const Distances& dist, u64 from, u64 to) {
    const u64 n = dist.count_within(from, to, threshold_);
    block_counts_[qi] += n;
    if (n > 0 && map_ != nullptr) map_->mark(qs_ + qi, rs);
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
  MatchMap* map_;
  u64 qs_ = 0;
  std::vector<u64> block_counts_;  // 64-bit, so an overflow is seen
};

// The counting pass. With `map` it also lays the map out and records
// where the matches are, for the collecting pass.
inline std::vector<int> count_radius_blocks(
    ReferenceProvider& reference, QueryProvider& query, ReferenceCache& cache,
    int metric, double radius, const BlockSizes& blocks, bool exclude_self,
    RunControl& control, MatchMap* map = nullptr) {
  BlockWalk walk(reference, query, cache,
                 check_radius_arguments(reference, query, cache.size(), metric,
                                        radius, blocks, exclude_self),
                 control);
  if (map != nullptr) map->lay_out(walk.plan(), query.nrow(), reference.nrow());
  std::vector<int> counts(query.nrow(), 0);
  CountFold fold(radius_threshold(radius, metric), counts, map);
  walk.run(fold);
  return counts;
}

}  // namespace

#endif
