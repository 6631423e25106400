// Exact k-nearest-neighbour search: the k smallest (working distance,
// reference row) pairs of every query row, in ascending order, ties by
// reference row.
#ifndef ORLIVO_ENGINE_KNN_DRIVER_H
#define ORLIVO_ENGINE_KNN_DRIVER_H

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine_block_walk.h"
#include "engine_error.h"
#include "engine_knn_select.h"
#include "engine_page_buffer.h"
#include "result_sinks.h"

namespace {

// The argument checks of the search, in order; returns the search's plan.
// The in-memory operation runs them before allocating its result, so bad
// arguments never cost an allocation.
inline SearchPlan check_knn_arguments(ReferenceProvider& reference,
                                      QueryProvider& query, u64 cache_length,
                                      int metric, int k,
                                      const BlockSizes& blocks,
                                      bool exclude_self) {
  if (blocks.rows == 0) fail("`block_size` must be strictly positive");
  const u64 n_ref = reference.nrow();
  const u64 n_query = query.nrow();
  if (n_ref == 0 || reference.ncol() == 0) {
    fail("Reference big.matrix must have at least one row and one column");
  }
  if (n_query == 0) fail("Query input must have at least one row");
  if (query.ncol() != reference.ncol()) {
    fail("Reference and query inputs must have the same number of columns");
  }
  if (cache_length != n_ref) fail("Reference cache has incompatible length");
  if (k < 1) fail("`k` must be strictly positive");
  const SearchPlan plan =
      make_search_plan(reference, query, metric, blocks, exclude_self);
  if (plan.skip_self_pairs && n_ref == 1) {
    fail("No neighbours are available with `exclude_self = TRUE`");
  }
  const u64 available = plan.skip_self_pairs ? n_ref - 1 : n_ref;
  if (static_cast<u64>(k) > available) {
    fail("`k` exceeds the number of available neighbours");
  }
  return plan;
}

// The fold step of the k-NN search, in one of two forms chosen by k.
//
// Small k: each query row keeps its k best so far sorted, and a candidate
// that ranks before the k-th is inserted in place (at most k moves of a
// few bytes). The bound is always the exact k-th best, so as few
// candidates as possible enter, and each one that enters costs its direct
// distance in the Euclidean scan.
//
// Large k: each query row has a buffer of `capacity` candidates: the first
// k taken whatever their distance, then every candidate that ranks before
// `worst`, the k-th best as of the latest selection. When the buffer is
// full, a selection keeps the k best and makes the k-th of those the new
// `worst`. A candidate that cannot enter costs one comparison in the scan,
// one that enters a store, and a selection over the buffer's capacity
// happens once per capacity - k entries: a constant cost per entry,
// whatever k (insertion would pay O(k) per entry, a heap O(log k), with a
// large k most of that in branch misses).
class KnnFold {
 public:
  // Sized for the plan's query blocks: k sorted slots per row for a small
  // k, else twice k, but never more than the candidates a row can have.
  KnnFold(u64 k, u64 candidates, const SearchPlan& plan, ResultSink& sink)
      : k_(k),
        sorted_(k <= kSortedMaxK),
        capacity_(sorted_ ? k : std::min(candidates, 2 * k)),
        select_(k, capacity_, sorted_),
        sink_(sink),
        fill_(plan.query_block_rows),
        worst_(plan.query_block_rows),
        lowest_(plan.query_block_rows),
        indices_(k),
        distances_(k),
        sample_rows_(
            sorted_ ? 0 : sample_size(k, candidates, plan.reference_read_rows)),
        sample_rank_(
            sample_rows_ == 0 ? 0 : sample_rank(k, candidates, sample_rows_)),
        seeded_(plan.query_block_rows, 0),
        again_(plan.query_block_rows, 0) {
    slots_.reserve(plan.query_block_rows * capacity_);
    sample_slots_.reserve(plan.query_block_rows * sample_rank_);
  }

  void begin_block(u64 qs, u64 qc) {
    qs_ = qs;
    walking_again_ = false;
    std::fill(fill_.begin(), fill_.begin() + qc, 0);
    std::fill(lowest_.begin(), lowest_.begin() + qc, HUGE_VAL);
    std::fill(seeded_.begin(), seeded_.begin() + qc, 0);
  }

  // Every reference row may be a neighbour; a second walk (walk_again) is
  // only for the rows that need it.
  bool wants(u64 q, u64) const { return !walking_again_ || again_[q - qs_]; }

  // The sampling pass (large k only). The first k candidates of a row,
  // taken whatever their distance, leave a loose bound that only tightens
  // as the walk goes: about k (1 + ln(n / k)) candidates enter the buffer,
  // each with its direct distance, a slot and its share of the
  // selections. A sample of s reference rows holds about mu = k s / n of
  // the row's k nearest; the bound starts instead at the distance of the
  // sample's sample_rank-th nearest, with sample_rank = mu + 4 sqrt(mu) + 4,
  // which has at least k reference rows within it unless the sample holds
  // the row's near neighbours far more densely than the reference does.
  // Only rows within that distance then enter: about n / s sample_rank,
  // 1.8 k where mu is 33 (see sample_size). A row that ends with fewer
  // than k is walked again without the bound. Both walks give the same
  // result as one without a sample: every candidate left out ranks after
  // k that were kept.
  u64 sample_rows() const { return sample_rows_; }

  // The whole sample comes in one call (it holds no self pair to skip),
  // and it has more rows than sample_rank.
  template <class Distances>
  void fold_sample(u64 qi, const Distances& dist, u64 from, u64 to) {
    Candidate* best = sample_slots_.data() + qi * sample_rank_;
    u64 r = from;
    for (u64 fill = 0; fill < sample_rank_; ++r) {
      insert_sorted(best, fill++, {dist(r), r});
    }
    double worst = rank_key(best[sample_rank_ - 1].distance);
    dist.template scan<false>(r, to, worst, [&](u64 row, double d) {
      insert_sorted(best, sample_rank_ - 1, {d, row});
      worst = rank_key(best[sample_rank_ - 1].distance);
      return worst;
    });
  }

  // Rows enter while their rank is at most the sample's bound: the bound
  // is kept as the next larger double, as `worst` is compared strictly.
  // (Below the bound would be as exact, but on data with ties at the bound
  // it would leave more rows to walk again.)
  void end_sample(u64 qc) {
    for (u64 qi = 0; qi < qc; ++qi) {
      const double bound = rank_key(
          sample_slots_[qi * sample_rank_ + sample_rank_ - 1].distance);
      if (bound < HUGE_VAL) {
        worst_[qi] = std::nextafter(bound, HUGE_VAL);
        seeded_[qi] = 1;
      }
    }
  }

  // The rows whose sample bound left fewer than k candidates start afresh.
  bool walk_again(u64 qc) {
    bool any = false;
    for (u64 qi = 0; qi < qc; ++qi) {
      again_[qi] = seeded_[qi] && fill_[qi] < k_;
      if (again_[qi]) {
        any = true;
        seeded_[qi] = 0;
        fill_[qi] = 0;
        lowest_[qi] = HUGE_VAL;
      }
    }
    walking_again_ = any;
    return any;
  }

  template <class Distances>
  void fold(u64 qi, u64 rs, const Distances& dist, u64 from, u64 to) {
    Candidate* buffer = slots_.data() + qi * capacity_;
    u64 r = from;
    u64 fill = fill_[qi];
    if (fill < k_ && !seeded_[qi]) {
      // The first k candidates are taken whatever their distance.
      for (; r < to && fill < k_; ++r) {
        const Candidate c{dist(r), rs + r};
        if (sorted_) {
          insert_sorted(buffer, fill++, c);
        } else {
          buffer[fill++] = c;
        }
      }
      fill_[qi] = fill;
      if (fill < k_) return;
      worst_[qi] = rank_key(
          sorted_ ? buffer[k_ - 1].distance
                  : std::max_element(buffer, buffer + k_, CandidateLess())
                        ->distance);
    }
    // Reference rows reach a query row in ascending order, so a candidate
    // ranking equal to the k-th has the larger row and never enters: only a
    // strictly smaller distance does. A NaN candidate never passes the
    // scan, as its rank (+Inf) is never smaller.
    double worst = worst_[qi];
    if (sorted_) {
      dist.template scan<false>(r, to, worst, [&](u64 row, double d) {
        insert_sorted(buffer, k_ - 1, {d, rs + row});
        worst = rank_key(buffer[k_ - 1].distance);
        return worst;
      });
    } else {
      // Each row of a batch is stored in the next free slot and kept only
      // if it ranks before `worst`: no branch to mispredict per row.
      dist.template scan_batches<false>(
          r, to, worst,
          [&](u64 r0, const std::uint32_t* offsets, const double* distances,
              u64 n) {
            for (u64 j = 0; j < n; ++j) {
              buffer[fill] = {distances[j], rs + r0 + offsets[j]};
              fill += distances[j] < worst ? 1 : 0;
              if (fill == capacity_) {
                worst = select_.keep_best(buffer, fill, worst, lowest_[qi]);
                fill = k_;
              }
            }
            return worst;
          });
      fill_[qi] = fill;
    }
    worst_[qi] = worst;
  }

  void end_block(u64 qs, u64 qc) {
    for (u64 qi = 0; qi < qc; ++qi) {
      if (fill_[qi] < k_) {
        fail("Internal error while collecting nearest neighbours");
      }
      Candidate* buffer = slots_.data() + qi * capacity_;
      if (!sorted_) {
        if (fill_[qi] > k_) {
          select_.keep_best(buffer, fill_[qi], worst_[qi], lowest_[qi]);
        }
        select_.sort_best(buffer);
      }
      for (u64 c = 0; c < k_; ++c) {
        indices_[c] = buffer[c].row;
        distances_[c] = buffer[c].distance;
      }
      sink_.consume(qs + qi, indices_.data(), distances_.data(), k_);
    }
  }

 private:
  // Sample rows for a search with k > kSortedMaxK among n candidates, with
  // rb reference rows read at a time: at most rb, at most kSampleMaxRows
  // and at most n / 8 rows, with mu = k s / n at most 33, so that
  // sample_rank stays at most 60 (it is chosen with sorted slots). 0: no
  // sampling pass, where it would not let fewer candidates in: about
  // n / s sample_rank enter with it, about 1.4 k (1 + ln(n / k)) without
  // (the buffer's bound lags behind the k-th best), so a sample that
  // holds few of the k nearest (a large n, small blocks) does not pay.
  static u64 sample_size(u64 k, u64 n, u64 rb) {
    if (n / 8 < k) return 0;
    u64 s = std::min({kSampleMaxRows, rb, n / 8, 33 * (n / k)});
    s -= s % kSampleRun;
    if (s < kSampleMinRows) return 0;
    const double with = static_cast<double>(n) / static_cast<double>(s) *
                        static_cast<double>(sample_rank(k, n, s));
    const double without =
        1.4 * static_cast<double>(k) *
        (1.0 + std::log(static_cast<double>(n) / static_cast<double>(k)));
    return with < without ? s : 0;
  }

  static u64 sample_rank(u64 k, u64 n, u64 s) {
    const double mu = static_cast<double>(k) * static_cast<double>(s) /
                      static_cast<double>(n);
    return static_cast<u64>(std::ceil(mu + 4.0 * std::sqrt(mu) + 4.0));
  }

  // The largest k kept sorted. Insertion costs O(k) per entry; a buffer's
  // selections cost less per entry, but its stale bound lets more
  // candidates enter, each with its direct distance (figures in
  // bench/README.md).
  static constexpr u64 kSortedMaxK = 64;
  // Rows of a sampling pass, at most and at least.
  static constexpr u64 kSampleMaxRows = 2048;
  static constexpr u64 kSampleMinRows = 64;

  u64 k_;
  bool sorted_;   // k <= kSortedMaxK: slots kept sorted, no buffer
  u64 capacity_;  // candidates per query row: k when sorted_, else up to 2k
  CandidateSelection select_;  // the buffer's selections and final sort
  ResultSink& sink_;
  // query block rows x capacity, row qi at qi * capacity; only filled slots
  // are read
  BasicPageBuffer<Candidate> slots_;
  std::vector<u64> fill_;          // filled slots per query row of the block
  std::vector<double> worst_;      // rank of the k-th best (at the latest
                                   // selection), once k are taken
  std::vector<double> lowest_;     // smallest rank at a selection of the
                                   // row, +Inf before its first
  std::vector<u64> indices_;       // k, 0-based rows handed to the sink
  std::vector<double> distances_;  // k working distances handed to the sink
  u64 sample_rows_;                // rows of the sampling pass, 0 for none
  u64 sample_rank_;  // the sample's nearest rows kept per query row
  // query block rows x sample_rank, sorted, row qi at qi * sample_rank
  BasicPageBuffer<Candidate> sample_slots_;
  std::vector<char> seeded_;  // per query row: worst_ came from the sample
  std::vector<char> again_;   // per query row: walked again
  bool walking_again_ = false;
  u64 qs_ = 0;  // the block's first query row
};

inline void knn_search_blocks(ReferenceProvider& reference,
                              QueryProvider& query, ReferenceCache& cache,
                              int metric, int k, const BlockSizes& blocks,
                              bool exclude_self, RunControl& control,
                              ResultSink& sink) {
  BlockWalk walk(reference, query, cache,
                 check_knn_arguments(reference, query, cache.size(), metric, k,
                                     blocks, exclude_self),
                 control);
  const u64 candidates =
      walk.plan().skip_self_pairs ? reference.nrow() - 1 : reference.nrow();
  KnnFold fold(static_cast<u64>(k), candidates, walk.plan(), sink);
  walk.run(fold);
}

}  // namespace

#endif
