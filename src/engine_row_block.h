// The reference block's rows copied row-major for the direct distances
// (engine_direct.h), with what direct cosines need of each row besides its
// values.
#ifndef ORLIVO_ENGINE_ROW_BLOCK_H
#define ORLIVO_ENGINE_ROW_BLOCK_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine_direct.h"
#include "engine_page_buffer.h"
#include "engine_simd.h"

namespace {

// Asks for the p values at `row` to be brought into the caches.
inline void prefetch_row(const double* row, u64 p) {
#if defined(__GNUC__) || defined(__clang__)
  for (u64 c = 0; c < p; c += 8) __builtin_prefetch(row + c);
#else
  (void)row;
  (void)p;
#endif
}

// The reference block's rows made contiguous, once the first direct
// distance of a block needs them: read where they were multiplied, a row's
// p values lie a whole column apart, and the product blocks scanned in
// between have pushed them out of the nearer caches; a transposed copy
// costs less than those misses as soon as a few dozen rows are needed.
class RowMajorBlock {
 public:
  // The block of rc rows whose column c starts at rows + c * ld, copied
  // with the instructions of S (the search's, chosen by with_simd).
  template <Simd S>
  void reset(const double* rows, u64 ld, u64 rc, u64 p) {
    rows_ = rows;
    ld_ = ld;
    rc_ = rc;
    p_ = p;
    ready_ = false;
    fill_ = &RowMajorBlock::fill<S>;
  }

  // Row r's p values, contiguous.
  const double* row(u64 r) {
    if (!ready_) (this->*fill_)();
    return data_.data() + r * p_;
  }
  u64 nrow() const { return rc_; }
  u64 ncol() const { return p_; }

 private:
  // Out of line: once per block, and it would keep the direct distances
  // that call row() from being inlined into the scans.
  template <Simd S>
  ORLIVO_NOINLINE void fill() {
    data_.reserve(rc_ * p_);
#if defined(ORLIVO_AVX2_SCAN)
    // AVX-512F has no copy of its own: AVX2's serves it.
    if constexpr (S != Simd::kSse2) {
      fill_avx2();
      ready_ = true;
      return;
    }
#endif
    // Eight rows at a time, so that both sides stay in a few cache lines.
    // The product has pushed the rows out of the nearer caches, and the
    // columns are too many streams for the hardware prefetcher: each
    // column's rows four tiles ahead are asked for meanwhile (figures in
    // bench/README.md).
    constexpr u64 kTile = 8;
    constexpr u64 kAhead = 4 * kTile;
    for (u64 r0 = 0; r0 < rc_; r0 += kTile) {
      const u64 r1 = std::min(rc_, r0 + kTile);
      for (u64 c = 0; c < p_; ++c) {
        const double* from = rows_ + c * ld_;
        if (r0 + kAhead < rc_) prefetch_row(from + r0 + kAhead, 1);
        for (u64 r = r0; r < r1; ++r) data_[r * p_ + c] = from[r];
      }
    }
    ready_ = true;
  }

#if defined(ORLIVO_AVX2_SCAN)
  // fill()'s copy, four columns of four rows at a time: four loads, a 4 x 4
  // transpose in registers and four stores, in place of 16 single loads
  // and stores (the copy waits mostly on the columns' cache lines; figures
  // in bench/README.md). The same values land in the same
  // places; columns beyond a multiple of 4 and rows beyond a multiple of 8
  // go one by one.
  __attribute__((target("avx2"))) void fill_avx2() {
    constexpr u64 kTile = 8;
    constexpr u64 kAhead = 4 * kTile;
    const u64 p4 = p_ & ~u64{3};
    u64 r0 = 0;
    for (; r0 + kTile <= rc_; r0 += kTile) {
      for (u64 c = 0; c < p4; c += 4) {
        const double* from = rows_ + c * ld_ + r0;
        if (r0 + kTile + kAhead <= rc_) {
          for (u64 j = 0; j < 4; ++j) prefetch_row(from + j * ld_ + kAhead, 1);
        }
        for (u64 half = 0; half < kTile; half += 4) {
          const __m256d a = _mm256_loadu_pd(from + half);
          const __m256d b = _mm256_loadu_pd(from + ld_ + half);
          const __m256d e = _mm256_loadu_pd(from + 2 * ld_ + half);
          const __m256d f = _mm256_loadu_pd(from + 3 * ld_ + half);
          const __m256d ab_even = _mm256_unpacklo_pd(a, b);  // rows 0 and 2
          const __m256d ab_odd = _mm256_unpackhi_pd(a, b);   // rows 1 and 3
          const __m256d ef_even = _mm256_unpacklo_pd(e, f);
          const __m256d ef_odd = _mm256_unpackhi_pd(e, f);
          double* to = data_.data() + (r0 + half) * p_ + c;
          _mm256_storeu_pd(to, _mm256_permute2f128_pd(ab_even, ef_even, 0x20));
          _mm256_storeu_pd(to + p_,
                           _mm256_permute2f128_pd(ab_odd, ef_odd, 0x20));
          _mm256_storeu_pd(to + 2 * p_,
                           _mm256_permute2f128_pd(ab_even, ef_even, 0x31));
          _mm256_storeu_pd(to + 3 * p_,
                           _mm256_permute2f128_pd(ab_odd, ef_odd, 0x31));
        }
      }
    }
    copy_plain(0, r0, p4);
    copy_plain(r0, rc_, 0);
  }
#endif

  // Columns [c0, p) of rows [r0, r1), one value at a time.
  void copy_plain(u64 r0, u64 r1, u64 c0) {
    for (u64 r = r0; r < r1; ++r) {
      for (u64 c = c0; c < p_; ++c) data_[r * p_ + c] = rows_[c * ld_ + r];
    }
  }

  const double* rows_ = nullptr;
  u64 ld_ = 0;
  u64 rc_ = 0;
  u64 p_ = 0;
  bool ready_ = false;
  void (RowMajorBlock::*fill_)() = &RowMajorBlock::fill<Simd::kSse2>;
  PageBuffer data_;  // rc x p, row-major; it only grows
};

// One query row's direct squared distances to the rows of a reference
// block, the distances that decide a Euclidean search's pairs.
class RowDistances {
 public:
  // query_row: the query row's p values, contiguous.
  RowDistances(const double* query_row, RowMajorBlock& rows)
      : query_row_(query_row), rows_(rows), p_(rows.ncol()) {}

  double operator()(u64 r) const {
    return direct_squared_distance(query_row_, rows_.row(r), p_);
  }

  // Rows r0 + offsets[j], j < n, into distances[j].
  void batch(u64 r0, const std::uint32_t* offsets, u64 n, double* distances,
             bool avx2) const {
    const double* rows = rows_.row(0) + r0 * p_;
#if defined(ORLIVO_AVX2_SCAN)
    if (avx2) {
      direct_squared_distances_avx2(query_row_, rows, offsets, n, p_,
                                    distances);
      return;
    }
#else
    (void)avx2;
#endif
    for (u64 j = 0; j < n; ++j) {
      distances[j] =
          direct_squared_distance(query_row_, rows + offsets[j] * p_, p_);
    }
  }

 private:
  const double* query_row_;
  RowMajorBlock& rows_;
  u64 p_;
};

// What direct cosines need of the reference rows besides their values:
// each row's scale exponent and scaled squared norm (see scale_row), 12
// bytes per row, computed once per search, a block of rows at a time when
// a direct distance first needs them.
class CosineRowScales {
 public:
  void resize(u64 n) {
    exponents_.assign(n, 0);
    squared_norms_.assign(n, 0.0);
  }
  // Rows [start, start + rc) as `rows` (row-major, p values each) holds
  // them, if not done yet. Rows are done a whole block at a time, and a
  // done row's scaled squared norm is at least 1/4 (its largest value
  // scaled is at least 1/2), so a first norm of 0 marks a block not done.
  void prepare(u64 start, u64 rc, u64 p, RowMajorBlock& rows) {
    if (rc == 0 || squared_norms_[start] > 0.0) return;
    row_.resize(p);
    for (u64 r = 0; r < rc; ++r) {
      const double* values = rows.row(r);
      exponents_[start + r] = row_scale_exponent(values, 1, p);
      squared_norms_[start + r] = scale_row(values, 1, p, row_.data());
    }
  }
  RowScale scale(u64 r) const { return row_scale(exponents_[r]); }
  double squared_norm(u64 r) const { return squared_norms_[r]; }

 private:
  std::vector<int> exponents_;
  std::vector<double> squared_norms_;
  std::vector<double> row_;
};

// The reference block's rows as direct_cosine_distance takes them: made
// contiguous (RowMajorBlock), with their scales and scaled squared norms
// (CosineRowScales), once the first direct distance of a block needs them.
class CosineRowBlock {
 public:
  // The block of rc rows whose column c starts at rows + c * ld, rows
  // [start, start + rc) of those `scales` describe.
  template <Simd S>
  void reset(const double* rows, u64 ld, u64 rc, u64 p, CosineRowScales& scales,
             u64 start) {
    rows_.reset<S>(rows, ld, rc, p);
    scales_ = &scales;
    start_ = start;
    ready_ = false;
  }

  const double* row(u64 r) {
    if (!ready_) fill();
    return rows_.row(r);
  }
  RowScale scale(u64 r) const { return scales_->scale(start_ + r); }
  double squared_norm(u64 r) const { return scales_->squared_norm(start_ + r); }

 private:
  ORLIVO_NOINLINE void fill() {
    scales_->prepare(start_, rows_.nrow(), rows_.ncol(), rows_);
    ready_ = true;
  }

  RowMajorBlock rows_;
  CosineRowScales* scales_ = nullptr;
  u64 start_ = 0;
  bool ready_ = false;
};

}  // namespace

#endif
