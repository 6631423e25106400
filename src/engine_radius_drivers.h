// Radius counting and radius search. Counting is also the first pass of
// both radius searches: it validates the shared inputs and gives every
// query row's slice of the compressed-row result before anything is
// collected or written.
#ifndef ORLIVO_ENGINE_RADIUS_DRIVERS_H
#define ORLIVO_ENGINE_RADIUS_DRIVERS_H

#include "engine_kernel.h"

namespace {

// One radius match: 0-based reference row and working distance.
struct Match {
  u64 row;
  double distance;
};

// Ascending distance, ties by ascending row. Matches never hold NaN (a NaN
// distance is never within the radius) and rows are unique per query row,
// so this order is total.
inline bool match_less(const Match& a, const Match& b) {
  if (a.distance != b.distance) return a.distance < b.distance;
  return a.row < b.row;
}

inline void check_radius(double radius) {
  if (!std::isfinite(radius) || radius < 0.0) {
    Rcpp::stop("`radius` must be a single non-negative finite number");
  }
}

// The checks every radius pass shares, in order; returns whether self pairs
// are excluded.
inline bool check_radius_arguments(ReferenceProvider& reference,
                                   QueryProvider& query, u64 cache_length,
                                   double radius, bool exclude_self) {
  const u64 n_ref = reference.nrow();
  if (n_ref == 0 || reference.ncol() == 0) {
    Rcpp::stop(
        "Reference big.matrix must have at least one row and one column");
  }
  if (query.nrow() == 0) Rcpp::stop("Query input must have at least one row");
  if (query.ncol() != reference.ncol()) {
    Rcpp::stop(
        "Reference and query inputs must have the same number of columns");
  }
  if (cache_length != n_ref)
    Rcpp::stop("Reference cache has incompatible length");
  const bool excluded = exclude_self && query.same_as_reference();
  check_radius(radius);
  return excluded;
}

// Which reference blocks held matches of which query rows in the counting
// pass, so that the collecting pass multiplies and scans only those: it
// walks the same blocks with the same arithmetic, so a block in which a row
// had no match in the first pass has none in the second. One bit per query
// row and group of consecutive reference blocks; the groups widen so that
// the map takes at most the memory of one product block (or one bit per
// query row, when that is more).
class MatchMap {
 public:
  MatchMap(u64 n_query, u64 n_ref, u64 block_size)
      : rb_(block_rows(block_size, n_ref)) {
    const u64 blocks = (n_ref + rb_ - 1) / rb_;
    // Bits in one product block of rb x qb doubles (capped, so that the
    // product cannot overflow).
    const u64 budget =
        64 * std::min<u64>(rb_ * block_rows(block_size, n_query), u64{1} << 50);
    groups_ = std::max<u64>(
        1, std::min(blocks, budget / std::max<u64>(1, n_query)));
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

 private:
  u64 at(u64 q, u64 rs) const { return q * groups_ + rs / rb_ / per_group_; }

  u64 rb_;         // reference rows per block
  u64 groups_;     // groups per query row
  u64 per_group_;  // reference blocks per group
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
    u64 n = 0;
    dist.template scan<true>(from, to, threshold_, [&](u64, double) {
      ++n;
      return threshold_;
    });
    block_counts_[qi] += n;
    if (n > 0 && map_ != nullptr) map_->mark(qs_ + qi, rs);
  }

  void end_block(u64 qs, u64 qc) {
    for (u64 qi = 0; qi < qc; ++qi) {
      if (block_counts_[qi] > kIntMax) {
        Rcpp::stop(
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

// The counting pass. With `map`, which must be built for these inputs and
// block size, it also records where the matches are for the collecting
// pass.
inline std::vector<int> count_radius_blocks(ReferenceProvider& reference,
                                            QueryProvider& query,
                                            const std::vector<double>& cache,
                                            int metric, double radius,
                                            u64 block_size, bool exclude_self,
                                            bool progress,
                                            MatchMap* map = nullptr) {
  const bool excluded = check_radius_arguments(reference, query, cache.size(),
                                               radius, exclude_self);
  std::vector<int> counts(query.nrow(), 0);
  CountFold fold(radius_threshold(radius, metric), counts, map);
  BlockWalk walk(reference, query, cache, metric, block_size, excluded);
  walk.run(fold, progress);
  return counts;
}

// Start positions of every query row's matches: 1-based, n_query + 1
// doubles (exact up to 2^53 matches), the last one being total + 1.
inline Rcpp::NumericVector make_match_offsets(const std::vector<int>& counts) {
  Rcpp::NumericVector offsets(
      new_r_vector(REALSXP, static_cast<R_xlen_t>(counts.size() + 1)));
  double running = 1.0;
  for (std::size_t q = 0; q < counts.size(); ++q) {
    offsets[q] = running;
    running += static_cast<double>(counts[q]);
  }
  offsets[counts.size()] = running;
  return offsets;
}

// The second pass of both radius searches: collects each query block's
// matches into one flat buffer, where query row qi owns exactly the slice
// its first-pass count reserved, sorts each row's slice when asked, and
// hands the block to `deliver(qs, qc, matches, slice_begin)` (a row's
// matches are matches[slice_begin[qi] .. slice_begin[qi + 1])).
template <class Deliver>
class CollectFold {
 public:
  CollectFold(double threshold, const std::vector<int>& counts,
              const MatchMap& map, bool sort_matches, Deliver& deliver)
      : threshold_(threshold),
        counts_(counts),
        map_(map),
        sort_matches_(sort_matches),
        deliver_(deliver) {}

  // Only the blocks where the counting pass found matches of the row.
  bool wants(u64 q, u64 rs) const { return map_.any(q, rs); }

  void begin_block(u64 qs, u64 qc) {
    slice_begin_.resize(qc + 1);
    cursor_.resize(qc);
    u64 total = 0;
    for (u64 qi = 0; qi < qc; ++qi) {
      slice_begin_[qi] = total;
      cursor_[qi] = total;
      total += static_cast<u64>(counts_[qs + qi]);
    }
    slice_begin_[qc] = total;
    matches_.resize(total);
  }

  template <class Distances>
  void fold(u64 qi, u64 rs, const Distances& dist, u64 from, u64 to) {
    u64 cursor = cursor_[qi];
    const u64 end = slice_begin_[qi + 1];
    dist.template scan<true>(from, to, threshold_, [&](u64 r, double d) {
      // Both passes do identical arithmetic on identical blocks; more
      // matches than counted means another process changed the data.
      if (cursor == end) inputs_changed();
      matches_[cursor++] = {rs + r, d};
      return threshold_;
    });
    cursor_[qi] = cursor;
  }

  void end_block(u64 qs, u64 qc) {
    for (u64 qi = 0; qi < qc; ++qi) {
      if (cursor_[qi] != slice_begin_[qi + 1]) inputs_changed();
      if (sort_matches_) {
        std::sort(matches_.begin() + slice_begin_[qi],
                  matches_.begin() + slice_begin_[qi + 1], match_less);
      }
    }
    deliver_(qs, qc, matches_.data(), slice_begin_.data());
  }

 private:
  [[noreturn]] static void inputs_changed() {
    Rcpp::stop(
        "The inputs changed during the search: the matches found differ "
        "from the first pass's counts");
  }

  double threshold_;
  const std::vector<int>& counts_;
  const MatchMap& map_;
  bool sort_matches_;
  Deliver& deliver_;
  std::vector<Match> matches_;    // the block's matches, row slice by slice
  std::vector<u64> slice_begin_;  // qc + 1 slice starts in matches_
  std::vector<u64> cursor_;       // next free entry of each row's slice
};

// Runs the collecting pass with the counts and map of count_radius_blocks
// (same providers, cache, metric, radius, block size and exclusion).
template <class Deliver>
inline void collect_radius_blocks(ReferenceProvider& reference,
                                  QueryProvider& query,
                                  const std::vector<double>& cache, int metric,
                                  double radius, u64 block_size,
                                  bool exclude_self, bool sort_matches,
                                  bool progress, const std::vector<int>& counts,
                                  const MatchMap& map, Deliver& deliver) {
  const bool excluded = exclude_self && query.same_as_reference();
  check_radius(radius);
  CollectFold<Deliver> fold(radius_threshold(radius, metric), counts, map,
                            sort_matches, deliver);
  BlockWalk walk(reference, query, cache, metric, block_size, excluded);
  walk.run(fold, progress);
}

}  // namespace

#endif
