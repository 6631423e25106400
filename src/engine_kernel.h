// The arithmetic every search shares: metric codes, block sizes, the BLAS
// product of two row blocks, and the conversion of inner products into
// working distances. The four drivers run the same block walk (BlockWalk)
// and differ only in their fold step.
#ifndef ORLIVO_ENGINE_KERNEL_H
#define ORLIVO_ENGINE_KERNEL_H

#include <R_ext/BLAS.h>

#include <algorithm>
#include <cmath>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// On x86-64 the scan also has an AVX2 version, compiled for that target alone
// and chosen at run time, so the package still runs on CPUs without AVX2.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORLIVO_AVX2_SCAN 1
#endif

#include "engine_run_control.h"
#include "source_query_provider.h"
#include "source_reference_provider.h"

namespace {

constexpr int kEuclidean = 1;
constexpr int kSquaredEuclidean = 2;
constexpr int kCosine = 3;

inline void check_metric_code(int metric) {
  if (metric < kEuclidean || metric > kCosine) {
    Rcpp::stop("Unsupported metric code");
  }
}

// The largest squared row norm that a search accepts. With both norms at
// most this, q + r, the doubled inner product and every working distance
// stay finite (at most 4 times the bound). Beyond it (finite rows of
// magnitude above about 6.7e153) they would overflow to +Inf and every
// pair would tie, so the nearest rows would come back in row order.
constexpr double kMaxSquaredNorm = std::numeric_limits<double>::max() / 4;

[[noreturn]] inline void stop_norm_overflow(const char* label) {
  Rcpp::stop(
      "%s contains a row whose squared norm overflows (its values are "
      "finite but too large in magnitude)",
      label);
}

// Turns a query block's squared norms into the kernel's query norms, in
// place: plain norms for cosine (a zero-norm row has no direction), and
// squared norms clamped at 0 otherwise. The values are finite (checked as
// the block was read); their squares may still overflow.
inline void check_query_norms(std::vector<double>& norms, int metric) {
  for (double v : norms) {
    if (v > kMaxSquaredNorm) stop_norm_overflow("Query matrix");
  }
  if (metric == kCosine) {
    for (double& v : norms) {
      if (v <= 0.0) {
        Rcpp::stop("Cosine distance is undefined for zero-norm query rows");
      }
      v = std::sqrt(v);
    }
  } else {
    for (double& v : norms) {
      if (v < 0.0) v = 0.0;
    }
  }
}

// product (rc x qc, column-major, leading dimension rc) = reference block
// (rc x p, column-major, leading dimension ld: a copied block has ld = rc,
// rows used in place the storage's column stride) times the transposed
// query block (qc x p): column i of the product holds query row i's inner
// products with the block's reference rows. Every entry is overwritten
// (BETA = 0), so the buffer is not cleared. Callers guarantee
// 1 <= rc <= ld <= INT_MAX and 1 <= qc, p <= INT_MAX.
inline void multiply_blocks(const double* reference_block, u64 ld, u64 rc,
                            const double* query_block, u64 qc, u64 p,
                            std::vector<double>& product) {
  if (product.size() < rc * qc) product.resize(rc * qc);
  const int m = static_cast<int>(rc);
  const int lda = static_cast<int>(ld);
  const int n = static_cast<int>(qc);
  const int k = static_cast<int>(p);
  const double one = 1.0;
  const double zero = 0.0;
  F77_CALL(dgemm)
  ("N", "T", &m, &n, &k, &one, reference_block, &lda, query_block, &n, &zero,
   product.data(), &m FCONE FCONE);
}

// Working distance from an inner product d, a query norm q and a reference
// norm r: the squared Euclidean distance clamped at 0 (metrics 1 and 2) or
// 1 - cosine similarity with the similarity clamped to [-1, 1] (metric 3).
template <int Metric>
inline double pair_distance(double d, double q, double r) {
  if constexpr (Metric == kCosine) {
    const double den = r * q;
    if (den <= 0.0)
      Rcpp::stop("Cosine distance is undefined for zero-norm rows");
    const double c = d / den;
    if (c > 1.0) return 0.0;
    return c < -1.0 ? 2.0 : 1.0 - c;  // NaN stays NaN
  } else {
    const double s = (q + r) - (d + d);
    return s < 0.0 ? 0.0 : s;  // NaN stays NaN
  }
}

// The value working distances are compared with, inclusively.
inline double radius_threshold(double radius, int metric) {
  return metric == kEuclidean ? radius * radius : radius;
}

// The distance handed to R or written to an output: the Euclidean distance
// is searched on squares and the root taken only here.
inline double reported_distance(double working, int metric) {
  if (metric != kEuclidean) return working;
  return std::sqrt(working < 0.0 ? 0.0 : working);
}

// Rows per block on one side: at least 1, at most the side's rows, and
// never more than a BLAS int holds.
inline u64 block_rows(u64 block_size, u64 rows) {
  return std::max<u64>(1, std::min({block_size, rows, kIntMax}));
}

// Whether the distance scan may use AVX2: this build has the AVX2 scan and
// the CPU and the OS support it. Both scans give identical results.
inline bool use_avx2_scan() {
#if defined(ORLIVO_AVX2_SCAN)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// One query row's working distances to the rows of a reference block, as a
// driver's fold step sees them. Two kinds share one interface:
//   double operator()(u64 r): the working distance to reference row rs + r;
//   scan<Inclusive>(from, to, bound, visit): calls visit(r, distance) for
//     every r in [from, to), in ascending order, whose distance is below
//     `bound` (at most `bound` when Inclusive); visit returns the bound for
//     the rows after it. NaN distances never pass.
//
// Cosine distances, computed into the product block beforehand (their
// computation can fail, so it stays out of the scan).
class ComputedDistances {
 public:
  explicit ComputedDistances(const double* dist) : dist_(dist) {}
  double operator()(u64 r) const { return dist_[r]; }

  template <bool Inclusive, class Visit>
  void scan(u64 from, u64 to, double bound, Visit&& visit) const {
    for (u64 r = from; r < to; ++r) {
      const double d = dist_[r];
      if (Inclusive ? d <= bound : d < bound) bound = visit(r, d);
    }
  }

 private:
  const double* dist_;
};

// The rounding error of the inner-product form of a squared distance,
// (q + r) - 2 d, per unit of q + r, where q and r are the two squared norms
// computed from p columns: the dot product (summed by the BLAS in any order,
// with or without fused operations) and the query norm are each off by at
// most gamma_p = p u / (1 - p u) times their magnitudes, the reference norm
// (extended precision) and the two final operations by a few u, u = 2^-53;
// in all at most (2p + 5) u (Q + R). The direct distance that decides is
// itself within (p / 4 + 2) u of the exact one, and the filter's limit,
// bound + slack, is rounded too: these add at most (p / 2 + 6) u (Q + R)
// where the bound is below the largest possible distance, 2 (Q + R).
// (4p + 16) u leaves a margin of more than half of that sum.
inline double expansion_error_factor(u64 p) {
  return (4.0 * static_cast<double>(p) + 16.0) * 0x1p-53;
}

// The squared distance of two rows by direct differences, a and b holding
// the p values of each contiguously: the differences and their squares in
// double, summed in four interleaved sums (column c into sum c % 4, in
// ascending order) that are then added as (s0 + s1) + (s2 + s3). All terms
// are non-negative, so the result is within (p / 4 + 2) u of the exact sum
// of the squares, u = 2^-53, a few ulps in practice, whatever the distance
// of the rows from the origin and however the BLAS orders its sums. SSE2
// does the same IEEE operations, two sums per register.
inline double direct_squared_distance(const double* a, const double* b, u64 p) {
  u64 c = 0;
#if defined(__SSE2__)
  __m128d s01 = _mm_setzero_pd();
  __m128d s23 = _mm_setzero_pd();
  for (; c + 4 <= p; c += 4) {
    const __m128d d01 = _mm_sub_pd(_mm_loadu_pd(a + c), _mm_loadu_pd(b + c));
    const __m128d d23 =
        _mm_sub_pd(_mm_loadu_pd(a + c + 2), _mm_loadu_pd(b + c + 2));
    s01 = _mm_add_pd(s01, _mm_mul_pd(d01, d01));
    s23 = _mm_add_pd(s23, _mm_mul_pd(d23, d23));
  }
  double sum[4];
  _mm_storeu_pd(sum, s01);
  _mm_storeu_pd(sum + 2, s23);
#else
  double sum[4] = {0.0, 0.0, 0.0, 0.0};
  for (; c + 4 <= p; c += 4) {
    for (u64 j = 0; j < 4; ++j) {
      const double d = a[c + j] - b[c + j];
      sum[j] = sum[j] + d * d;
    }
  }
#endif
  for (u64 j = 0; c < p; ++c, ++j) {
    const double d = a[c] - b[c];
    sum[j] = sum[j] + d * d;
  }
  return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

// The reference block's rows made contiguous, once the first direct
// distance of a block needs them: read where they were multiplied, a row's
// p values lie a whole column apart, and the product blocks scanned in
// between have pushed them out of the nearer caches; a transposed copy
// costs less than those misses as soon as a few dozen rows are needed.
class RowMajorBlock {
 public:
  // The block of rc rows whose column c starts at rows + c * ld.
  void reset(const double* rows, u64 ld, u64 rc, u64 p) {
    rows_ = rows;
    ld_ = ld;
    rc_ = rc;
    p_ = p;
    ready_ = false;
  }

  // Row r's p values, contiguous.
  const double* row(u64 r) {
    if (!ready_) fill();
    return data_.data() + r * p_;
  }

 private:
  void fill() {
    if (data_.size() < rc_ * p_) data_.resize(rc_ * p_);
    // Eight rows at a time, so that both sides stay in a few cache lines.
    constexpr u64 kTile = 8;
    for (u64 r0 = 0; r0 < rc_; r0 += kTile) {
      const u64 r1 = std::min(rc_, r0 + kTile);
      for (u64 c = 0; c < p_; ++c) {
        const double* from = rows_ + c * ld_;
        for (u64 r = r0; r < r1; ++r) data_[r * p_ + c] = from[r];
      }
    }
    ready_ = true;
  }

  const double* rows_ = nullptr;
  u64 ld_ = 0;
  u64 rc_ = 0;
  u64 p_ = 0;
  bool ready_ = false;
  std::vector<double> data_;  // rc x p, row-major; it only grows
};

// Squared Euclidean distances from the product block's inner products. The
// inner-product form is only a filter: its error is at most `slack` (one
// bound for the query row against the whole reference block), so a row
// whose inner-product distance exceeds the bound by more than that cannot
// pass, and every row that may pass is decided, and handed on, with its
// distance by direct differences from the rows in the block buffers. Most
// rows fail the filter, so the scan tests eight rows at a time with AVX2,
// or two with SSE2 (the same IEEE operations, lane by lane).
class EuclideanDistances {
 public:
  // query_row: the query row's p values, contiguous (see operator()).
  EuclideanDistances(const double* dot, double q, const double* ref_norms,
                     const double* query_row, RowMajorBlock& ref_rows, u64 p,
                     double slack, bool avx2)
      : dot_(dot),
        q_(q),
        ref_norms_(ref_norms),
        query_row_(query_row),
        ref_rows_(ref_rows),
        p_(p),
        slack_(slack),
        avx2_(avx2) {}

  // Without a query row (the internal routine that compares the SSE2 and
  // AVX2 filters on given inner products, which has no rows), the clamped
  // inner-product distance decides instead.
  double operator()(u64 r) const {
    if (query_row_ == nullptr) {
      return pair_distance<kEuclidean>(dot_[r], q_, ref_norms_[r]);
    }
    return direct_squared_distance(query_row_, ref_rows_.row(r), p_);
  }

  template <bool Inclusive, class Visit>
  void scan(u64 from, u64 to, double bound, Visit&& visit) const {
    // A slack that overflowed leaves nothing to filter with.
    if (!(slack_ < HUGE_VAL)) {
      for (u64 r = from; r < to; ++r)
        bound = decide<Inclusive>(r, bound, visit);
      return;
    }
#if defined(ORLIVO_AVX2_SCAN)
    if (avx2_) {
      scan_avx2<Inclusive>(from, to, bound, visit);
      return;
    }
#endif
    u64 r = from;
#if defined(__SSE2__)
    const __m128d q = _mm_set1_pd(q_);
    __m128d limit = _mm_set1_pd(bound + slack_);
    for (; r + 2 <= to; r += 2) {
      const __m128d d = _mm_loadu_pd(dot_ + r);
      // Unclamped (q + r) - (d + d): clamping only raises a negative value
      // to 0, which passes any limit that the clamped value passes.
      const __m128d s = _mm_sub_pd(_mm_add_pd(q, _mm_loadu_pd(ref_norms_ + r)),
                                   _mm_add_pd(d, d));
      const int hits = _mm_movemask_pd(_mm_cmple_pd(s, limit));
      if (hits != 0) {
        if (hits & 1) bound = decide<Inclusive>(r, bound, visit);
        if (hits & 2) bound = decide<Inclusive>(r + 1, bound, visit);
        limit = _mm_set1_pd(bound + slack_);
      }
    }
#endif
    for (; r < to; ++r) bound = visit_if<Inclusive>(r, bound, visit);
  }

 private:
#if defined(ORLIVO_AVX2_SCAN)
  // The SSE2 scan's test on eight rows per step, in two 4-lane halves.
  // Compiled for AVX2 without FMA, so no operation is fused.
  template <bool Inclusive, class Visit>
  __attribute__((target("avx2"))) void scan_avx2(u64 from, u64 to, double bound,
                                                 Visit& visit) const {
    u64 r = from;
    const __m256d q = _mm256_set1_pd(q_);
    __m256d limit = _mm256_set1_pd(bound + slack_);
    for (; r + 8 <= to; r += 8) {
      const __m256d d0 = _mm256_loadu_pd(dot_ + r);
      const __m256d d1 = _mm256_loadu_pd(dot_ + r + 4);
      const __m256d s0 =
          _mm256_sub_pd(_mm256_add_pd(q, _mm256_loadu_pd(ref_norms_ + r)),
                        _mm256_add_pd(d0, d0));
      const __m256d s1 =
          _mm256_sub_pd(_mm256_add_pd(q, _mm256_loadu_pd(ref_norms_ + r + 4)),
                        _mm256_add_pd(d1, d1));
      unsigned hits =
          static_cast<unsigned>(
              _mm256_movemask_pd(_mm256_cmp_pd(s0, limit, _CMP_LE_OQ))) |
          static_cast<unsigned>(
              _mm256_movemask_pd(_mm256_cmp_pd(s1, limit, _CMP_LE_OQ)))
              << 4;
      if (hits != 0) {
        // In ascending row order; each row is decided against the bound as
        // the rows before it left it.
        do {
          const u64 row = r + static_cast<u64>(__builtin_ctz(hits));
          bound = decide<Inclusive>(row, bound, visit);
          hits &= hits - 1;
        } while (hits != 0);
        limit = _mm256_set1_pd(bound + slack_);
      }
    }
    for (; r < to; ++r) bound = visit_if<Inclusive>(r, bound, visit);
  }
#endif

  // The filter for one row, then the decision.
  template <bool Inclusive, class Visit>
  double visit_if(u64 r, double bound, Visit& visit) const {
    const double s = (q_ + ref_norms_[r]) - (dot_[r] + dot_[r]);
    if (s <= bound + slack_) return decide<Inclusive>(r, bound, visit);
    return bound;
  }

  // The decision on the direct distance, which is also what is handed on.
  template <bool Inclusive, class Visit>
  double decide(u64 r, double bound, Visit& visit) const {
    const double d = (*this)(r);
    if (Inclusive ? d <= bound : d < bound) return visit(r, d);
    return bound;
  }

  const double* dot_;
  double q_;
  const double* ref_norms_;
  const double* query_row_;
  RowMajorBlock& ref_rows_;
  u64 p_;
  double slack_;
  bool avx2_;
};

// The block walk: every query block against every reference block, one
// dgemm per pair, working distances handed to a driver's fold step.
//
// The driver (a template parameter, so the fold is inlined: no virtual
// call per pair) provides
//   void begin_block(u64 qs, u64 qc);
//   template <class Distances>
//   void fold(u64 qi, u64 rs, const Distances& dist, u64 from, u64 to);
//   void end_block(u64 qs, u64 qc);
//   bool wants(u64 q, u64 rs);
// `fold` receives query row qs + qi's working distances to reference rows
// rs + r for r in [from, to); the row's self pair is left out by splitting
// the range around it. `wants` tells whether query row q needs the
// reference block starting at row rs at all: a block that no row of the
// query block wants is not multiplied, and a row that does not want it is
// not folded.
class BlockWalk {
 public:
  BlockWalk(ReferenceProvider& reference, QueryProvider& query,
            const std::vector<double>& cache, int metric, u64 block_size,
            bool exclude_self)
      : reference_(reference),
        query_(query),
        cache_(cache),
        metric_(metric),
        exclude_self_(exclude_self),
        first_row_(query.first_row()),
        n_query_(query.nrow()),
        n_ref_(reference.nrow()),
        p_(reference.ncol()),
        qb_(block_rows(block_size, n_query_)),
        rb_(block_rows(block_size, n_ref_)) {
    if (p_ > kIntMax) {
      Rcpp::stop(
          "Matrices with more than 2147483647 columns are not supported");
    }
    if (metric_ != kCosine) {
      // The largest squared norm of each reference block, for the error
      // bound of the block's inner-product distances.
      block_max_norm_.reserve((n_ref_ + rb_ - 1) / rb_);
      for (u64 rs = 0; rs < n_ref_; rs += rb_) {
        const u64 rc = std::min(rb_, n_ref_ - rs);
        block_max_norm_.push_back(
            *std::max_element(cache_.begin() + rs, cache_.begin() + rs + rc));
      }
    }
  }

  template <class Driver>
  void run(Driver& driver, bool progress) {
    switch (metric_) {
      case kEuclidean:
      case kSquaredEuclidean:
        run_metric<kEuclidean>(driver, progress);
        break;
      default:
        run_metric<kCosine>(driver, progress);
    }
  }

 private:
  template <int Metric, class Driver>
  void run_metric(Driver& driver, bool progress) {
    for (u64 qs = 0; qs < n_query_; qs += qb_) {
      const u64 qc = std::min(qb_, n_query_ - qs);
      polls_.poll();
      query_.read_block(qs, qc, query_block_, query_norms_);
      check_query_norms(query_norms_, metric_);
      if constexpr (Metric != kCosine) prepare_query_rows(qc);
      driver.begin_block(qs, qc);
      for (u64 rs = 0; rs < n_ref_; rs += rb_) {
        const u64 rc = std::min(rb_, n_ref_ - rs);
        // Double: rc * qc * p can exceed 64 bits.
        polls_.poll_if_due(
            (static_cast<double>(rc) * static_cast<double>(qc) + 64.0) *
            static_cast<double>(p_));
        if (!wanted(driver, qs, qc, rs)) continue;
        // Double storage in memory with one column stride is multiplied
        // where it is; anything else (float, separated columns, a matrix
        // read from its file) is copied into the reference block first.
        u64 ld = rc;
        const double* rows = reference_.rows_in_place(rs, ld);
        if (rows == nullptr) {
          reference_.read_block(rs, rc, reference_block_);
          rows = reference_block_.data();
          ld = rc;
        }
        current_ ^= 1;
        multiply_blocks(rows, ld, rc, query_block_.data(), qc, p_,
                        products_[current_]);
        fold_product<Metric>(driver, qs, qc, rs, rc, rows, ld);
      }
      driver.end_block(qs, qc);
      if (progress) report_progress(qs + qc, n_query_);
    }
  }

  template <class Driver>
  static bool wanted(Driver& driver, u64 qs, u64 qc, u64 rs) {
    for (u64 qi = 0; qi < qc; ++qi) {
      if (driver.wants(qs + qi, rs)) return true;
    }
    return false;
  }

  // For the Euclidean metrics: shifts the query block as the reference is
  // shifted, with the squared norms of the shifted rows (summed column by
  // column, as the query provider sums them), and copies it row by row
  // into query_rows_ for the direct distances.
  void prepare_query_rows(u64 qc) {
    const std::vector<double>& shift = reference_.shift();
    if (!shift.empty()) {
      subtract_shift(shift, query_block_.data(), qc);
      std::fill(query_norms_.begin(), query_norms_.begin() + qc, 0.0);
      for (u64 c = 0; c < p_; ++c) {
        const double* column = query_block_.data() + c * qc;
        for (u64 i = 0; i < qc; ++i) {
          query_norms_[i] = column[i] * column[i] + query_norms_[i];
        }
      }
    }
    query_rows_.resize(qc * p_);
    for (u64 c = 0; c < p_; ++c) {
      const double* column = query_block_.data() + c * qc;
      for (u64 i = 0; i < qc; ++i) query_rows_[i * p_ + c] = column[i];
    }
  }

  // Hands each column of the product block (one query row's inner products
  // with the block's reference rows) to the driver as working distances.
  // `rows` and `ld` are the reference rows that were multiplied.
  template <int Metric, class Driver>
  void fold_product(Driver& driver, u64 qs, u64 qc, u64 rs, u64 rc,
                    const double* rows, u64 ld) {
    const double* ref_norms = cache_.data() + rs;
    if constexpr (Metric != kCosine) ref_rows_.reset(rows, ld, rc, p_);
    for (u64 qi = 0; qi < qc; ++qi) {
      const u64 i = qs + qi;
      if (!driver.wants(i, rs)) continue;
      // The self pair, if it falls in this reference block, is skipped
      // before any arithmetic; skip == rc means none. g is the query row's
      // own reference row.
      const u64 g = first_row_ + i;
      const u64 skip = (exclude_self_ && g >= rs && g < rs + rc) ? g - rs : rc;
      double* column = products_[current_].data() + qi * rc;
      const double q = query_norms_[qi];
      if constexpr (Metric == kCosine) {
        for (u64 r = 0; r < rc; ++r) {
          if (r != skip) {
            column[r] = pair_distance<kCosine>(column[r], q, ref_norms[r]);
          }
        }
        fold_row(driver, qi, rs, rc, skip, ComputedDistances(column));
      } else {
        const double slack = error_factor_ * (q + block_max_norm_[rs / rb_]);
        fold_row(driver, qi, rs, rc, skip,
                 EuclideanDistances(column, q, ref_norms,
                                    query_rows_.data() + qi * p_, ref_rows_, p_,
                                    slack, avx2_));
      }
    }
  }

  template <class Driver, class Distances>
  static void fold_row(Driver& driver, u64 qi, u64 rs, u64 rc, u64 skip,
                       const Distances& dist) {
    if (skip < rc) {
      driver.fold(qi, rs, dist, 0, skip);
      driver.fold(qi, rs, dist, skip + 1, rc);
    } else {
      driver.fold(qi, rs, dist, 0, rc);
    }
  }

  ReferenceProvider& reference_;
  QueryProvider& query_;
  const std::vector<double>& cache_;
  int metric_;
  bool exclude_self_;
  u64 first_row_;  // the reference row of query row 0 (see QueryProvider)
  bool avx2_ = use_avx2_scan();
  u64 n_query_;
  u64 n_ref_;
  u64 p_;
  u64 qb_;
  u64 rb_;
  double error_factor_ = expansion_error_factor(p_);
  std::vector<double> block_max_norm_;  // per reference block (Euclidean)
  // Reused across blocks; they only grow.
  std::vector<double> query_block_;      // qc x p, column-major, ld qc
  std::vector<double> query_norms_;      // qc
  std::vector<double> query_rows_;       // qc x p, row-major (Euclidean)
  RowMajorBlock ref_rows_;               // for the direct distances
  std::vector<double> reference_block_;  // rc x p, column-major, ld rc;
                                         // unused when rows are in place
  // Two product blocks (rc x qc, column-major, ld rc), multiplied into in
  // turn: with a multithreaded BLAS, writing the next product over the
  // block that R's thread has just scanned first has to take its cache
  // lines back from that core. Alternating measured 4 to 11% faster with
  // two OpenBLAS threads (radius count, p = 8 to 128).
  std::vector<double> products_[2];
  int current_ = 0;  // the block of the latest multiplication
  InterruptPolls polls_;
};

}  // namespace

#endif
