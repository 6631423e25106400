// The block walk every search shares: the search plan (block sizes) and the
// walk over all pairs of blocks (BlockWalk), with its interrupt polls. The
// four drivers run the same walk and differ only in their fold step.
#ifndef ORLIVO_ENGINE_BLOCK_WALK_H
#define ORLIVO_ENGINE_BLOCK_WALK_H

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "engine_metric.h"
#include "engine_products.h"
#include "engine_run_control.h"
#include "engine_sample_pass.h"
#include "engine_scan.h"
#include "source_query_provider.h"
#include "source_reference_provider.h"

// The most reference rows per block of a squared Euclidean search, 0 for
// no limit beyond the block size (routines.cpp). The parallel searches'
// workers set it for their chunks: with one BLAS thread each, smaller
// products run faster, where two BLAS threads sharing each product run
// slower on such small ones (figures in bench/README.md). The results do
// not change:
// these searches report direct distances, whatever the blocks.
unsigned long long reference_block_cap();

namespace {

// Rows per block on one side: at least 1, at most the side's rows, and
// never more than a BLAS int holds.
inline u64 block_rows(u64 block_size, u64 rows) {
  return std::max<u64>(1, std::min({block_size, rows, kIntMax}));
}

// How one call walks its inputs, settled once after its argument checks.
// The walk and every fold or map that is sized per block read it, so their
// block sizes cannot disagree (a fold's per-block buffers hold exactly
// query_block_rows rows).
struct SearchPlan {
  u64 query_block_rows;
  u64 reference_block_rows;
  // Reference rows read at a time where they are not multiplied in place:
  // the block size, even where reference blocks are capped below it.
  u64 reference_read_rows;
  // Whether each query row's own reference row is left out: asked for
  // (`exclude_self`) and the query is the reference itself.
  bool skip_self_pairs;
  Kernel kernel;
};

inline SearchPlan make_search_plan(const ReferenceProvider& reference,
                                   const QueryProvider& query, int metric,
                                   u64 block_size, bool exclude_self) {
  const Kernel kernel = kernel_for_metric(metric);
  const u64 cap = reference_block_cap();
  const u64 reference_block = kernel == Kernel::kSquaredL2 && cap > 0
                                  ? std::min<u64>(block_size, cap)
                                  : block_size;
  return SearchPlan{block_rows(block_size, query.nrow()),
                    block_rows(reference_block, reference.nrow()),
                    block_rows(block_size, reference.nrow()),
                    exclude_self && query.same_as_reference(), kernel};
}

// The reference rows of one product block as the fold sees them: their
// kernel norms, the largest of those (squared L2), the inverses of the
// norms and the smallest norm (cosine), and whether a query row's own
// reference row may be among them.
struct BlockNorms {
  const double* kernel;
  double max;
  const double* inverse;
  double min;
  bool self_pairs;
};

// The reference rows of one product block: as multiplied (`product`,
// shifted where the reference has a shift) and as stored (`direct`, what
// direct distances are taken from), both column-major with leading
// dimension `ld`; the same rows where nothing is shifted. `sample`: the
// rows are the sampling pass's.
struct ReferenceRows {
  const double* product;
  const double* direct;
  u64 ld;
  bool sample;
};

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
  // ref_kernel_norms: the reference rows' kernel norms (the cache).
  BlockWalk(ReferenceProvider& reference, QueryProvider& query,
            const std::vector<double>& ref_kernel_norms, const SearchPlan& plan)
      : reference_(reference),
        query_(query),
        ref_kernel_norms_(ref_kernel_norms),
        plan_(plan),
        first_row_(query.first_row()),
        n_query_(query.nrow()),
        n_ref_(reference.nrow()),
        p_(reference.ncol()),
        qb_(plan.query_block_rows),
        rb_(plan.reference_block_rows) {
    if (p_ > kIntMax) {
      Rcpp::stop(
          "Matrices with more than 2147483647 columns are not supported");
    }
    if (plan_.kernel == Kernel::kSquaredL2) {
      // The largest squared norm of each reference block, for the error
      // bound of the block's inner-product distances.
      block_max_norm_.reserve((n_ref_ + rb_ - 1) / rb_);
      for (u64 rs = 0; rs < n_ref_; rs += rb_) {
        const u64 rc = std::min(rb_, n_ref_ - rs);
        block_max_norm_.push_back(
            *std::max_element(ref_kernel_norms_.begin() + rs,
                              ref_kernel_norms_.begin() + rs + rc));
      }
      precision_.set_up(
          !reference_.shift().empty(),
          *std::max_element(block_max_norm_.begin(), block_max_norm_.end()));
    } else {
      // The smallest norm of each reference block, for the cosine
      // filter's bound.
      ref_scales_.resize(n_ref_);
      for (u64 rs = 0; rs < n_ref_; rs += rb_) {
        const u64 rc = std::min(rb_, n_ref_ - rs);
        block_min_norm_.push_back(
            *std::min_element(ref_kernel_norms_.begin() + rs,
                              ref_kernel_norms_.begin() + rs + rc));
      }
    }
  }

  const SearchPlan& plan() const { return plan_; }

  template <class Driver>
  void run(Driver& driver, bool progress) {
    if (plan_.kernel == Kernel::kCosine) {
      // The cosine scans have a single version.
      run_kernel<Kernel::kCosine, Simd::kSse2>(driver, progress);
    } else {
      with_simd(simd_, [&](auto simd) {
        run_kernel<Kernel::kSquaredL2, decltype(simd)::value>(driver, progress);
      });
    }
  }

 private:
  template <Kernel K, Simd S, class Driver>
  void run_kernel(Driver& driver, bool progress) {
    for (u64 qs = 0; qs < n_query_; qs += qb_) {
      const u64 qc = std::min(qb_, n_query_ - qs);
      polls_.poll();
      query_.read_block(qs, qc, query_block_, query_kernel_norms_);
      check_query_squared_norms(query_kernel_norms_);
      if constexpr (K == Kernel::kSquaredL2) {
        prepare_query_rows(qc);
      } else {
        prepare_cosine_query(qc);
      }
      driver.begin_block(qs, qc);
      if constexpr (kSampling<Driver>) {
        const u64 s = driver.sample_rows();
        if (s > 0) fold_sample<K, S>(driver, qs, qc, s);
      }
      walk_reference<K, S>(driver, qs, qc,
                           {query_block_.data(), single_query(), qc, nullptr});
      if constexpr (kSampling<Driver>) {
        if (driver.walk_again(qc)) walk_again<K, S>(driver, qs, qc);
      }
      driver.end_block(qs, qc);
      if (progress) report_progress(qs + qc, n_query_);
    }
  }

  // The query rows a walk multiplies: `n` rows of `block` (n x p,
  // column-major, ld n), row j being row map[j] of the query block (row j
  // when map is null); `single` holds the same rows as floats, scaled (see
  // prepare_single), where the walk multiplies in single precision, and is
  // null otherwise.
  struct QueryRows {
    const double* block;
    const float* single;
    u64 n;
    const u64* map;
  };

  // The query block's rows as floats, if this block is multiplied in
  // single precision.
  const float* single_query() const {
    return precision_.block_single() ? query_single_.data() : nullptr;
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
      if (!wanted(driver, qs, qc, rs)) continue;
      // Double storage in memory with one column stride is multiplied
      // where it is; anything else (float, separated columns, a matrix
      // read from its file) is copied into the reference block first.
      u64 ld = rc;
      const double* rows = reference_.rows_in_place(rs, ld);
      const double* direct = rows;
      if (rows == nullptr) rows = read_rows(rs, rc, ld, direct);
      const BlockNorms norms =
          K == Kernel::kSquaredL2
              ? BlockNorms{ref_kernel_norms_.data() + rs,
                           block_max_norm_[rs / rb_], nullptr, 0.0,
                           plan_.skip_self_pairs}
              : BlockNorms{ref_kernel_norms_.data() + rs, 0.0,
                           inverse_norms(ref_kernel_norms_.data() + rs, rc,
                                         block_inverse_norms_),
                           block_min_norm_[rs / rb_], plan_.skip_self_pairs};
      const float* single = nullptr;
      if (query.single != nullptr && precision_.block_single()) {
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

  // Reference rows [rs, rs + rc) for a product, as read into
  // reference_block_ (leading dimension `ld`), and in `direct` the same
  // rows unshifted: rows are read reference_read_rows at a time, so that
  // reference blocks capped below the block size (see reference_block_cap)
  // do not read a file in more, smaller calls (one per column and block).
  const double* read_rows(u64 rs, u64 rc, u64& ld, const double*& direct) {
    const bool shifted = !reference_.shift().empty();
    std::vector<double>& unshifted =
        shifted ? unshifted_block_ : reference_block_;
    if (rs < read_start_ || rs + rc > read_start_ + read_count_) {
      read_start_ = rs;
      read_count_ =
          std::max(rc, std::min(plan_.reference_read_rows, n_ref_ - rs));
      reference_.read_unshifted_block(read_start_, read_count_, unshifted);
      if (shifted) {
        reference_block_.assign(unshifted.begin(),
                                unshifted.begin() + read_count_ * p_);
        subtract_shift(reference_.shift(), reference_block_.data(),
                       read_count_);
      }
    }
    ld = read_count_;
    direct = unshifted.data() + (rs - read_start_);
    return reference_block_.data() + (rs - read_start_);
  }

  // The second walk of a sampling driver, over the rows it still wants
  // (those of the first reference block stand for all). With the squared
  // L2 kernel only those rows are multiplied: their distances are direct
  // ones, the same from any product. Cosine multiplies the whole query
  // block again, as in the first walk (its distances are direct ones too).
  template <Kernel K, Simd S, class Driver>
  void walk_again(Driver& driver, u64 qs, u64 qc) {
    if constexpr (K == Kernel::kSquaredL2) {
      again_.select(driver, qs, qc, query_block_.data(), p_, precision_);
      walk_reference<K, S>(
          driver, qs, qc,
          {again_.block(), again_.single(), again_.n(), again_.map()});
    } else {
      walk_reference<K, S>(driver, qs, qc,
                           {query_block_.data(), nullptr, qc, nullptr});
    }
  }

  // The sampling pass (see kSampling): the query block against s sample
  // rows of the reference (SampleRows), read once per search. The driver
  // sees the sample as one reference block, through fold_sample, and then
  // end_sample.
  template <Kernel K, Simd S, class Driver>
  void fold_sample(Driver& driver, u64 qs, u64 qc, u64 s) {
    if (sample_.rows() != s) {
      read_count_ = 0;  // reference_block_ will no longer hold read_rows' rows
      sample_.read(reference_, ref_kernel_norms_, s, precision_,
                   reference_block_);
    }
    SampleFold<Driver> fold{driver};
    const QueryRows query{query_block_.data(), single_query(), qc, nullptr};
    const BlockNorms norms{sample_.norms(), sample_.max_norm(),
                           sample_.inverses(), sample_.min_norm(), false};
    multiply_and_fold<K, S>(
        fold, qs, qc, query, 0, s, {sample_.block(), sample_.direct(), s, true},
        query.single != nullptr ? sample_.single() : nullptr, norms);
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

  // For the squared-L2 kernel: copies the query block row by row into
  // query_rows_ for the direct distances, and shifts the block as the
  // reference is shifted, with the squared norms of the shifted rows
  // (summed column by column, as the query provider sums them).
  void prepare_query_rows(u64 qc) {
    query_rows_.reserve(qc * p_);
    for (u64 c = 0; c < p_; ++c) {
      const double* column = query_block_.data() + c * qc;
      for (u64 i = 0; i < qc; ++i) query_rows_[i * p_ + c] = column[i];
    }
    const std::vector<double>& shift = reference_.shift();
    if (!shift.empty()) {
      subtract_shift(shift, query_block_.data(), qc);
      std::fill(query_kernel_norms_.begin(), query_kernel_norms_.begin() + qc,
                0.0);
      for (u64 c = 0; c < p_; ++c) {
        finish_block_column(query_block_.data() + c * qc, qc,
                            query_kernel_norms_.data(), false, nullptr);
      }
    }
    prepare_single(qc);
  }

  // For cosine: scales each query row by a power of 2 (scale_row), in the
  // block that is multiplied and in query_rows_ for the direct distances,
  // with its scaled squared norm in query_kernel_norms_ and the inverse of
  // the scaled norm. A row of zeros has no direction: an error.
  void prepare_cosine_query(u64 qc) {
    query_rows_.reserve(qc * p_);
    query_inverse_norms_.resize(qc);
    for (u64 i = 0; i < qc; ++i) {
      double* row = query_rows_.data() + i * p_;
      const double sq = scale_row(query_block_.data() + i, qc, p_, row);
      if (!(sq > 0.0)) {
        Rcpp::stop("Cosine distance is undefined for zero-norm query rows");
      }
      query_kernel_norms_[i] = sq;
      query_inverse_norms_[i] = 1.0 / std::sqrt(sq);
      for (u64 c = 0; c < p_; ++c) query_block_[c * qc + i] = row[c];
    }
  }

  // Where the query block is multiplied in single precision: its rows as
  // floats, scaled (see ProductPrecision).
  void prepare_single(u64 qc) {
    if (!precision_.begin_query_block(query_kernel_norms_.data(), qc)) return;
    query_single_.resize(qc * p_);
    to_single(query_block_.data(), qc, qc, p_, precision_.query_exponent(),
              query_single_.data());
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
      ref_rows_.reset(rows.direct, rows.ld, rc, p_);
    } else {
      cosine_rows_.reset(rows.direct, rows.ld, rc, p_,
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
    const double query_kernel_norm = query_kernel_norms_[qi];
    if constexpr (K == Kernel::kCosine) {
      (void)ref_kernel_norms;
      const double slack =
          cosine_error_bound(p_) + cosine_absolute_error(p_, norms.min);
      fold_row(driver, qi, rs, rc, skip,
               CosineDistances(column, query_rows_.data() + qi * p_,
                               query_kernel_norm, query_inverse_norms_[qi],
                               norms.inverse, cosine_rows_, p_, slack));
    } else {
      // The next query row's values, for its direct distances, while this
      // row is scanned: the product blocks scanned since its last use have
      // pushed them out of the nearer caches.
      if (qi + 1 < qc) prefetch_row(query_rows_.data() + (qi + 1) * p_, p_);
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
                   RowDistances(query_rows_.data() + qi * p_, ref_rows_), slack,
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
  const std::vector<double>& ref_kernel_norms_;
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
  std::vector<double> block_max_norm_;       // per reference block (squared L2)
  std::vector<double> block_min_norm_;       // per reference block (cosine)
  std::vector<double> block_inverse_norms_;  // 1 / norm, a block's rows
  // Reused across blocks; they only grow.
  std::vector<double> query_block_;          // qc x p, column-major, ld qc
  std::vector<double> query_kernel_norms_;   // qc
  PageBuffer query_rows_;                    // qc x p, row-major; scaled for
                                             // cosine
  std::vector<double> query_inverse_norms_;  // qc (cosine)
  RowMajorBlock ref_rows_;                   // for the direct distances
  CosineRowBlock cosine_rows_;               // and the direct cosines, with
  CosineRowScales ref_scales_;               // the reference rows' scales
  std::vector<double> reference_block_;      // read_count_ x p, column-major;
                                             // unused when rows are in place
  std::vector<double> unshifted_block_;      // the same rows unshifted, where
                                             // a shift is set
  u64 read_start_ = 0;                       // its first reference row
  u64 read_count_ = 0;                       // and its rows
  ProductBlocks<double> products_;           // rc x qc, column-major, ld rc
  // The same in single precision, with the reference and query rows as
  // floats (rc x p and qc x p, column-major).
  ProductBlocks<float> single_products_;
  BasicPageBuffer<float> reference_single_;
  std::vector<float> query_single_;
  SampleRows sample_;  // the sampling pass's rows
  AgainRows again_;    // the second walk's query rows
  InterruptPolls polls_;
};

}  // namespace

#endif
