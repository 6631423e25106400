// What the sampling pass and the second walk multiply, apart from the
// walk's loops (engine_block_walk.h): the sample of reference rows, read
// once per search, and the query rows a second walk takes again.
#ifndef ORLIVO_ENGINE_SAMPLE_PASS_H
#define ORLIVO_ENGINE_SAMPLE_PASS_H

#include <algorithm>
#include <type_traits>
#include <vector>

#include "engine_block_views.h"
#include "engine_products.h"
#include "engine_reference_cache.h"
#include "engine_row_block.h"
#include "source_reference_provider.h"

namespace {

// Consecutive rows per run of a sampling pass (see SampleRows).
constexpr u64 kSampleRun = 8;

// Whether a driver asks for a sampling pass before each query block's walk:
// it then provides
//   u64 sample_rows();   // rows to sample, a multiple of kSampleRun, or 0
//   template <class Distances>
//   void fold_sample(u64 qi, const Distances& dist, u64 from, u64 to);
//   void end_sample(u64 qc);
//   bool walk_again(u64 qc);
// fold_sample receives query row qi's working distances to the sample, as
// fold does to a reference block, and end_sample follows. After the walk
// over the reference, walk_again tells whether the rows the driver then
// wants need one more.
template <class Driver, class = void>
constexpr bool kSampling = false;
template <class Driver>
constexpr bool kSampling<Driver, std::void_t<decltype(&Driver::sample_rows)>> =
    true;

// The sampling pass's reference rows: runs of kSampleRun consecutive rows
// at even steps, so that a reference sorted by some feature is still
// sampled all over; read at the first pass of a search.
class SampleRows {
 public:
  u64 rows() const { return rows_; }

  // Reads s rows, s a multiple of kSampleRun of at most n_ref / kSampleRun
  // runs, through `scratch` (any contents; left holding the last run), with
  // their cache values: taken from the cache where it holds them already,
  // computed alike where the walk has not reached them yet.
  void read(ReferenceProvider& reference, ReferenceCache& cache, u64 s,
            const ProductPrecision& precision, std::vector<double>& scratch) {
    const u64 p = reference.ncol();
    const u64 runs = s / kSampleRun;
    const u64 step = reference.nrow() / runs;
    block_.resize(s * p);
    norms_.resize(s);
    for (u64 i = 0; i < runs; ++i) reference.will_read(i * step, kSampleRun);
    for (u64 i = 0; i < runs; ++i) {
      reference.read_unshifted_block(i * step, kSampleRun, scratch);
      for (u64 c = 0; c < p; ++c) {
        std::copy_n(scratch.data() + c * kSampleRun, kSampleRun,
                    block_.data() + c * s + i * kSampleRun);
      }
    }
    shifted_ = !reference.shift().empty();
    if (shifted_) {
      unshifted_ = block_;
      reference.shift().apply(block_.data(), s);
    }
    for (u64 i = 0; i < runs; ++i) {
      const u64 start = i * step;
      double* norms = norms_.data() + i * kSampleRun;
      if (start + kSampleRun <= cache.ready()) {
        std::copy_n(cache.data() + start, kSampleRun, norms);
      } else {
        cache.compute(block_.data() + i * kSampleRun, s, kSampleRun, norms);
      }
    }
    max_norm_ = block_kernel_norm<true>(norms_.data(), s);
    min_norm_ = block_kernel_norm<false>(norms_.data(), s);
    scales_.resize(s);
    inverse_norms(norms_.data(), s, inverse_norms_);
    if (precision.search_single()) {
      // Scaled as the walk scales a block of these norms (see
      // ProductPrecision::begin_reference_block).
      single_.resize(s * p);
      to_single(block_.data(), s, s, p, single_scale_exponent(max_norm_),
                single_.data());
    }
    rows_ = s;
  }

  // The rows as multiplied (s x p, column-major, ld s; shifted where the
  // reference is), as stored (for direct distances), and as floats.
  const double* block() const { return block_.data(); }
  const double* direct() const {
    return shifted_ ? unshifted_.data() : block_.data();
  }
  const float* single() const { return single_.data(); }
  // Their kernel norms, the largest and the smallest, and the norms'
  // inverses (cosine); the cosine scales of the rows.
  const double* norms() const { return norms_.data(); }
  double max_norm() const { return max_norm_; }
  double min_norm() const { return min_norm_; }
  const double* inverses() const { return inverse_norms_.data(); }
  CosineRowScales& scales() { return scales_; }

 private:
  u64 rows_ = 0;
  bool shifted_ = false;
  std::vector<double> block_;
  std::vector<double> unshifted_;  // where a shift is set
  std::vector<double> norms_;
  double max_norm_ = 0.0;
  double min_norm_ = 0.0;
  std::vector<double> inverse_norms_;
  CosineRowScales scales_;
  std::vector<float> single_;
};

// The query rows of a second walk (squared L2): those of the query block
// that the driver still wants (those of the first reference block stand
// for all), copied out of the block, and as floats where the block is
// multiplied in single precision.
class AgainRows {
 public:
  // query_block: the query block's qc rows (qc x p, column-major, ld qc).
  template <class Driver>
  void select(Driver& driver, u64 qs, u64 qc, const double* query_block, u64 p,
              const ProductPrecision& precision) {
    rows_.clear();
    for (u64 qi = 0; qi < qc; ++qi) {
      if (driver.wants(qs + qi, 0)) rows_.push_back(qi);
    }
    const u64 n = rows_.size();
    block_.resize(n * p);
    for (u64 c = 0; c < p; ++c) {
      for (u64 j = 0; j < n; ++j) {
        block_[c * n + j] = query_block[c * qc + rows_[j]];
      }
    }
    single_ready_ = false;
    if (precision.block_single()) {
      single_.resize(n * p);
      to_single(block_.data(), n, n, p, precision.query_exponent(),
                single_.data());
      single_ready_ = true;
    }
  }

  u64 n() const { return rows_.size(); }
  const u64* map() const { return rows_.data(); }        // query block rows
  const double* block() const { return block_.data(); }  // n x p, ld n
  const float* single() const {
    return single_ready_ ? single_.data() : nullptr;
  }

 private:
  std::vector<u64> rows_;
  std::vector<double> block_;
  std::vector<float> single_;
  bool single_ready_ = false;
};

}  // namespace

#endif
