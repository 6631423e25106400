// The block walk every search shares: the walk over all pairs of blocks
// (BlockWalk) that a search plan lays out, with its interrupt polls. The
// four drivers run the same walk and differ only in their fold step.
#ifndef ORLIVO_ENGINE_BLOCK_WALK_H
#define ORLIVO_ENGINE_BLOCK_WALK_H

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "engine_block_views.h"
#include "engine_error.h"
#include "engine_metric.h"
#include "engine_products.h"
#include "engine_query_block.h"
#include "engine_read_ahead.h"
#include "engine_reference_cache.h"
#include "engine_row_block.h"
#include "engine_run_control.h"
#include "engine_sample_pass.h"
#include "engine_scan.h"
#include "engine_search_plan.h"
#include "source_query_provider.h"
#include "source_reference_provider.h"

namespace {

// The block walk: every query block against every reference block, one
// BLAS product per pair (dgemm, or sgemm for squared L2 where it can),
// working distances handed to a driver's fold step.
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
  // cache: the reference rows' kernel norms, filled as the walk first
  // reads each block where the search computes them; control: polled for
  // interrupts and told the progress.
  BlockWalk(ReferenceProvider& reference, QueryProvider& query,
            ReferenceCache& cache, const SearchPlan& plan, RunControl& control)
      : reference_(reference),
        query_(query),
        cache_(cache),
        plan_(plan),
        first_row_(query.first_row()),
        n_query_(query.nrow()),
        n_ref_(reference.nrow()),
        p_(reference.ncol()),
        qb_(plan.query_block_rows),
        rb_(plan.reference_block_rows),
        query_block_(p_),
        read_ahead_(reference, plan.reference_read_rows),
        control_(control),
        polls_(control) {
    if (p_ > kIntMax) {
      fail("Matrices with more than 2147483647 columns are not supported");
    }
    // Each block's largest squared norm (squared L2, for the error bound
    // of its inner-product distances) or smallest norm (cosine, for the
    // filter's bound), NaN until the block is first walked.
    block_norm_.assign((n_ref_ + rb_ - 1) / rb_,
                       std::numeric_limits<double>::quiet_NaN());
    if (plan_.kernel == Kernel::kSquaredL2) {
      precision_.set_up(!reference_.shift().empty());
    } else {
      ref_scales_.resize(n_ref_);
    }
  }

  const SearchPlan& plan() const { return plan_; }

  // The instruction set is chosen here, once per search. The cosine
  // scans have a single version; it chooses only how their rows are copied.
  template <class Driver>
  void run(Driver& driver) {
    with_simd(simd_, [&](auto simd) {
      constexpr Simd S = decltype(simd)::value;
      if (plan_.kernel == Kernel::kCosine) {
        run_kernel<Kernel::kCosine, S>(driver);
      } else {
        run_kernel<Kernel::kSquaredL2, S>(driver);
      }
    });
  }

 private:
  template <Kernel K, Simd S, class Driver>
  void run_kernel(Driver& driver) {
    // No query block reads the reference: its checks run all the same.
    if (n_query_ == 0) cache_.complete_now();
    for (u64 qs = 0; qs < n_query_; qs += qb_) {
      const u64 qc = std::min(qb_, n_query_ - qs);
      polls_.poll();
      query_block_.read(query_, qs, qc);
      if constexpr (K == Kernel::kSquaredL2) {
        query_block_.prepare_squared_l2(qc, reference_.shift(), precision_);
      } else {
        query_block_.prepare_cosine(qc);
      }
      driver.begin_block(qs, qc);
      if constexpr (kSampling<Driver>) {
        const u64 s = driver.sample_rows();
        if (s > 0) fold_sample<K, S>(driver, qs, qc, s);
      }
      walk_reference<K, S>(
          driver, qs, qc,
          {query_block_.block(), query_block_.single(precision_), qc, nullptr});
      if constexpr (kSampling<Driver>) {
        if (driver.walk_again(qc)) walk_again<K, S>(driver, qs, qc);
      }
      driver.end_block(qs, qc);
      control_.report_progress(qs + qc, n_query_);
    }
  }

  // Query block [qs, qs + qc) against every reference block that some of
  // its rows want.
  template <Kernel K, Simd S, class Driver>
  void walk_reference(Driver& driver, u64 qs, u64 qc, const QueryRows& query) {
    for (u64 rs = 0; rs < n_ref_; rs += rb_) {
      const u64 rc = std::min(rb_, n_ref_ - rs);
      // Double: rc * qc * p can exceed 64 bits.
      polls_.poll_if_due(
          (static_cast<double>(rc) * static_cast<double>(query.n) + 64.0) *
          static_cast<double>(p_));
      // A block whose cache values are not known yet is read even where
      // no query row wants it: the first query block fills the whole
      // cache, so every row is checked before any result is written.
      const bool fill = rs + rc > cache_.ready();
      if (!fill && !wanted(driver, qs, qc, rs)) continue;
      // Double storage in memory with one column stride is multiplied
      // where it is; anything else (float, separated columns, a matrix
      // read from its file) is copied into the reference block first.
      u64 ld = rc;
      const double* rows = reference_.rows_in_place(rs, ld);
      const double* direct = rows;
      if (rows == nullptr) rows = read_ahead_.rows(rs, rc, ld, direct);
      if (fill) cache_.fill(rs, rc, rows, ld);
      const double* cache = cache_.data() + rs;
      double& block_norm = block_norm_[rs / rb_];
      if (std::isnan(block_norm)) {
        block_norm = block_kernel_norm<K == Kernel::kSquaredL2>(cache, rc);
      }
      if (fill && !wanted(driver, qs, qc, rs)) continue;
      const BlockNorms norms =
          K == Kernel::kSquaredL2
              ? BlockNorms{cache, block_norm, nullptr, 0.0,
                           plan_.skip_self_pairs}
              : BlockNorms{cache, 0.0,
                           inverse_norms(cache, rc, block_inverse_norms_),
                           block_norm, plan_.skip_self_pairs};
      const float* single = nullptr;
      if (query.single != nullptr && precision_.block_single() &&
          precision_.begin_reference_block(block_norm)) {
        reference_single_.reserve(rc * p_);
        to_single(rows, ld, rc, p_, precision_.reference_exponent(),
                  reference_single_.data());
        single = reference_single_.data();
      }
      multiply_and_fold<K, S>(driver, qs, qc, query, rs, rc,
                              {rows, direct, ld, false}, single, norms);
    }
  }

  // Multiplies reference rows [rs, rs + rc) (`rows`) by the query rows
  // and hands the product to fold_product: in single precision where
  // `single` holds the same rows as floats (rc x p, ld rc; then
  // query.single is set too), in double otherwise.
  template <Kernel K, Simd S, class Driver>
  void multiply_and_fold(Driver& driver, u64 qs, u64 qc, const QueryRows& query,
                         u64 rs, u64 rc, const ReferenceRows& rows,
                         const float* single, const BlockNorms& norms) {
    if constexpr (K == Kernel::kSquaredL2) {
      if (single != nullptr) {
        float* product = single_products_.next(rc * query.n);
        multiply_blocks(single, rc, rc, query.single, query.n, p_, product);
        const u64 misses = precision_.misses();
        fold_product<K, S>(driver, qs, qc, query, rs, rc, rows, norms, product);
        precision_.watch_misses(precision_.misses() - misses, rc * query.n);
        return;
      }
    }
    double* product = products_.next(rc * query.n);
    multiply_blocks(rows.product, rows.ld, rc, query.block, query.n, p_,
                    product);
    fold_product<K, S>(driver, qs, qc, query, rs, rc, rows, norms, product);
  }

  // The second walk of a sampling driver, over the rows it still wants
  // (those of the first reference block stand for all). With the squared
  // L2 kernel only those rows are multiplied: their distances are direct
  // ones, the same from any product. Cosine multiplies the whole query
  // block again, as in the first walk (its distances are direct ones too).
  template <Kernel K, Simd S, class Driver>
  void walk_again(Driver& driver, u64 qs, u64 qc) {
    if constexpr (K == Kernel::kSquaredL2) {
      again_.select(driver, qs, qc, query_block_.block(), p_, precision_);
      walk_reference<K, S>(
          driver, qs, qc,
          {again_.block(), again_.single(), again_.n(), again_.map()});
    } else {
      walk_reference<K, S>(driver, qs, qc,
                           {query_block_.block(), nullptr, qc, nullptr});
    }
  }

  // The sampling pass (see kSampling): the query block against s sample
  // rows of the reference (SampleRows), read once per search. The driver
  // sees the sample as one reference block, through fold_sample, and then
  // end_sample.
  template <Kernel K, Simd S, class Driver>
  void fold_sample(Driver& driver, u64 qs, u64 qc, u64 s) {
    if (sample_.rows() != s) {
      sample_.read(reference_, cache_, s, precision_, read_ahead_.scratch());
    }
    SampleFold<Driver> fold{driver};
    const QueryRows query{query_block_.block(), query_block_.single(precision_),
                          qc, nullptr};
    const BlockNorms norms{sample_.norms(), sample_.max_norm(),
                           sample_.inverses(), sample_.min_norm(), false};
    const bool single = query.single != nullptr &&
                        precision_.begin_reference_block(sample_.max_norm());
    multiply_and_fold<K, S>(fold, qs, qc, query, 0, s,
                            {sample_.block(), sample_.direct(), s, true},
                            single ? sample_.single() : nullptr, norms);
    driver.end_sample(qc);
  }

  // A driver's sampling-pass steps as the fold steps of a walk.
  template <class Driver>
  struct SampleFold {
    Driver& driver;
    static constexpr bool wants(u64, u64) { return true; }
    template <class Distances>
    void fold(u64 qi, u64, const Distances& dist, u64 from, u64 to) {
      driver.fold_sample(qi, dist, from, to);
    }
  };

  template <class Driver>
  static bool wanted(Driver& driver, u64 qs, u64 qc, u64 rs) {
    for (u64 qi = 0; qi < qc; ++qi) {
      if (driver.wants(qs + qi, rs)) return true;
    }
    return false;
  }

  // Hands each column of the product block (one query row's inner products
  // with the block's reference rows) that the driver wants to it as working
  // distances, and clears every column for the next product. `query` and
  // `rows` (leading dimension `ld`) are what was multiplied (in double, or
  // as floats where Dot is float); `norms` describes the reference rows.
  template <Kernel K, Simd S, class Driver, class Dot>
  void fold_product(Driver& driver, u64 qs, u64 qc, const QueryRows& query,
                    u64 rs, u64 rc, const ReferenceRows& rows,
                    const BlockNorms& norms, Dot* product) {
    if constexpr (K == Kernel::kSquaredL2) {
      ref_rows_.reset<S>(rows.direct, rows.ld, rc, p_);
    } else {
      cosine_rows_.reset<S>(rows.direct, rows.ld, rc, p_,
                            rows.sample ? sample_.scales() : ref_scales_,
                            rows.sample ? 0 : rs);
    }
    for (u64 j = 0; j < query.n; ++j) {
      const u64 qi = query.map != nullptr ? query.map[j] : j;
      Dot* column = product + j * rc;
      if (driver.wants(qs + qi, rs)) {
        fold_column<K, S>(driver, qs, qc, qi, rs, rc, column, norms);
      }
      std::fill(column, column + rc, Dot{0});
    }
  }

  // Query row qs + qi's column of the product block, as working distances.
  template <Kernel K, Simd S, class Driver, class Dot>
  void fold_column(Driver& driver, u64 qs, u64 qc, u64 qi, u64 rs, u64 rc,
                   Dot* column, const BlockNorms& norms) {
    const double* ref_kernel_norms = norms.kernel;
    // The self pair, if it falls in this reference block, is skipped
    // before any arithmetic; skip == rc means none. g is the query row's
    // own reference row.
    const u64 g = first_row_ + qs + qi;
    const u64 skip = (norms.self_pairs && g >= rs && g < rs + rc) ? g - rs : rc;
    const double query_kernel_norm = query_block_.kernel_norm(qi);
    if constexpr (K == Kernel::kCosine) {
      (void)ref_kernel_norms;
      const double slack =
          cosine_error_bound(p_) + cosine_absolute_error(p_, norms.min);
      fold_row(driver, qi, rs, rc, skip,
               CosineDistances(column, query_block_.row(qi), query_kernel_norm,
                               query_block_.inverse_norm(qi), norms.inverse,
                               cosine_rows_, p_, slack));
    } else {
      // The next query row's values, for its direct distances, while this
      // row is scanned: the product blocks scanned since its last use have
      // pushed them out of the nearer caches.
      if (qi + 1 < qc) prefetch_row(query_block_.row(qi + 1), p_);
      const double norm_sum = query_kernel_norm + norms.max;
      double twice_scale = 2.0;
      double slack = precision_.double_slack(norm_sum);
      if constexpr (std::is_same_v<Dot, float>) {
        twice_scale = precision_.twice_scale();
        slack = precision_.single_slack(norm_sum);
      }
      fold_row(driver, qi, rs, rc, skip,
               EuclideanDistances<Dot, S>(
                   column, twice_scale, query_kernel_norm, ref_kernel_norms,
                   RowDistances(query_block_.row(qi), ref_rows_), slack,
                   precision_.misses()));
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
  ReferenceCache& cache_;
  const SearchPlan plan_;
  u64 first_row_;  // the reference row of query row 0 (see QueryProvider)
  Simd simd_ = best_scan_simd();
  u64 n_query_;
  u64 n_ref_;
  u64 p_;
  u64 qb_;
  u64 rb_;
  // The products' precision and the filter's error bound (squared L2).
  ProductPrecision precision_{p_};
  std::vector<double> block_norm_;           // per reference block
  std::vector<double> block_inverse_norms_;  // 1 / norm, a block's rows
  QueryBlock query_block_;  // the current query block, prepared
  // Reused across blocks; they only grow.
  RowMajorBlock ref_rows_;          // for the direct distances
  CosineRowBlock cosine_rows_;      // and the direct cosines, with
  CosineRowScales ref_scales_;      // the reference rows' scales
  ReferenceReadAhead read_ahead_;   // unused when rows are in place
  ProductBlocks<double> products_;  // rc x qc, column-major, ld rc
  // The same in single precision, with the reference rows as floats (rc x p,
  // column-major).
  ProductBlocks<float> single_products_;
  BasicPageBuffer<float> reference_single_;
  SampleRows sample_;  // the sampling pass's rows
  AgainRows again_;    // the second walk's query rows
  RunControl& control_;
  InterruptPolls polls_;
};

}  // namespace

#endif
