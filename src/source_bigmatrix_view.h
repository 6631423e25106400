// Binding big.matrix arguments and reading their rows as row blocks.
#ifndef ORLIVO_SOURCE_BIGMATRIX_VIEW_H
#define ORLIVO_SOURCE_BIGMATRIX_VIEW_H

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "common.h"
#include "source_file_columns.h"

namespace {

// Takes a routine argument as a big.matrix external pointer. Throws
// Rcpp::not_compatible ("Expecting an external pointer: [type=%s].") when it
// is not one, and the "Null big.matrix pointer" error when its address is
// null (an external pointer restored from a saved workspace). The R object
// stays protected while `Rcpp::XPtr` holds it.
inline BigMatrix& bind_big_matrix(SEXP arg, const char* name) {
  Rcpp::XPtr<BigMatrix> xp(arg);
  BigMatrix* matrix = static_cast<BigMatrix*>(R_ExternalPtrAddr(xp));
  if (matrix == nullptr) {
    Rcpp::stop("Null big.matrix pointer for `%s`", name);
  }
  return *matrix;
}

// The address of element (row, column) of a big.matrix, through exactly one
// of bigmemory's two accessors: contiguous column-major storage or one
// allocation per column. Row and column offsets of a sub.big.matrix view
// are applied by the accessors. The accessors copy the matrix's layout when
// built; later changes to the BigMatrix are not seen.
template <typename T>
class ElementAccessor {
 public:
  explicit ElementAccessor(BigMatrix& matrix)
      : separated_(matrix.separated_columns()) {
    if (separated_) {
      separate_.emplace(matrix);
    } else {
      contiguous_.emplace(matrix);
    }
  }

  // Pointer to row 0 (of the view) of column `column`; the column's rows
  // follow contiguously in both layouts.
  T* column(u64 column) {
    const index_type c = static_cast<index_type>(column);
    return separated_ ? (*separate_)[c] : (*contiguous_)[c];
  }

 private:
  bool separated_;
  std::optional<MatrixAccessor<T>> contiguous_;
  std::optional<SepMatrixAccessor<T>> separate_;
};

// bigmemory marks a missing value of its integer types (char, short, int)
// with the type's smallest value, NA_integer_ for int. Such a value counts
// as non-finite, like NaN and infinity in floating storage.
template <typename T>
inline bool is_non_finite(T v) {
  if constexpr (std::is_integral_v<T>) {
    return v == std::numeric_limits<T>::min();
  } else {
    return !std::isfinite(v);
  }
}

// One element as a double: float and the integer types widen exactly, and
// an integer NA becomes NaN, so that the finiteness checks refuse it.
template <typename T>
inline double widen(T v) {
  if constexpr (std::is_integral_v<T>) {
    if (is_non_finite(v)) return std::numeric_limits<double>::quiet_NaN();
  }
  return static_cast<double>(v);
}

// Copies `count` elements into doubles, widened.
template <typename T>
inline void copy_to_double(const T* from, u64 count, double* to) {
  for (u64 i = 0; i < count; ++i) to[i] = widen(from[i]);
}

template <>
inline void copy_to_double<double>(const double* from, u64 count, double* to) {
  if (count > 0) std::memcpy(to, from, count * sizeof(double));
}

// After one column of a row block has been copied: stops on a non-finite
// value when asked, and adds each value's square to its row's norm (product
// and sum rounded separately; the build disables fused multiply-add).
inline void finish_block_column(const double* column, u64 count, double* norms,
                                bool check_finite, const char* label) {
  if (check_finite) {
    for (u64 i = 0; i < count; ++i) {
      if (!std::isfinite(column[i])) {
        Rcpp::stop("%s contains non-finite values", label);
      }
    }
  }
  if (norms != nullptr) {
    for (u64 i = 0; i < count; ++i) norms[i] = column[i] * column[i] + norms[i];
  }
}

// Calls make(T{}) with T the element type of a big.matrix of doubles,
// floats, ints, shorts or chars, and returns its result; for any other
// element type, returns an empty result.
template <class Make>
auto for_element_type(BigMatrix& matrix, Make&& make) -> decltype(make(0.0)) {
  switch (matrix.matrix_type()) {
    case kTypeDouble:
      return make(double{});
    case kTypeFloat:
      return make(float{});
    case kTypeInt:
      return make(int{});
    case kTypeShort:
      return make(short{});
    case kTypeChar:
      return make(char{});
    default:
      return {};
  }
}

// The bound rows of a double, float, int, short or char big.matrix.
template <typename T>
class BigMatrixView {
 public:
  explicit BigMatrixView(BigMatrix& matrix)
      : nrow_(static_cast<u64>(matrix.nrow())),
        ncol_(static_cast<u64>(matrix.ncol())),
        accessor_(matrix),
        file_(column_addresses(), nrow_, sizeof(T), matrix.shared()) {}

  u64 nrow() const { return nrow_; }
  u64 ncol() const { return ncol_; }

  // Fills `block` with rows [start, start + count) as a count x ncol
  // column-major block (leading dimension count) and, when `norms` is given,
  // sets it to the rows' squared norms summed column by column in double.
  // The caller guarantees start + count <= nrow. `block` and `norms` are
  // reused between calls; only their sizes change.
  void read_rows(u64 start, u64 count, std::vector<double>& block,
                 std::vector<double>* norms, bool check_finite,
                 const char* label) {
    block.resize(count * ncol_);
    if (norms != nullptr) norms->assign(count, 0.0);
    if (ncol_ == 0 || count == 0) return;
    double* norm_data = norms != nullptr ? norms->data() : nullptr;
    for (u64 c = 0; c < ncol_; ++c) {
      double* to = block.data() + c * count;
      if constexpr (std::is_same_v<T, double>) {
        if (file_.enabled()) {
          file_.read(c, start, count, to);
        } else {
          copy_to_double(accessor_.column(c) + start, count, to);
        }
      } else {
        copy_to_double(rows(c, start, count), count, to);
      }
      finish_block_column(to, count, norm_data, check_finite, label);
    }
  }

  // Whether the rows are read from the matrix's file (see FileColumns).
  bool from_file() const { return file_.enabled(); }
  // The directory of that file, or "".
  std::string file_directory() const { return file_.directory(); }
  // Whether large reads go straight to the disk (see read_from_disk).
  bool from_disk() const { return file_.from_disk(); }

  // Where the rows are read from a file: the reads ask for what is used,
  // in pieces large enough, so the kernel need not read ahead.
  void read_exactly() { file_.read_exactly(); }

  // Rows [start, start + count) of every column where they were read
  // straight from the disk (double storage only), column c at the result
  // plus c * ld: valid until the next read; else null.
  const T* rows_from_disk(u64 start, u64 count, u64& ld) {
    return static_cast<const T*>(file_.block(start, count, ld));
  }

  // Where the rows are read from a file: rows [start, start + count) are
  // read from the disk now, ahead of use (see FileColumns::will_read).
  void will_read(u64 start, u64 count) const { file_.will_read(start, count); }

  // Where the rows are read from a file: large reads go straight to the
  // disk (see FileColumns::read_from_disk).
  void read_from_disk() { file_.read_from_disk(); }

  // Rows [start, start + count) of column `c`: in place, or read from the
  // matrix's file into a buffer that the next call reuses.
  const T* rows(u64 c, u64 start, u64 count) {
    if (!file_.enabled()) return accessor_.column(c) + start;
    if (buffer_.size() < count) buffer_.resize(count);
    file_.read(c, start, count, buffer_.data());
    return buffer_.data();
  }

  // Column `c` from row 0 in memory, or nullptr when the columns are read
  // from the matrix's file: reading them through the mapping would map
  // every page read into the process.
  const T* column_in_place(u64 c) {
    return file_.enabled() ? nullptr : accessor_.column(c);
  }

 private:
  std::vector<const void*> column_addresses() {
    std::vector<const void*> columns(ncol_);
    for (u64 c = 0; c < ncol_; ++c) columns[c] = accessor_.column(c);
    return columns;
  }

  u64 nrow_;
  u64 ncol_;
  ElementAccessor<T> accessor_;
  FileColumns file_;
  std::vector<T> buffer_;
};

}  // namespace

#endif
