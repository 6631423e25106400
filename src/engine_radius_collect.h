// Radius search: every query row's matches. The streamed search collects
// them in a second pass, after the count (engine_radius_count.h); the
// in-memory search gathers them in one pass instead, and sizes its result
// after the search.
#ifndef ORLIVO_ENGINE_RADIUS_COLLECT_H
#define ORLIVO_ENGINE_RADIUS_COLLECT_H

#include <memory>

#include "engine_block_walk.h"
#include "engine_error.h"
#include "engine_radius_count.h"

namespace {

// One radius match: 0-based reference row and working distance.
struct Match {
  u64 row;
  double distance;
};

// Ascending distance, ties by ascending row. Matches never hold NaN (a NaN
// distance is never within the radius) and rows are unique per query row,
// so this order is total.
struct MatchLess {
  ORLIVO_ALWAYS_INLINE bool operator()(const Match& a, const Match& b) const {
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.row < b.row;
  }
};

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
    visit_within(dist, from, to, threshold_, [&](u64 r, double d) {
      // Both passes do identical arithmetic on identical blocks; more
      // matches than counted means another process changed the data.
      if (cursor == end) inputs_changed();
      matches_[cursor++] = {rs + r, d};
    });
    cursor_[qi] = cursor;
  }

  void end_block(u64 qs, u64 qc) {
    for (u64 qi = 0; qi < qc; ++qi) {
      if (cursor_[qi] != slice_begin_[qi + 1]) inputs_changed();
      if (sort_matches_) {
        std::sort(matches_.begin() + slice_begin_[qi],
                  matches_.begin() + slice_begin_[qi + 1], MatchLess());
      }
    }
    deliver_(qs, qc, matches_.data(), slice_begin_.data());
  }

 private:
  [[noreturn]] static void inputs_changed() {
    fail(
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
                                  QueryProvider& query, ReferenceCache& cache,
                                  int metric, double radius,
                                  const BlockSizes& blocks, bool exclude_self,
                                  bool sort_matches, RunControl& control,
                                  const std::vector<int>& counts,
                                  const MatchMap& map, Deliver& deliver) {
  check_radius(radius);
  BlockWalk walk(
      reference, query, cache,
      make_search_plan(reference, query, metric, blocks, exclude_self),
      control);
  // A map laid out for other blocks would skip blocks that hold matches.
  if (!map.laid_out_for(walk.plan())) {
    fail("Internal error: the match map belongs to another search");
  }
  CollectFold<Deliver> fold(radius_threshold(radius, metric), counts, map,
                            sort_matches, deliver);
  walk.run(fold);
}

// The fold of the one-pass radius search: the query block's matches are
// staged in the order they are found, with their query rows, while the
// reference blocks go by. A counting sort by query row (stable, so each
// row's matches stay in ascending reference row) lays them out row by row
// when the block is finished, or, when the staging is full, moves each
// row's run to a list of the row's own. At the end of the block each row's
// matches are sorted when asked, appended to `out` and their number kept
// as the row's count, so the counts and the stored matches agree by
// construction. Staging keeps the stores on a few cache lines: a list per
// query row, touched once per reference block, missed the cache on nearly
// every store (figures in bench/README.md). The staging is
// small (1.25 MiB), so that it stays in the nearer caches, and it never
// grows, so that its allocation stays below the sizes from which malloc
// maps memory of its own (a free of a larger buffer would raise that
// threshold above the result's 12 MiB chunks, which would then no longer
// be returned to the system as each is copied into the result).
// `Out` takes append(matches, n, metric) (MatchChunks, on the result side).
template <class Out>
class GatherFold {
 public:
  GatherFold(double threshold, bool sort_matches, int metric,
             std::vector<int>& counts, Out& out)
      : threshold_(threshold),
        sort_matches_(sort_matches),
        metric_(metric),
        counts_(counts),
        out_(out),
        staged_(new Match[kStagedMax]),
        staged_rows_(new std::uint32_t[kStagedMax]) {}

  void begin_block(u64, u64 qc) {
    qc_ = qc;
    in_lists_ = false;
    if (lists_.size() < qc) lists_.resize(qc);
  }

  static constexpr bool wants(u64, u64) { return true; }

  template <class Distances>
  void fold(u64 qi, u64 rs, const Distances& dist, u64 from, u64 to) {
    if (n_staged_ + (to - from) > kStagedMax) to_lists();
    if (to - from > kStagedMax) {
      // More rows than the staging holds (blocks of over 2^16 rows).
      std::vector<Match>& list = lists_[qi];
      visit_within(dist, from, to, threshold_, [&](u64 r, double d) {
        list.push_back({rs + r, d});
      });
      return;
    }
    // Room for every row of the range was made above: plain stores, with
    // no test of a capacity per match (push_back's was not inlined).
    u64 n = n_staged_;
    visit_within(dist, from, to, threshold_, [&](u64 r, double d) {
      staged_[n] = {rs + r, d};
      staged_rows_[n] = static_cast<std::uint32_t>(qi);
      ++n;
    });
    n_staged_ = n;
  }

  void end_block(u64 qs, u64 qc) {
    if (in_lists_) {
      to_lists();
      for (u64 qi = 0; qi < qc; ++qi) {
        std::vector<Match>& list = lists_[qi];
        deliver_row(qs, qi, list.data(), list.size());
        // Lists that grew large are released at once; small ones keep
        // their storage for the next block.
        if (list.capacity() > kKeptMatches) {
          std::vector<Match>().swap(list);
        } else {
          list.clear();
        }
      }
      return;
    }
    lay_out();
    for (u64 qi = 0; qi < qc; ++qi) {
      deliver_row(qs, qi, laid_out_.data() + starts_[qi],
                  starts_[qi + 1] - starts_[qi]);
    }
  }

 private:
  // Staged matches, at most: 1 MiB of matches and 256 KiB of rows.
  static constexpr std::size_t kStagedMax = std::size_t{1} << 16;
  static constexpr std::size_t kKeptMatches = 256;  // 4 KiB per list

  // Lays the staged matches out row by row, starts_[qi] .. starts_[qi + 1]
  // in laid_out_ for row qi, and empties the staging.
  void lay_out() {
    starts_.assign(qc_ + 1, 0);
    for (u64 m = 0; m < n_staged_; ++m) ++starts_[staged_rows_[m] + 1];
    for (u64 qi = 0; qi < qc_; ++qi) starts_[qi + 1] += starts_[qi];
    laid_out_.resize(n_staged_);
    cursor_.assign(starts_.begin(), starts_.end() - 1);
    for (u64 m = 0; m < n_staged_; ++m) {
      laid_out_[cursor_[staged_rows_[m]]++] = staged_[m];
    }
    n_staged_ = 0;
  }

  // Moves the staged matches to the ends of their rows' lists.
  void to_lists() {
    lay_out();
    for (u64 qi = 0; qi < qc_; ++qi) {
      if (starts_[qi + 1] > starts_[qi]) {
        lists_[qi].insert(lists_[qi].end(), laid_out_.begin() + starts_[qi],
                          laid_out_.begin() + starts_[qi + 1]);
      }
    }
    in_lists_ = true;
  }

  void deliver_row(u64 qs, u64 qi, Match* first, u64 n) {
    if (n > kIntMax) {
      fail(
          "A query row has more than 2147483647 matches within `radius`, "
          "more than the radius routines can count");
    }
    if (sort_matches_) std::sort(first, first + n, MatchLess());
    out_.append(first, n, metric_);
    counts_[qs + qi] = static_cast<int>(n);
  }

  double threshold_;
  bool sort_matches_;
  int metric_;
  std::vector<int>& counts_;
  Out& out_;
  u64 qc_ = 0;             // rows of the current query block
  bool in_lists_ = false;  // some of the block's matches are in lists_
  // Matches as found (kStagedMax of room), their query rows in the block,
  // and how many are staged.
  std::unique_ptr<Match[]> staged_;
  std::unique_ptr<std::uint32_t[]> staged_rows_;
  u64 n_staged_ = 0;
  std::vector<Match> laid_out_;            // the same, row by row
  std::vector<u64> starts_;                // qc + 1 row starts in laid_out_
  std::vector<u64> cursor_;                // next free entry of each row
  std::vector<std::vector<Match>> lists_;  // one per query row of the block
};

// The in-memory radius search in one pass: every query row's matches go
// into `out` (sorted when asked), and the per-row counts are returned.
template <class Out>
inline std::vector<int> gather_radius_blocks(
    ReferenceProvider& reference, QueryProvider& query, ReferenceCache& cache,
    int metric, double radius, const BlockSizes& blocks, bool exclude_self,
    bool sort_matches, RunControl& control, Out& out) {
  BlockWalk walk(reference, query, cache,
                 check_radius_arguments(reference, query, cache.size(), metric,
                                        radius, blocks, exclude_self),
                 control);
  std::vector<int> counts(query.nrow(), 0);
  GatherFold<Out> fold(radius_threshold(radius, metric), sort_matches, metric,
                       counts, out);
  walk.run(fold);
  return counts;
}

}  // namespace

#endif
