// The k-NN search's candidates: their order, the sorted insertion of a
// small k, and the selections and final sort of a large k's buffer.
#ifndef ORLIVO_ENGINE_KNN_SELECT_H
#define ORLIVO_ENGINE_KNN_SELECT_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common.h"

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

// Places c into buffer[0, pos], of which buffer[0, pos) is sorted, and
// drops what was at buffer[pos]. c goes after the candidates that rank
// equal to it: their rows are smaller.
ORLIVO_ALWAYS_INLINE void insert_sorted(Candidate* buffer, u64 pos,
                                        const Candidate& c) {
  const double key = rank_key(c.distance);
  while (pos > 0 && rank_key(buffer[pos - 1].distance) > key) {
    buffer[pos] = buffer[pos - 1];
    --pos;
  }
  buffer[pos] = c;
}

// A large k's buffer of candidates per query row (see KnnFold): the
// selection that keeps the k best of a full buffer, and the sort of the k
// kept at the end, with their scratch, shared by the rows of a block.
class CandidateSelection {
 public:
  // k best kept of up to `capacity` candidates; `sorted`: the search keeps
  // its k slots sorted itself and needs none of this.
  CandidateSelection(u64 k, u64 capacity, bool sorted)
      : k_(k),
        ranks_(capacity),
        ties_(capacity),
        buckets_(capacity),
        sort_buckets_(sorted ? 0 : k),
        sort_counts_(
            sorted
                ? 0
                : std::min(kSortBucketsPerCandidate * k, kSortBucketsMax) + 1) {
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
  // The low value, `lowest`, is the smallest rank of an earlier selection
  // of the row in the query block (+Inf before the first), which saves a pass:
  // few later candidates rank below it, and those only crowd the first bucket.
  // When the k-th best falls in that bucket (candidates that come nearer and
  // nearer, as in a reference sorted away from the query) the low value is
  // taken afresh. A buffer whose ranks are all equal or not all finite is
  // chosen among whole.
  double keep_best(Candidate* buffer, u64 fill, double worst, double& lowest) {
    for (bool fresh = false;; fresh = true) {
      double lo = lowest;
      if (fresh || !(lo < worst)) {
        lo = HUGE_VAL;
        for (u64 i = 0; i < fill; ++i) {
          lo = std::min(lo, rank_key(buffer[i].distance));
        }
        lowest = lo;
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

 private:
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

  // Buckets of keep_best's count.
  static constexpr std::uint32_t kBuckets = 1024;
  // Buckets of sort_best per candidate, up to a most.
  static constexpr u64 kSortBucketsPerCandidate = 4;
  static constexpr u64 kSortBucketsMax = u64{1} << 20;

  u64 k_;
  std::vector<double> ranks_;           // capacity, scratch of keep_best
  std::vector<Candidate> ties_;         // capacity, scratch of keep_best
  std::vector<std::uint16_t> buckets_;  // capacity, scratch of keep_best
  std::array<std::uint32_t, kBuckets> counts_;  // scratch of keep_best
  std::vector<std::uint32_t> sort_buckets_;     // k, scratch of sort_best
  std::vector<std::uint32_t> sort_counts_;      // buckets + 1, of sort_best
};

}  // namespace

#endif
