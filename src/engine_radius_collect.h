// Radius search: every query row's matches, gathered in one pass; the
// results are sized after the search, from the matches gathered.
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
// `Out` takes append(matches, n, metric) (MatchChunks or a MatchSpool, on
// the result side).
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

// The radius search in one pass: every query row's matches go into `out`
// (sorted when asked), and the per-row counts are returned.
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
