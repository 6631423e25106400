// Exact k-nearest-neighbour search: the k smallest (working distance,
// reference row) pairs of every query row, in ascending order, ties by
// reference row.
#ifndef ORLIVO_ENGINE_KNN_DRIVER_H
#define ORLIVO_ENGINE_KNN_DRIVER_H

#include <algorithm>
#include <array>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine_block_walk.h"
#include "engine_page_buffer.h"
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
ORLIVO_ALWAYS_INLINE double rank_key(double distance) {
  return std::isnan(distance) ? HUGE_VAL : distance;
}

// Ascending distance, ties by ascending row.
struct CandidateLess {
  ORLIVO_ALWAYS_INLINE bool operator()(const Candidate& a,
                                       const Candidate& b) const {
    const double ka = rank_key(a.distance);
    const double kb = rank_key(b.distance);
    return ka < kb || (ka == kb && a.row < b.row);
  }
};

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
        sink_(sink),
        fill_(plan.query_block_rows),
        worst_(plan.query_block_rows),
        lowest_(plan.query_block_rows),
        ranks_(capacity_),
        ties_(capacity_),
        buckets_(capacity_),
        sort_buckets_(sorted_ ? 0 : k),
        sort_counts_(
            sorted_
                ? 0
                : std::min(kSortBucketsPerCandidate * k, kSortBucketsMax) + 1),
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
                worst = keep_best(buffer, fill, worst, qi);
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
        Rcpp::stop("Internal error while collecting nearest neighbours");
      }
      Candidate* buffer = slots_.data() + qi * capacity_;
      if (!sorted_) {
        if (fill_[qi] > k_) keep_best(buffer, fill_[qi], worst_[qi], qi);
        sort_best(buffer);
      }
      for (u64 c = 0; c < k_; ++c) {
        indices_[c] = buffer[c].row;
        distances_[c] = buffer[c].distance;
      }
      sink_.consume(qs + qi, indices_.data(), distances_.data(), k_);
    }
  }

 private:
  // Places c into buffer[0, pos], of which buffer[0, pos) is sorted, and
  // drops what was at buffer[pos]. c goes after the candidates that rank
  // equal to it: their rows are smaller.
  ORLIVO_ALWAYS_INLINE static void insert_sorted(Candidate* buffer, u64 pos,
                                                 const Candidate& c) {
    const double key = rank_key(c.distance);
    while (pos > 0 && rank_key(buffer[pos - 1].distance) > key) {
      buffer[pos] = buffer[pos - 1];
      --pos;
    }
    buffer[pos] = c;
  }

  // Keeps the k best of buffer[0, fill), fill >= k, in buffer[0, k), in no
  // particular order, and returns the rank of the k-th best, t. `worst` is
  // at least every rank in the buffer (the k-th best of the latest
  // selection, or the largest of the first k taken).
  //
  // The ranks are counted into kBuckets buckets of equal width between a
  // low value and `worst`, those below the low value into the first: the
  // bucket index never decreases as the rank grows, so every candidate in a
  // bucket below the k-th best's ranks before it, and every one above
  // after it. Those below are kept in place, and the rest are chosen among
  // the few in the k-th best's bucket: two branch-free passes in place of a
  // selection over the whole buffer, whose comparisons mostly mispredict.
  // The low value is the smallest rank of an earlier selection of the row
  // in the query block, which saves a pass: few later candidates rank
  // below it, and those only crowd the first bucket. When the k-th best
  // falls in that bucket (candidates that come nearer and nearer, as in a
  // reference sorted away from the query) the low value is taken afresh.
  // A buffer whose ranks are all equal or not all finite is chosen among
  // whole.
  double keep_best(Candidate* buffer, u64 fill, double worst, u64 qi) {
    for (bool fresh = false;; fresh = true) {
      double lo = lowest_[qi];
      if (fresh || !(lo < worst)) {
        lo = HUGE_VAL;
        for (u64 i = 0; i < fill; ++i) {
          lo = std::min(lo, rank_key(buffer[i].distance));
        }
        lowest_[qi] = lo;
        fresh = true;
      }
      const double scale = bucket_scale(lo, worst, kBuckets);
      if (scale == 0.0) {
        for (u64 i = 0; i < fill; ++i) {
          ranks_[i] = rank_key(buffer[i].distance);
          ties_[i] = buffer[i];
        }
        return keep_among(buffer, 0, fill);
      }
      // Every rank is finite here (none above `worst`), so the distance is
      // its own rank.
      counts_.fill(0);
      for (u64 i = 0; i < fill; ++i) {
        const double x = (buffer[i].distance - lo) * scale;
        const std::uint32_t b = bucket_of(x, static_cast<double>(kBuckets - 1));
        buckets_[i] = static_cast<std::uint16_t>(b);
        ++counts_[b];
      }
      // The k-th best's bucket, and how many rank below it.
      u64 below = 0;
      std::uint32_t at = 0;
      while (below + counts_[at] < k_) below += counts_[at++];
      if (at == 0 && !fresh) continue;
      // Below: kept in place. In the bucket: to ties_, their ranks to
      // ranks_.
      u64 kept = 0;
      u64 between = 0;
      for (u64 i = 0; i < fill; ++i) {
        const Candidate c = buffer[i];
        const std::uint32_t b = buckets_[i];
        buffer[kept] = c;
        kept += b < at ? 1 : 0;
        ties_[between] = c;
        ranks_[between] = c.distance;
        between += b == at ? 1 : 0;
      }
      return keep_among(buffer, kept, between);
    }
  }

  // Buckets per unit of rank for n buckets of equal width over [lo, hi], or
  // 0 when there is no such range: all ranks equal, an end not finite, or
  // a width that over- or underflows.
  static double bucket_scale(double lo, double hi, u64 n) {
    const double scale = static_cast<double>(n) / (hi - lo);
    const bool usable = hi > lo && lo > -HUGE_VAL && hi < HUGE_VAL &&
                        scale > 0.0 && scale < HUGE_VAL;
    return usable ? scale : 0.0;
  }

  // The bucket of a rank at x bucket widths above the low value: x clamped
  // to [0, last], x finite. SSE2's min and max are single instructions,
  // where std::min and std::max compile to branches here.
  ORLIVO_ALWAYS_INLINE static std::uint32_t bucket_of(double x, double last) {
#if defined(__SSE2__)
    const __m128d v = _mm_min_sd(_mm_max_sd(_mm_set_sd(x), _mm_setzero_pd()),
                                 _mm_set_sd(last));
    return static_cast<std::uint32_t>(_mm_cvttsd_si32(v));
#else
    return static_cast<std::uint32_t>(std::min(std::max(x, 0.0), last));
#endif
  }

  // buffer[0, kept), kept < k, are among the k best, and the rest of them
  // are the best of ties_[0, n), whose ranks are ranks_[0, n): moves those
  // after the kept ones and returns the rank of the k-th best, t. t is
  // selected on the ranks alone (plain doubles, cheaper to compare and to
  // move than candidates); one pass then keeps the candidates that rank
  // below t, and of those that rank equal to t the ones with the smallest
  // rows.
  double keep_among(Candidate* buffer, u64 kept, u64 n) {
    std::nth_element(ranks_.begin(), ranks_.begin() + (k_ - kept - 1),
                     ranks_.begin() + n);
    const double t = ranks_[k_ - kept - 1];
    u64 ties = 0;
    for (u64 i = 0; i < n; ++i) {
      const Candidate c = ties_[i];
      const double rank = rank_key(c.distance);
      buffer[kept] = c;
      kept += rank < t ? 1 : 0;
      if (rank == t) ties_[ties++] = c;
    }
    // kept < k <= kept + ties: the k-th best ranks t.
    const u64 wanted = k_ - kept;
    if (wanted < ties) {
      std::nth_element(ties_.begin(), ties_.begin() + (wanted - 1),
                       ties_.begin() + ties, CandidateLess());
    }
    std::copy(ties_.begin(), ties_.begin() + wanted, buffer + kept);
    return t;
  }

  // Sorts buffer[0, k) by rank, ties by row: a counting sort into buckets
  // of equal width between the smallest and the largest rank, several
  // buckets per candidate, then one insertion pass, which only has to move
  // the few candidates that share a bucket (the buckets are in the ranks'
  // order). A comparison sort over all k spends most of its time on
  // mispredicted branches. Ranks that are all equal, not all finite or
  // crowded into a few buckets are sorted by comparisons.
  void sort_best(Candidate* buffer) {
    double lo = HUGE_VAL;
    double hi = -HUGE_VAL;
    for (u64 i = 0; i < k_; ++i) {
      const double rank = rank_key(buffer[i].distance);
      lo = std::min(lo, rank);
      hi = std::max(hi, rank);
    }
    const u64 n_buckets = sort_counts_.size() - 1;
    const double scale = bucket_scale(lo, hi, n_buckets);
    if (scale == 0.0) {
      std::sort(buffer, buffer + k_, CandidateLess());
      return;
    }
    // sort_counts_[b + 1]: the candidates in bucket b, then the start of
    // bucket b + 1.
    std::fill(sort_counts_.begin(), sort_counts_.end(), 0);
    const double last = static_cast<double>(n_buckets - 1);
    for (u64 i = 0; i < k_; ++i) {
      const std::uint32_t b =
          bucket_of((buffer[i].distance - lo) * scale, last);
      sort_buckets_[i] = b;
      ++sort_counts_[b + 1];
    }
    for (u64 b = 1; b <= n_buckets; ++b) sort_counts_[b] += sort_counts_[b - 1];
    for (u64 i = 0; i < k_; ++i)
      ties_[sort_counts_[sort_buckets_[i]]++] = buffer[i];
    // Every rank is finite here, so the distance is its own rank.
    Candidate* c = ties_.data();
    u64 moves = 0;
    for (u64 i = 1; i < k_ && moves <= k_; ++i) {
      const Candidate x = c[i];
      u64 j = i;
      for (;
           j > 0 && (x.distance < c[j - 1].distance ||
                     (x.distance == c[j - 1].distance && x.row < c[j - 1].row));
           --j) {
        c[j] = c[j - 1];
      }
      moves += i - j;
      c[j] = x;
    }
    if (moves > k_) std::sort(c, c + k_, CandidateLess());
    std::copy(c, c + k_, buffer);
  }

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
  // Buckets of keep_best's count.
  static constexpr std::uint32_t kBuckets = 1024;
  // Buckets of sort_best per candidate, up to a most.
  static constexpr u64 kSortBucketsPerCandidate = 4;
  static constexpr u64 kSortBucketsMax = u64{1} << 20;
  // Rows of a sampling pass, at most and at least.
  static constexpr u64 kSampleMaxRows = 2048;
  static constexpr u64 kSampleMinRows = 64;

  u64 k_;
  bool sorted_;   // k <= kSortedMaxK: slots kept sorted, no buffer
  u64 capacity_;  // candidates per query row: k when sorted_, else up to 2k
  ResultSink& sink_;
  // query block rows x capacity, row qi at qi * capacity; only filled slots
  // are read
  BasicPageBuffer<Candidate> slots_;
  std::vector<u64> fill_;        // filled slots per query row of the block
  std::vector<double> worst_;    // rank of the k-th best (at the latest
                                 // selection), once k are taken
  std::vector<double> lowest_;   // smallest rank at a selection of the
                                 // row, +Inf before its first
  std::vector<double> ranks_;    // capacity, scratch of keep_best
  std::vector<Candidate> ties_;  // capacity, scratch of keep_best
  std::vector<std::uint16_t> buckets_;  // capacity, scratch of keep_best
  std::array<std::uint32_t, kBuckets> counts_;  // scratch of keep_best
  std::vector<std::uint32_t> sort_buckets_;     // k, scratch of sort_best
  std::vector<std::uint32_t> sort_counts_;      // buckets + 1, of sort_best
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
                              QueryProvider& query,
                              const std::vector<double>& cache, int metric,
                              int k, u64 block_size, bool exclude_self,
                              bool progress, ResultSink& sink) {
  BlockWalk walk(reference, query, cache,
                 check_knn_arguments(reference, query, cache.size(), metric, k,
                                     block_size, exclude_self));
  const u64 candidates =
      walk.plan().skip_self_pairs ? reference.nrow() - 1 : reference.nrow();
  KnnFold fold(static_cast<u64>(k), candidates, walk.plan(), sink);
  walk.run(fold, progress);
}

}  // namespace

#endif
