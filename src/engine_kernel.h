// The arithmetic every search shares: metric codes, block sizes, the BLAS
// product of two row blocks, and the conversion of inner products into
// working distances. The four drivers run the same block walk (BlockWalk)
// and differ only in their fold step.
#ifndef ORLIVO_ENGINE_KERNEL_H
#define ORLIVO_ENGINE_KERNEL_H

#include <R_ext/BLAS.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

// Turns a query block's squared norms into the kernel's query norms, in
// place: plain norms for cosine (a zero-norm row has no direction), and
// squared norms clamped at 0 otherwise.
inline void check_query_norms(std::vector<double>& norms, int metric) {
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

// Whether the distance scan may use AVX2: the CPU and the OS support it and
// the environment variable ORLIVO_NO_AVX2 is unset or empty (it forces the
// SSE2 scan, so that both scans can be tested on one machine). Both scans
// give identical results.
inline bool use_avx2_scan() {
#if defined(ORLIVO_AVX2_SCAN)
  const char* off = std::getenv("ORLIVO_NO_AVX2");
  return (off == nullptr || off[0] == '\0') && __builtin_cpu_supports("avx2");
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

// Squared Euclidean distances, computed from the product block's inner
// products while scanning. Most rows fail the bound, so the scan tests
// eight rows at a time with AVX2, or two with SSE2 (the same IEEE
// operations, lane by lane), and computes a row's exact working distance
// only when it may pass.
class EuclideanDistances {
 public:
  EuclideanDistances(const double* dot, double q, const double* ref_norms,
                     bool avx2)
      : dot_(dot), q_(q), ref_norms_(ref_norms), avx2_(avx2) {}

  double operator()(u64 r) const {
    return pair_distance<kEuclidean>(dot_[r], q_, ref_norms_[r]);
  }

  template <bool Inclusive, class Visit>
  void scan(u64 from, u64 to, double bound, Visit&& visit) const {
#if defined(ORLIVO_AVX2_SCAN)
    if (avx2_) {
      scan_avx2<Inclusive>(from, to, bound, visit);
      return;
    }
#endif
    u64 r = from;
#if defined(__SSE2__)
    const __m128d q = _mm_set1_pd(q_);
    __m128d limit = _mm_set1_pd(bound);
    for (; r + 2 <= to; r += 2) {
      const __m128d d = _mm_loadu_pd(dot_ + r);
      // Unclamped (q + r) - (d + d): clamping only raises a negative value
      // to 0, so a row failing the bound here fails it clamped too.
      const __m128d s = _mm_sub_pd(_mm_add_pd(q, _mm_loadu_pd(ref_norms_ + r)),
                                   _mm_add_pd(d, d));
      const int hits = _mm_movemask_pd(Inclusive ? _mm_cmple_pd(s, limit)
                                                 : _mm_cmplt_pd(s, limit));
      if (hits != 0) {
        if (hits & 1) bound = visit_if<Inclusive>(r, bound, visit);
        if (hits & 2) bound = visit_if<Inclusive>(r + 1, bound, visit);
        limit = _mm_set1_pd(bound);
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
  __attribute__((target("avx2"))) void scan_avx2(u64 from, u64 to,
                                                  double bound,
                                                  Visit& visit) const {
    constexpr int kCompare = Inclusive ? _CMP_LE_OQ : _CMP_LT_OQ;
    u64 r = from;
    const __m256d q = _mm256_set1_pd(q_);
    __m256d limit = _mm256_set1_pd(bound);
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
              _mm256_movemask_pd(_mm256_cmp_pd(s0, limit, kCompare))) |
          static_cast<unsigned>(
              _mm256_movemask_pd(_mm256_cmp_pd(s1, limit, kCompare)))
              << 4;
      if (hits != 0) {
        // In ascending row order; each row is tested against the bound as
        // the rows before it left it.
        do {
          const u64 row = r + static_cast<u64>(__builtin_ctz(hits));
          bound = visit_if<Inclusive>(row, bound, visit);
          hits &= hits - 1;
        } while (hits != 0);
        limit = _mm256_set1_pd(bound);
      }
    }
    for (; r < to; ++r) bound = visit_if<Inclusive>(r, bound, visit);
  }
#endif

  template <bool Inclusive, class Visit>
  double visit_if(u64 r, double bound, Visit& visit) const {
    const double d = (*this)(r);
    if (Inclusive ? d <= bound : d < bound) return visit(r, d);
    return bound;
  }

  const double* dot_;
  double q_;
  const double* ref_norms_;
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
      poll_interrupt();
      query_.read_block(qs, qc, query_block_, query_norms_);
      check_query_norms(query_norms_, metric_);
      driver.begin_block(qs, qc);
      for (u64 rs = 0; rs < n_ref_; rs += rb_) {
        const u64 rc = std::min(rb_, n_ref_ - rs);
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
        fold_product<Metric>(driver, qs, qc, rs, rc);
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

  // Hands each column of the product block (one query row's inner products
  // with the block's reference rows) to the driver as working distances.
  template <int Metric, class Driver>
  void fold_product(Driver& driver, u64 qs, u64 qc, u64 rs, u64 rc) {
    const double* ref_norms = cache_.data() + rs;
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
        fold_row(driver, qi, rs, rc, skip,
                 EuclideanDistances(column, q, ref_norms, avx2_));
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
  // Reused across blocks; they only grow.
  std::vector<double> query_block_;      // qc x p, column-major, ld qc
  std::vector<double> query_norms_;      // qc
  std::vector<double> reference_block_;  // rc x p, column-major, ld rc;
                                         // unused when rows are in place
  // Two product blocks (rc x qc, column-major, ld rc), multiplied into in
  // turn: with a multithreaded BLAS, writing the next product over the
  // block that R's thread has just scanned first has to take its cache
  // lines back from that core. Alternating measured 4 to 11% faster with
  // two OpenBLAS threads (radius count, p = 8 to 128).
  std::vector<double> products_[2];
  int current_ = 0;  // the block of the latest multiplication
};

}  // namespace

#endif
