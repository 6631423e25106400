// The searches through a spatial index (engine_spatial_index.h), where one
// pays: low dimension, enough rows. Each gives exactly what the block walk
// gives (the same direct distances, ties by reference row, the same radius
// rule and match order) and hands it to the same sinks and results, query
// block by query block, with the same polls, progress line and checks of
// the query rows. Each returns false, having done nothing, where the
// search is left to the block walk.
#ifndef ORLIVO_ENGINE_SPATIAL_SEARCH_H
#define ORLIVO_ENGINE_SPATIAL_SEARCH_H

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine_knn_driver.h"
#include "engine_radius_collect.h"
#include "engine_run_control.h"
#include "engine_spatial_choice.h"

namespace {

// Calls f with the column count as a constant where it is 2 or 3 (the
// distances then compile to straight-line code; the same operations), and
// as 0, meaning the index's own count, otherwise.
template <class F>
void with_spatial_cols(u64 p, F&& f) {
  if (p == 2) {
    f(std::integral_constant<u64, 2>{});
  } else if (p == 3) {
    f(std::integral_constant<u64, 3>{});
  } else {
    f(std::integral_constant<u64, 0>{});
  }
}

// Query rows of a block, at least, for an index kept in a file: enough
// that rows searched in the order of their leaves share the file's pages.
constexpr u64 kSpatialFileQueryRows = 65536;

// The query rows of a spatial search's blocks: the plan's, or for an index
// in a file at least kSpatialFileQueryRows where a block's results take a
// bounded room (k-NN, counts; not the matches of a radius search, whose
// number per row the data decides).
inline u64 spatial_block_rows(const SearchPlan& plan, const SpatialIndex& index,
                              bool bounded_results) {
  return index.in_file() && bounded_results
             ? std::max(plan.query_block_rows, kSpatialFileQueryRows)
             : plan.query_block_rows;
}

// The order in which a block's query rows are searched (results do not
// depend on it): as they come for an index in memory; for one in a file,
// by the leaf each falls in, so that the search reads the file in order
// rather than at random.
class SpatialVisitOrder {
 public:
  template <u64 P>
  const u64* of(const SpatialIndex& index, const double* rows, u64 qc, u64 p) {
    order_.resize(qc);
    if (!index.in_file()) {
      std::iota(order_.begin(), order_.end(), u64{0});
      return order_.data();
    }
    keyed_.resize(qc);
    for (u64 qi = 0; qi < qc; ++qi) {
      keyed_[qi] = {index.template leaf_of<P>(rows + qi * p), qi};
    }
    std::sort(keyed_.begin(), keyed_.end());
    for (u64 j = 0; j < qc; ++j) order_[j] = keyed_[j].second;
    return order_.data();
  }

 private:
  std::vector<u64> order_;
  std::vector<std::pair<u64, u64>> keyed_;  // (leaf, query row)
};

// The query side of a spatial search: each block of `block_rows` query
// rows read and checked as the block walk reads and checks it, after an
// interrupt poll, its rows made contiguous, handed to block(qs, qc, rows,
// polls) (rows: qc x p, row-major), and the progress report after it.
template <class Block>
void spatial_query_blocks(QueryProvider& query, u64 block_rows,
                          RunControl& control, Block&& block) {
  InterruptPolls polls(control);
  const u64 n = query.nrow();
  const u64 p = query.ncol();
  std::vector<double> columns;  // qc x p, column-major, ld qc
  std::vector<double> norms;    // qc
  std::vector<double> rows;     // qc x p, row-major
  for (u64 qs = 0; qs < n; qs += block_rows) {
    const u64 qc = std::min(block_rows, n - qs);
    polls.poll();
    query.read_block(qs, qc, columns, norms);
    check_query_squared_norms(norms);
    rows.resize(qc * p);
    for (u64 c = 0; c < p; ++c) {
      for (u64 i = 0; i < qc; ++i) rows[i * p + c] = columns[c * qc + i];
    }
    block(qs, qc, rows.data(), polls);
    control.report_progress(qs + qc, n);
  }
}

// The reference row a query row may not be paired with: its own where self
// pairs are skipped, none (~0) otherwise.
inline u64 spatial_self_row(const QueryProvider& query, const SearchPlan& plan,
                            u64 q) {
  return plan.skip_self_pairs ? query.first_row() + q : ~u64{0};
}

// The k-NN search (arguments checked: `plan` is check_knn_arguments'). The
// block's rows go to the sink when the whole block is done, as from the
// block walk.
inline bool spatial_knn_search(ReferenceProvider& reference,
                               QueryProvider& query, const SearchPlan& plan,
                               int k, const orlivo::SpatialIndexData* prepared,
                               RunControl& control, ResultSink& sink) {
  const u64 kk = static_cast<u64>(k);
  if (kk > kSpatialMaxK) return false;
  const orlivo::SpatialIndexData* data =
      spatial_index_for(reference, query, plan, prepared, control);
  if (!data) return false;
  const SpatialIndex index(*data);
  const u64 p = index.ncol();
  const u64 block_rows = spatial_block_rows(plan, index, true);
  // query block rows x k, row qi's at qi * k.
  std::vector<Candidate> best(block_rows * kk);
  std::vector<u64> indices(kk);
  std::vector<double> distances(kk);
  SpatialVisitOrder visit_order;
  with_spatial_cols(p, [&](auto cols) {
    constexpr u64 P = decltype(cols)::value;
    spatial_query_blocks(
        query, block_rows, control,
        [&](u64 qs, u64 qc, const double* rows, InterruptPolls& polls) {
          const u64* order = visit_order.of<P>(index, rows, qc, p);
          for (u64 j = 0; j < qc; ++j) {
            const u64 qi = order[j];
            const u64 work = index.template nearest<P>(
                rows + qi * p, spatial_self_row(query, plan, qs + qi), kk,
                best.data() + qi * kk);
            polls.poll_if_due(static_cast<double>(work * p));
          }
          for (u64 qi = 0; qi < qc; ++qi) {
            for (u64 c = 0; c < kk; ++c) {
              indices[c] = best[qi * kk + c].row;
              distances[c] = best[qi * kk + c].distance;
            }
            sink.consume(qs + qi, indices.data(), distances.data(), kk);
          }
        });
  });
  return true;
}

// Runs match(q, row, self, visit) for every query row, where visit(r, d)
// is called for each of the row's matches within `threshold`, and returns
// false where the block walk is to search instead. begin_block(qs, qc) and
// end_block(qs, qc) frame each query block.
template <class BeginBlock, class Visit, class EndBlock>
bool spatial_radius_rows(ReferenceProvider& reference, QueryProvider& query,
                         const SearchPlan& plan, double threshold,
                         const orlivo::SpatialIndexData* prepared,
                         RunControl& control, bool counts_only,
                         BeginBlock&& begin_block, Visit&& visit,
                         EndBlock&& end_block) {
  const orlivo::SpatialIndexData* data =
      spatial_index_for(reference, query, plan, prepared, control);
  if (!data) return false;
  const SpatialIndex index(*data);
  const u64 p = index.ncol();
  SpatialVisitOrder visit_order;
  with_spatial_cols(p, [&](auto cols) {
    constexpr u64 P = decltype(cols)::value;
    spatial_query_blocks(
        query, spatial_block_rows(plan, index, counts_only), control,
        [&](u64 qs, u64 qc, const double* rows, InterruptPolls& polls) {
          begin_block(qs, qc);
          const u64* order = visit_order.of<P>(index, rows, qc, p);
          for (u64 j = 0; j < qc; ++j) {
            const u64 qi = order[j];
            const u64 work = index.template within<P>(
                rows + qi * p, spatial_self_row(query, plan, qs + qi),
                threshold, [&](u64 r, double d) { visit(qi, r, d); });
            polls.poll_if_due(static_cast<double>(work * p));
          }
          end_block(qs, qc);
        });
  });
  return true;
}

// Ascending reference row (rows are unique per query row).
struct MatchRowLess {
  ORLIVO_ALWAYS_INLINE bool operator()(const Match& a, const Match& b) const {
    return a.row < b.row;
  }
};

// A row's matches in the order the block walk gives them: by distance,
// ties by row, when sorted, and by reference row otherwise.
inline void order_matches(Match* first, Match* last, bool sort_matches) {
  if (sort_matches) {
    std::sort(first, last, MatchLess());
  } else {
    std::sort(first, last, MatchRowLess());
  }
}

[[noreturn]] inline void stop_too_many_matches() {
  fail(
      "A query row has more than 2147483647 matches within `radius`, more "
      "than the radius routines can count");
}

// The counting pass (arguments checked: `plan` is
// check_radius_arguments'): counts per query row into `counts` (sized
// n_query).
inline bool spatial_count_radius(ReferenceProvider& reference,
                                 QueryProvider& query, const SearchPlan& plan,
                                 double threshold,
                                 const orlivo::SpatialIndexData* prepared,
                                 RunControl& control,
                                 std::vector<int>& counts) {
  std::vector<u64> block_counts;  // qc, 64-bit, so an overflow is seen
  return spatial_radius_rows(
      reference, query, plan, threshold, prepared, control, true,
      [&](u64, u64 qc) { block_counts.assign(qc, 0); },
      [&](u64 qi, u64, double) { ++block_counts[qi]; },
      [&](u64 qs, u64 qc) {
        for (u64 qi = 0; qi < qc; ++qi) {
          if (block_counts[qi] > kIntMax) stop_too_many_matches();
          counts[qs + qi] = static_cast<int>(block_counts[qi]);
        }
      });
}

// The matches of one query block, row slice by row slice: row qi's are
// matches[slice[qi], slice[qi + 1]), in the block walk's order.
class SpatialBlockMatches {
 public:
  void begin_block(u64 qc) {
    if (rows_.size() < qc) rows_.resize(qc);
    for (u64 qi = 0; qi < qc; ++qi) rows_[qi].clear();
  }
  void add(u64 qi, u64 r, double d) { rows_[qi].push_back({r, d}); }
  // Lays the block out, each row's matches ordered.
  void finish(u64 qc, bool sort_matches) {
    slice_.assign(qc + 1, 0);
    matches_.clear();
    for (u64 qi = 0; qi < qc; ++qi) {
      std::vector<Match>& row = rows_[qi];
      if (row.size() > kIntMax) stop_too_many_matches();
      order_matches(row.data(), row.data() + row.size(), sort_matches);
      matches_.insert(matches_.end(), row.begin(), row.end());
      slice_[qi + 1] = matches_.size();
    }
  }
  Match* matches() { return matches_.data(); }
  const u64* slice() const { return slice_.data(); }

 private:
  std::vector<std::vector<Match>> rows_;  // >= qc, each row's as found
  std::vector<Match> matches_;
  std::vector<u64> slice_;  // qc + 1
};

// Every query block's matches, each row's in the block walk's order,
// handed to done(qs, qc, block) once the block is finished.
template <class Done>
bool spatial_match_blocks(ReferenceProvider& reference, QueryProvider& query,
                          const SearchPlan& plan, double threshold,
                          bool sort_matches,
                          const orlivo::SpatialIndexData* prepared,
                          RunControl& control, Done&& done) {
  SpatialBlockMatches block;
  return spatial_radius_rows(
      reference, query, plan, threshold, prepared, control, false,
      [&](u64, u64 qc) { block.begin_block(qc); },
      [&](u64 qi, u64 r, double d) { block.add(qi, r, d); },
      [&](u64 qs, u64 qc) {
        block.finish(qc, sort_matches);
        done(qs, qc, block);
      });
}

// The one-pass radius search (in memory): each row's matches appended to
// `out`, their number in counts (sized n_query).
template <class Out>
bool spatial_gather_radius(ReferenceProvider& reference, QueryProvider& query,
                           const SearchPlan& plan, double threshold,
                           bool sort_matches, int metric,
                           const orlivo::SpatialIndexData* prepared,
                           RunControl& control, std::vector<int>& counts,
                           Out& out) {
  return spatial_match_blocks(
      reference, query, plan, threshold, sort_matches, prepared, control,
      [&](u64 qs, u64 qc, SpatialBlockMatches& block) {
        for (u64 qi = 0; qi < qc; ++qi) {
          const u64 n = block.slice()[qi + 1] - block.slice()[qi];
          out.append(block.matches() + block.slice()[qi], n, metric);
          counts[qs + qi] = static_cast<int>(n);
        }
      });
}

// The searches as the operations run them: through a spatial index where
// one pays, through the block walk otherwise, with the same arguments and
// results as the block walk's drivers.
inline void knn_search(ReferenceProvider& reference, QueryProvider& query,
                       ReferenceCache& cache, int metric, int k,
                       const BlockSizes& blocks, bool exclude_self,
                       RunControl& control, ResultSink& sink) {
  const SearchPlan plan = check_knn_arguments(reference, query, cache.size(),
                                              metric, k, blocks, exclude_self);
  if (spatial_knn_search(reference, query, plan, k, cache.spatial_index(),
                         control, sink)) {
    return;
  }
  knn_search_blocks(reference, query, cache, metric, k, blocks, exclude_self,
                    control, sink);
}

inline std::vector<int> count_radius(ReferenceProvider& reference,
                                     QueryProvider& query,
                                     ReferenceCache& cache, int metric,
                                     double radius, const BlockSizes& blocks,
                                     bool exclude_self, RunControl& control) {
  const SearchPlan plan = check_radius_arguments(
      reference, query, cache.size(), metric, radius, blocks, exclude_self);
  std::vector<int> counts(query.nrow(), 0);
  if (spatial_count_radius(reference, query, plan,
                           radius_threshold(radius, metric),
                           cache.spatial_index(), control, counts)) {
    return counts;
  }
  return count_radius_blocks(reference, query, cache, metric, radius, blocks,
                             exclude_self, control);
}

template <class Out>
std::vector<int> gather_radius(ReferenceProvider& reference,
                               QueryProvider& query, ReferenceCache& cache,
                               int metric, double radius,
                               const BlockSizes& blocks, bool exclude_self,
                               bool sort_matches, RunControl& control,
                               Out& out) {
  const SearchPlan plan = check_radius_arguments(
      reference, query, cache.size(), metric, radius, blocks, exclude_self);
  std::vector<int> counts(query.nrow(), 0);
  if (spatial_gather_radius(
          reference, query, plan, radius_threshold(radius, metric),
          sort_matches, metric, cache.spatial_index(), control, counts, out)) {
    return counts;
  }
  return gather_radius_blocks(reference, query, cache, metric, radius, blocks,
                              exclude_self, sort_matches, control, out);
}

}  // namespace

#endif
