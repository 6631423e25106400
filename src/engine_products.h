// The BLAS products of row blocks that filter the pairs of a search, in
// double or single precision, and the error bounds that make the filters
// exact: a pair is only ever decided on a direct distance.
#ifndef ORLIVO_ENGINE_PRODUCTS_H
#define ORLIVO_ENGINE_PRODUCTS_H

#include <R_ext/BLAS.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>
// Written by configure: whether R's BLAS has sgemm_.
#if __has_include("orlivo_config.h")
#include "engine_error.h"
#include "orlivo_config.h"
#endif

#include "engine_metric.h"
#include "engine_page_buffer.h"

// Whether squared Euclidean searches may filter their pairs on
// single-precision products (routines.cpp); on by default. Only the tests
// and benchmarks switch it off, to compare both ways: the results do not
// change.
bool single_products_allowed();

#if defined(ORLIVO_HAVE_SGEMM)
extern "C" void F77_NAME(sgemm)(const char* transa, const char* transb,
                                const int* m, const int* n, const int* k,
                                const float* alpha, const float* a,
                                const int* lda, const float* b, const int* ldb,
                                const float* beta, float* c,
                                const int* ldc FCLEN FCLEN);
#endif

namespace {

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

// The absolute part of that error: results below double's normal range
// (squares and products of values below about 1e-154) are rounded to a
// multiple of 2^-1074 rather than relative to their magnitude, at most
// 2^-1075 each: (2p + 1) 2^-1074 in all over the dot product, the two
// norms and the direct distance. This bound, (4p + 16) 2^-1074, keeps the
// filter sound there, where the relative bound vanishes.
inline double expansion_absolute_error(u64 p) {
  return expansion_error_factor(p) * 0x1p-1021;
}

// What a reference shift adds to the error factor when a shifted value is
// rounded (a row far from the shift): the filter's distance is then that
// of rows each within u of the shifted ones, off by at most about 4 u
// (Q + R) from the exact one; 8 u leaves room.
constexpr double kShiftRoundingError = 0x1p-50;

// The inverses of n norms, into `to`, for the cosine filter (a
// multiplication per pair in place of a division); returns to.data().
inline const double* inverse_norms(const double* norms, u64 n,
                                   std::vector<double>& to) {
  to.resize(n);
  for (u64 i = 0; i < n; ++i) to[i] = 1.0 / norms[i];
  return to.data();
}

// The error of the cosine filter, 1 - d / (|q| |r|) from a BLAS inner
// product d of the scaled query row and the reference row, and the norms'
// inverses, against the direct distance: the dot product is off by at
// most gamma_p |q| |r| (any order, fused or not), the norms, their
// inverses and the two products by a few u each, and the direct distance
// by (p / 2 + 6) u; about (1.7 p + 16) u in all, for which (2p + 32) u
// leaves room. Values whose products fall below double's normal range add
// an absolute error, at most p 2^-1074 in d (cosine_absolute_error).
inline double cosine_error_bound(u64 p) {
  return (2.0 * static_cast<double>(p) + 32.0) * 0x1p-53;
}

// The absolute part, for a query row of scaled norm at least 1/2 and
// reference rows of norm at least min_norm (with 2 to spare); infinite
// (no filter: every pair is decided directly) where min_norm is so small
// that the norms' inverses could overflow.
inline double cosine_absolute_error(u64 p, double min_norm) {
  if (!(min_norm > 0x1p-960)) return HUGE_VAL;
  return (4.0 * static_cast<double>(p) + 8.0) * 0x1p-1074 / min_norm;
}

// product (rc x qc, column-major, leading dimension rc) += reference block
// (rc x p, column-major, leading dimension ld: a copied block has ld = rc,
// rows used in place the storage's column stride) times the transposed
// query block (qc x p): column i of the product gets query row i's inner
// products with the block's reference rows. The product must hold zeros
// (see ProductBlocks): adding to zeros gives exactly the products, and
// with BETA = 1 the BLAS skips its own pass that clears the product first.
// Callers guarantee 1 <= rc <= ld <= INT_MAX and 1 <= qc, p <= INT_MAX.
// T is double (dgemm) or float (sgemm, where this build has it).
template <class T>
void multiply_blocks(const T* reference_block, u64 ld, u64 rc,
                     const T* query_block, u64 qc, u64 p, T* product) {
  const int m = static_cast<int>(rc);
  const int lda = static_cast<int>(ld);
  const int n = static_cast<int>(qc);
  const int k = static_cast<int>(p);
  const T one = 1;
  if constexpr (std::is_same_v<T, float>) {
#if defined(ORLIVO_HAVE_SGEMM)
    F77_CALL(sgemm)
    ("N", "T", &m, &n, &k, &one, reference_block, &lda, query_block, &n, &one,
     product, &m FCONE FCONE);
#else
    fail("single-precision products are not available");
#endif
  } else {
    F77_CALL(dgemm)
    ("N", "T", &m, &n, &k, &one, reference_block, &lda, query_block, &n, &one,
     product, &m FCONE FCONE);
  }
}

// Whether a search of p columns may take single-precision products: this
// build has them, they are allowed, and p is small enough for their error
// bound (single_product_error_factor) to be of use.
inline bool use_single_products(u64 p) {
#if defined(ORLIVO_HAVE_SGEMM)
  return single_products_allowed() && p <= (u64{1} << 20);
#else
  (void)p;
  return false;
#endif
}

// The error of a squared distance's inner-product form where the inner
// product comes from a single-precision product, per unit of q + r (see
// expansion_error_factor): the rows, scaled by powers of 2 so that every
// value is below 1 in magnitude, are rounded to float (a relative error of
// at most u = 2^-24 each), and their dot product is summed in float (in any
// order, fused or not: at most gamma_p = p u / (1 - p u) of the sum of the
// magnitudes of its terms). With p <= 2^20, gamma_p <= 1.07 p u, so the
// doubled dot product is off by at most (1.07 p + 2.2) u (Q + R) beyond the
// error of the double form, whose own bound stays in the sum. Values that
// fall below float's normal range add an absolute error, at most p 2^-147
// in the scaled working distance (single_product_absolute_error).
inline double single_product_error_factor(u64 p) {
  return (1.125 * static_cast<double>(p) + 4.0) * 0x1p-24 +
         expansion_error_factor(p);
}

// The bound on the absolute part of that error, with 128 times to spare,
// for rows scaled by 2^-e_query and 2^-e_reference.
inline double single_product_absolute_error(u64 p, int e_query,
                                            int e_reference) {
  return std::ldexp(static_cast<double>(p), e_query + e_reference - 140);
}

// The exponent e for which rows of squared norm at most max_sq_norm, scaled
// by 2^-e, have every value below 1/2 in magnitude (0 for zero rows).
inline int single_scale_exponent(double max_sq_norm) {
  if (!(max_sq_norm > 0.0)) return 0;
  int e = 0;
  std::frexp(std::sqrt(max_sq_norm), &e);  // the norm is below 2^e
  return e + 1;  // and below 2^(e + 1) whatever sqrt's rounding
}

// rc rows of p values (column c at rows + c * ld) times 2^-e, as floats,
// column-major with leading dimension rc.
inline void to_single(const double* rows, u64 ld, u64 rc, u64 p, int e,
                      float* out) {
  const double scale = std::ldexp(1.0, -e);
  for (u64 c = 0; c < p; ++c) {
    const double* from = rows + c * ld;
    float* to = out + c * rc;
    for (u64 r = 0; r < rc; ++r) to[r] = static_cast<float>(from[r] * scale);
  }
}

// One query row's column of a product block, as the filters read it: its
// inner products dot[r] with reference rows r (Dot: double, or float from a
// single-precision product) times twice_scale / 2, a power of 2, with the
// reference rows' squared norms and the query row's.
template <class Dot>
struct ProductColumn {
  const Dot* dot;
  double twice_scale;
  double query_sq_norm;
  const double* ref_sq_norms;

  // Row r's unclamped inner-product distance (q + r) - d * twice_scale,
  // the value the vector filters compute lane by lane.
  ORLIVO_ALWAYS_INLINE double unclamped(u64 r) const {
    return (query_sq_norm + ref_sq_norms[r]) -
           static_cast<double>(dot[r]) * twice_scale;
  }

  // A filter's rows from r on, one at a time, after n found: those of
  // [r, r1) whose unclamped distance is at most `limit`, as offsets from
  // r0 into offsets[n] on; returns the new n.
  u64 filter_rest(u64 r, u64 r1, u64 r0, double limit, std::uint32_t* offsets,
                  u64 n) const {
    for (; r < r1; ++r) {
      const double s = unclamped(r);
      offsets[n] = static_cast<std::uint32_t>(r - r0);
      n += s <= limit ? 1 : 0;
    }
    return n;
  }
};

// The precision of a squared Euclidean search's products, and the error
// bound of the filter on them. Single precision where use_single_products
// allows it, for each query block whose scales allow it (begin_query_block),
// until the filter lets too many rows through (watch_misses): from then on
// the search multiplies in double precision. The rows are scaled by powers
// of 2 (2^-query_exponent() and 2^-reference_exponent()) before they are
// rounded to float, so that every value is below 1/2 in magnitude, and the
// filter undoes the two scales exactly (twice_scale()).
class ProductPrecision {
 public:
  explicit ProductPrecision(u64 p) : p_(p) {}

  // For a squared Euclidean search: `shifted` if the reference has a
  // shift.
  void set_up(bool shifted) {
    if (shifted) {
      error_factor_ += kShiftRoundingError;
      single_error_factor_ += kShiftRoundingError;
    }
    search_single_ = use_single_products(p_);
  }

  // Whether the query block whose rows have squared norms sq_norms[0..qc)
  // is multiplied in single precision: the search still is. Its rows are
  // scaled by 2^-query_exponent().
  bool begin_query_block(const double* sq_norms, u64 qc) {
    block_single_ = search_single_;
    if (!block_single_) return false;
    e_query_ =
        single_scale_exponent(*std::max_element(sq_norms, sq_norms + qc));
    return true;
  }

  // Whether the query block is multiplied in single precision with a block
  // of reference rows whose squared norms are at most max_ref_sq_norm:
  // each reference block is scaled by its own power of 2
  // (2^-reference_exponent()), known once its rows are read, and the two
  // scales together stay within 2^900 either way (values near the ends of
  // double's range are multiplied in double precision).
  bool begin_reference_block(double max_ref_sq_norm) {
    if (!block_single_) return false;
    e_reference_ = single_scale_exponent(max_ref_sq_norm);
    const int e = e_query_ + e_reference_;
    if (e < -900 || e > 900) return false;
    twice_scale_ = std::ldexp(1.0, e + 1);
    single_absolute_error_ =
        single_product_absolute_error(p_, e_query_, e_reference_);
    return true;
  }

  bool search_single() const { return search_single_; }
  bool block_single() const { return block_single_; }
  int query_exponent() const { return e_query_; }
  int reference_exponent() const { return e_reference_; }
  // 2^(1 + e_query + e_reference): turns a float product back into twice
  // the inner product of the unscaled rows.
  double twice_scale() const { return twice_scale_; }

  // The filter's error bound for a pair of rows whose squared norms sum to
  // at most norm_sum, on a double or a single-precision product.
  double double_slack(double norm_sum) const {
    return error_factor_ * norm_sum + absolute_error_;
  }
  double single_slack(double norm_sum) const {
    return single_error_factor_ * norm_sum + single_absolute_error_ +
           absolute_error_;
  }

  // The tally, added to by the scans, of rows that passed the filter and
  // whose direct distance then lay beyond the bound.
  u64& misses() { return misses_; }

  // The float products' wider filter lets rows through whose direct
  // distance then lies beyond the bound: where more than one pair of a
  // product in 16 did (`misses` of `pairs`: clouds far apart compared with
  // the distances searched, say), those distances cost more than the
  // faster product saves, and the rest of the search multiplies in double
  // precision.
  void watch_misses(u64 misses, u64 pairs) {
    if (misses > pairs / 16) {
      search_single_ = false;
      block_single_ = false;
    }
  }

 private:
  u64 p_;
  // The double filter's error bound, relative (times the block's q + r)
  // and absolute, and the single one's.
  double error_factor_ = expansion_error_factor(p_);
  double absolute_error_ = expansion_absolute_error(p_);
  double single_error_factor_ = single_product_error_factor(p_);
  double single_absolute_error_ = 0.0;
  bool search_single_ = false;
  bool block_single_ = false;
  int e_query_ = 0;
  int e_reference_ = 0;
  double twice_scale_ = 2.0;
  u64 misses_ = 0;
};

// Two product blocks, multiplied into in turn, each holding only zeros
// whenever it is multiplied into: the fold step clears each column of a
// block once it is done with it, while the column is still in the nearer
// caches. Clearing there replaces the BLAS's pass over the whole block
// before each product (BETA = 0), which streams it through memory once
// more (figures in bench/README.md).
//
// Alternating the two blocks: with a multithreaded BLAS, writing the next
// product over the block that R's thread has just scanned first has to
// take its cache lines back from that core.
template <class T>
class ProductBlocks {
 public:
  // The other block, with at least n leading zeros; its users clear what
  // they use of it.
  T* next(u64 n) {
    current_ ^= 1;
    Block& block = blocks_[current_];
    if (n > block.zeros) {
      block.buffer.reserve(n);
      std::fill(block.buffer.data(), block.buffer.data() + n, T{0});
      block.zeros = n;
    }
    return block.buffer.data();
  }

 private:
  struct Block {
    BasicPageBuffer<T> buffer;
    u64 zeros = 0;  // leading values that are zero between products
  };
  Block blocks_[2];
  int current_ = 0;
};

}  // namespace

#endif
