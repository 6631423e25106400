// Exact k-nearest-neighbour search: the k smallest (working distance,
// reference row) pairs of every query row, in ascending order, ties by
// reference row.
#ifndef ORLIVO_ENGINE_KNN_DRIVER_H
#define ORLIVO_ENGINE_KNN_DRIVER_H

#include "engine_block_walk.h"
#include "result_sinks.h"

namespace {

// One candidate neighbour: working distance and 0-based reference row.
struct Candidate {
  double distance;
  u64 row;
};

// The value a working distance ranks by. A NaN distance (only possible when
// non-finite values got past the checks, e.g. through a prepared cache)
// ranks as +Inf, so the order stays total and sorting stays safe.
inline double rank_key(double distance) {
  return std::isnan(distance) ? HUGE_VAL : distance;
}

// Ascending distance, ties by ascending row.
inline bool candidate_less(const Candidate& a, const Candidate& b) {
  const double ka = rank_key(a.distance);
  const double kb = rank_key(b.distance);
  return ka < kb || (ka == kb && a.row < b.row);
}

// The argument checks of the search, in order; returns the search's plan.
// The in-memory operation runs them before allocating its result, so bad
// arguments never cost an allocation.
inline SearchPlan check_knn_arguments(ReferenceProvider& reference,
                                      QueryProvider& query, u64 cache_length,
                                      int metric, int k, u64 block_size,
                                      bool exclude_self) {
  if (block_size == 0) Rcpp::stop("`block_size` must be strictly positive");
  const u64 n_ref = reference.nrow();
  const u64 n_query = query.nrow();
  if (n_ref == 0 || reference.ncol() == 0) {
    Rcpp::stop(
        "Reference big.matrix must have at least one row and one column");
  }
  if (n_query == 0) Rcpp::stop("Query input must have at least one row");
  if (query.ncol() != reference.ncol()) {
    Rcpp::stop(
        "Reference and query inputs must have the same number of columns");
  }
  if (cache_length != n_ref)
    Rcpp::stop("Reference cache has incompatible length");
  if (k < 1) Rcpp::stop("`k` must be strictly positive");
  const SearchPlan plan =
      make_search_plan(reference, query, metric, block_size, exclude_self);
  if (plan.skip_self_pairs && n_ref == 1) {
    Rcpp::stop("No neighbours are available with `exclude_self = TRUE`");
  }
  const u64 available = plan.skip_self_pairs ? n_ref - 1 : n_ref;
  if (static_cast<u64>(k) > available) {
    Rcpp::stop("`k` exceeds the number of available neighbours");
  }
  return plan;
}

// The fold step of the k-NN search: the k best candidates of every query
// row of the block, as a binary max-heap under candidate_less once k are
// taken, so that the worst is at the front. A candidate that cannot enter
// costs one comparison in the scan, and one that enters O(log k).
class KnnFold {
 public:
  // Sized for the plan's query blocks.
  KnnFold(u64 k, const SearchPlan& plan, ResultSink& sink)
      : k_(k),
        sink_(sink),
        slots_(plan.query_block_rows * k),
        fill_(plan.query_block_rows),
        indices_(k),
        distances_(k) {}

  void begin_block(u64, u64 qc) {
    std::fill(fill_.begin(), fill_.begin() + qc, 0);
  }

  // Every reference row may be a neighbour.
  static constexpr bool wants(u64, u64) { return true; }

  template <class Distances>
  void fold(u64 qi, u64 rs, const Distances& dist, u64 from, u64 to) {
    Candidate* heap = slots_.data() + qi * k_;
    prefetch_next_heap(qi);
    u64 r = from;
    u64 fill = fill_[qi];
    if (fill < k_) {
      // The first k candidates are taken whatever their distance.
      for (; r < to && fill < k_; ++r) heap[fill++] = {dist(r), rs + r};
      fill_[qi] = fill;
      if (fill < k_) return;
      std::make_heap(heap, heap + k_, candidate_less);
    }
    // Reference rows reach a query row in ascending order, so a candidate
    // ranking equal to the worst has the larger row and never enters: only
    // a strictly smaller distance displaces the worst. A NaN candidate never
    // passes the scan, as its rank (+Inf) is never smaller.
    dist.template scan<false>(r, to, rank_key(heap[0].distance),
                              [&](u64 row, double d) {
                                replace_worst(heap, {d, rs + row});
                                return rank_key(heap[0].distance);
                              });
  }

  void end_block(u64 qs, u64 qc) {
    for (u64 qi = 0; qi < qc; ++qi) {
      if (fill_[qi] != k_) {
        Rcpp::stop("Internal error while collecting nearest neighbours");
      }
      Candidate* slots = slots_.data() + qi * k_;
      std::sort(slots, slots + k_, candidate_less);
      for (u64 c = 0; c < k_; ++c) {
        indices_[c] = slots[c].row;
        distances_[c] = slots[c].distance;
      }
      sink_.consume(qs + qi, indices_.data(), distances_.data(), k_);
    }
  }

 private:
  // With a large k the block's heaps far exceed the caches, and a sift
  // through a heap that is not cached waits for one cache miss per level.
  // Asking for the next row's heap while this row is scanned overlaps
  // those misses with the work (k = 1000: 20 to 35% less CPU time).
  void prefetch_next_heap(u64 qi) const {
#if defined(__GNUC__) || defined(__clang__)
    constexpr u64 kLine = 64;
    const u64 bytes = k_ * sizeof(Candidate);
    if (bytes < kPrefetchBytes || (qi + 2) * k_ > slots_.size()) return;
    const char* next =
        reinterpret_cast<const char*>(slots_.data() + (qi + 1) * k_);
    for (u64 b = 0; b < bytes; b += kLine) __builtin_prefetch(next + b);
#else
    (void)qi;
#endif
  }

  // Puts `c`, which ranks before the front, in place of the front of the
  // k-entry heap and sifts it down to where the heap order holds again.
  void replace_worst(Candidate* heap, const Candidate& c) const {
    u64 hole = 0;
    for (;;) {
      u64 child = 2 * hole + 1;
      if (child >= k_) break;
      if (child + 1 < k_ && candidate_less(heap[child], heap[child + 1])) {
        ++child;
      }
      if (!candidate_less(c, heap[child])) break;
      heap[hole] = heap[child];
      hole = child;
    }
    heap[hole] = c;
  }

  // Heaps smaller than this stay cached between a row's folds.
  static constexpr u64 kPrefetchBytes = 4096;

  u64 k_;
  ResultSink& sink_;
  std::vector<Candidate> slots_;   // query block rows x k, row qi at qi * k; a
                                   // heap once the row's k are filled
  std::vector<u64> fill_;          // filled slots per query row of the block
  std::vector<u64> indices_;       // k, 0-based rows handed to the sink
  std::vector<double> distances_;  // k working distances handed to the sink
};

inline void knn_search_blocks(ReferenceProvider& reference,
                              QueryProvider& query,
                              const std::vector<double>& cache, int metric,
                              int k, u64 block_size, bool exclude_self,
                              bool progress, ResultSink& sink) {
  BlockWalk walk(reference, query, cache,
                 check_knn_arguments(reference, query, cache.size(), metric, k,
                                     block_size, exclude_self));
  KnnFold fold(static_cast<u64>(k), walk.plan(), sink);
  walk.run(fold, progress);
}

}  // namespace

#endif
