// The reference side of a search: size, squared row norms and row blocks.
#ifndef ORLIVO_SOURCE_REFERENCE_PROVIDER_H
#define ORLIVO_SOURCE_REFERENCE_PROVIDER_H

#include <algorithm>
#include <type_traits>

#include "source_bigmatrix_view.h"
#include "source_coordinate_shift.h"

namespace {

// The exponent e for which a row whose largest magnitude is `largest`
// (finite, above 0), scaled by 2^-e, has that magnitude in [1/2, 1).
inline int row_exponent(double largest) {
  int e = 0;
  std::frexp(largest, &e);
  return e;
}

class ReferenceProvider {
 public:
  virtual ~ReferenceProvider() = default;
  virtual u64 nrow() const = 0;
  virtual u64 ncol() const = 0;
  // One entry per row: the row's sum of squares, summed in extended
  // precision and rounded to double once.
  virtual std::vector<double> squared_norms(bool check_finite) = 0;
  // One entry per row: the row's norm (unshifted), from the row scaled by
  // the power of 2 that brings its largest magnitude into [1/2, 1), so that
  // no square underflows or overflows: only a row of zeros has norm 0.
  // Non-finite values stop the call when check_finite, and otherwise give
  // NaN (a NaN in the row) or +Inf.
  virtual std::vector<double> norms(bool check_finite) = 0;
  // Rows [start, start + count) as a count x ncol column-major block with
  // leading dimension count, minus the shift. Values are not tested for
  // finiteness.
  void read_block(u64 start, u64 count, std::vector<double>& block) {
    read_unshifted_block(start, count, block);
    shift_.apply(block.data(), count);
  }
  // The same rows as stored (converted to double), without the shift: the
  // values that direct distances are taken from.
  virtual void read_unshifted_block(u64 start, u64 count,
                                    std::vector<double>& block) = 0;
  // Row `start` in place, for a multiplication that reads the rows where
  // they are: when the storage is double and in memory (not read from a
  // file) and every column follows the one before at one stride of at most
  // 2147483647 elements, returns the address of row `start` of column 0 and
  // sets `ld` to the stride (the leading dimension). Otherwise returns
  // nullptr, and read_block must be used.
  virtual const double* rows_in_place(u64 start, u64& ld) = 0;

  // The per-column shift subtracted from every value read, empty for none.
  // Distances do not change under a common shift of both sides, but the
  // inner-product form of the Euclidean distance loses the bits that the
  // rows share: data far from the origin (coordinates, timestamps) is
  // searched as rows minus this shift. squared_norms and read_block return
  // shifted values, and rows_in_place returns nullptr while a shift is set.
  // A shifted value is rounded where it lies far from the shift (rows that
  // the shift's sample missed): the shifted rows only feed the filter,
  // whose bound allows for that rounding, and direct distances are taken
  // from the unshifted rows.
  const CoordinateShift& shift() const { return shift_; }
  void set_shift(std::vector<double> shift) {
    shift_ = CoordinateShift(std::move(shift));
  }

  // Rows to read at a time where they are read from a file: a column's
  // piece of kFileReadColumnBytes (kDiskReadColumnBytes where they are read
  // straight from the disk), or fewer so that all columns together hold at
  // most kFileReadBytes as doubles; 0 where the rows are not read from a
  // file. Reads that size take little system time per byte.
  virtual u64 file_read_rows() const = 0;
  // The bytes of the reference's storage.
  virtual u64 stored_bytes() const = 0;

  // The memory, in bytes, that query blocks may take so that the reference
  // is read fewer times; 0 leaves query blocks at the block size. Set
  // where the reference is read from a file that the page cache cannot
  // hold (see source_search_inputs.h).
  // Rows [start, start + count) unshifted where they were read straight
  // from the disk, as a column-major block with leading dimension `ld`,
  // valid until the next read of other rows: no copy for the walk to make.
  // Null where the rows are not read so or must be converted to double.
  virtual const double* rows_from_disk(u64 start, u64 count, u64& ld) = 0;

  // Rows [start, start + count) will be read soon: where they come from a
  // file, the disk is asked for them now, so that many short reads at
  // scattered rows (samples) wait for it once.
  virtual void will_read(u64 start, u64 count) = 0;

  // Reads the rows straight from the disk from now on, where they come
  // from a file (see DiskReads): for a file that the page cache cannot
  // hold.
  virtual void read_from_disk() = 0;
  // The directory of the file the rows are read from, or "" where they are
  // not read from a file.
  virtual std::string file_directory() const = 0;

  u64 query_block_budget() const { return query_block_budget_; }
  void set_query_block_budget(u64 bytes) { query_block_budget_ = bytes; }

 protected:
  CoordinateShift shift_;
  u64 query_block_budget_ = 0;
};

// Bytes per column and in all per read of a reference from its file
// (measurements in bench/README.md): from the page cache, pieces that
// leave the rows in the processor's caches for the products; from the
// disk, pieces large enough to keep it busy.
constexpr u64 kFileReadColumnBytes = u64{64} << 10;
constexpr u64 kDiskReadColumnBytes = u64{1} << 20;
constexpr u64 kFileReadBytes = u64{64} << 20;

template <typename T>
class BigMatrixReferenceProvider final : public ReferenceProvider {
 public:
  explicit BigMatrixReferenceProvider(BigMatrix& matrix)
      : view_(matrix), in_place_ld_(in_place_stride(view_)) {
    // Its rows are read in pieces of file_read_rows(), or as single rows
    // and short runs (the shift's and the sampling pass's samples).
    view_.read_exactly();
  }

  u64 nrow() const override { return view_.nrow(); }
  u64 ncol() const override { return view_.ncol(); }

  u64 file_read_rows() const override {
    const u64 p = view_.ncol();
    if (!view_.from_file() || p == 0) return 0;
    const u64 column_bytes =
        view_.from_disk() ? kDiskReadColumnBytes : kFileReadColumnBytes;
    return std::max<u64>(1, std::min(column_bytes / sizeof(T),
                                     kFileReadBytes / (p * sizeof(double))));
  }

  void read_from_disk() override { view_.read_from_disk(); }
  std::string file_directory() const override { return view_.file_directory(); }
  const double* rows_from_disk(u64 start, u64 count, u64& ld) override {
    if constexpr (std::is_same_v<T, double>) {
      return view_.rows_from_disk(start, count, ld);
    }
    (void)start;
    (void)count;
    (void)ld;
    return nullptr;
  }

  void will_read(u64 start, u64 count) override {
    view_.will_read(start, count);
  }

  u64 stored_bytes() const override {
    return view_.nrow() * view_.ncol() * sizeof(T);
  }

  std::vector<double> squared_norms(bool check_finite) override {
    const u64 n = view_.nrow();
    const u64 p = view_.ncol();
    std::vector<double> result(n, 0.0);
    if (p == 0) return result;
    // Each row's sum runs over the columns in ascending order in one
    // long double accumulator, as a row-by-row walk would; walking a chunk
    // of rows column by column gives the same sums while reading the
    // column-major storage sequentially.
    const u64 kChunk = chunk_rows();
    std::vector<long double> sums(std::min(n, kChunk));
    for (u64 start = 0; start < n; start += kChunk) {
      const u64 count = std::min(kChunk, n - start);
      std::fill(sums.begin(), sums.begin() + count, 0.0L);
      for (u64 c = 0; c < p; ++c) {
        const T* column = view_.rows(c, start, count);
        const double s = shift_.at(c);
        for (u64 i = 0; i < count; ++i) {
          if (check_finite && is_non_finite(column[i])) {
            stop_non_finite_row(start, count);
          }
          // The shifted value rounded to double, as read_block gives it.
          const long double v = static_cast<long double>(widen(column[i]) - s);
          sums[i] += v * v;
        }
      }
      for (u64 i = 0; i < count; ++i) {
        result[start + i] = static_cast<double>(sums[i]);
      }
    }
    return result;
  }

  std::vector<double> norms(bool check_finite) override {
    const u64 n = view_.nrow();
    const u64 p = view_.ncol();
    std::vector<double> result(n, 0.0);
    const u64 kChunk = chunk_rows();
    std::vector<double> largest(std::min(n, kChunk));
    std::vector<long double> sums(std::min(n, kChunk));
    std::vector<int> exponents(std::min(n, kChunk));
    for (u64 start = 0; start < n; start += kChunk) {
      const u64 count = std::min(kChunk, n - start);
      std::fill(largest.begin(), largest.begin() + count, 0.0);
      std::fill(sums.begin(), sums.begin() + count, 0.0L);
      // First the largest magnitude of each row (NaN marked as NaN).
      for (u64 c = 0; c < p; ++c) {
        const T* column = view_.rows(c, start, count);
        for (u64 i = 0; i < count; ++i) {
          const double a = std::fabs(static_cast<double>(column[i]));
          if (check_finite && !std::isfinite(a)) {
            Rcpp::stop("%s contains non-finite values", "Reference matrix");
          }
          if (!(a <= largest[i]) && !std::isnan(largest[i])) largest[i] = a;
        }
      }
      for (u64 i = 0; i < count; ++i) {
        const double m = largest[i];
        exponents[i] = std::isfinite(m) && m > 0.0 ? row_exponent(m) : 0;
      }
      // Then the sums of the scaled squares, in extended precision.
      for (u64 c = 0; c < p; ++c) {
        const T* column = view_.rows(c, start, count);
        for (u64 i = 0; i < count; ++i) {
          const long double v =
              std::ldexp(static_cast<long double>(column[i]), -exponents[i]);
          sums[i] += v * v;
        }
      }
      for (u64 i = 0; i < count; ++i) {
        const double m = largest[i];
        result[start + i] =
            !std::isfinite(m) || m == 0.0
                ? m
                : std::ldexp(static_cast<double>(std::sqrt(sums[i])),
                             exponents[i]);
      }
    }
    return result;
  }

  void read_unshifted_block(u64 start, u64 count,
                            std::vector<double>& block) override {
    view_.read_rows(start, count, block, nullptr, false, "Reference matrix");
  }

  const double* rows_in_place(u64 start, u64& ld) override {
    if constexpr (std::is_same_v<T, double>) {
      if (in_place_ld_ != 0 && shift_.empty()) {
        ld = in_place_ld_;
        return view_.column_in_place(0) + start;
      }
    }
    (void)start;
    (void)ld;
    return nullptr;
  }

 private:
  // The stride between consecutive columns of storage read in place when
  // it is one stride, at least nrow (so columns do not overlap) and at most
  // a BLAS int; else 0.
  static u64 in_place_stride(BigMatrixView<T>& view) {
    const u64 n = view.nrow();
    const u64 p = view.ncol();
    if (n == 0 || p == 0 || view.column_in_place(0) == nullptr) return 0;
    const auto at = [&](u64 c) {
      return reinterpret_cast<std::uintptr_t>(view.column_in_place(c));
    };
    const std::uintptr_t bytes = p > 1 ? at(1) - at(0) : n * sizeof(T);
    if (at(0) + bytes < at(0) || bytes % sizeof(T) != 0) return 0;
    const u64 stride = bytes / sizeof(T);
    if (stride < n || stride > kIntMax) return 0;
    for (u64 c = 1; c < p; ++c) {
      if (at(c) - at(c - 1) != bytes) return 0;
    }
    return stride;
  }

  // Stops on a non-finite value found among rows [start, start + count),
  // naming the first row that holds one: the rows before `start` were
  // checked already, and the norms walk a chunk column by column, so the
  // value that stopped the walk need not be in the first such row.
  [[noreturn]] void stop_non_finite_row(u64 start, u64 count) {
    u64 first = count;
    for (u64 c = 0; c < view_.ncol(); ++c) {
      const T* column = view_.rows(c, start, count);
      for (u64 i = 0; i < first; ++i) {
        if (is_non_finite(column[i])) first = i;
      }
    }
    Rcpp::stop("%s contains non-finite values (first at reference row %d)",
               "Reference matrix", start + first + 1);
  }

  // Rows per chunk of the norms: a file's read size where they are read
  // from one.
  u64 chunk_rows() const { return std::max<u64>(4096, file_read_rows()); }

  BigMatrixView<T> view_;
  u64 in_place_ld_;  // 0: rows are copied with read_block
};

inline std::unique_ptr<ReferenceProvider> make_reference_provider(SEXP x) {
  BigMatrix& matrix = bind_big_matrix(x, "x");
  std::unique_ptr<ReferenceProvider> provider =
      for_element_type(matrix, [&](auto element) {
        using T = decltype(element);
        return std::unique_ptr<ReferenceProvider>(
            std::make_unique<BigMatrixReferenceProvider<T>>(matrix));
      });
  if (!provider) {
    Rcpp::stop(
        "Unsupported reference big.matrix type. Use a double- or "
        "float-based big.matrix.");
  }
  return provider;
}

}  // namespace

#endif
