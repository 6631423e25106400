// Writers that store values into caller-supplied big.matrix outputs,
// hiding the element type (integer or double) and the storage layout.
#ifndef ORLIVO_RESULT_WRITERS_H
#define ORLIVO_RESULT_WRITERS_H

#include "source_bigmatrix_view.h"

namespace {

// Stores row numbers and positions (whole numbers) into an integer or a
// double big.matrix.
class IntegerCompatibleWriterBase {
 public:
  virtual ~IntegerCompatibleWriterBase() = default;
  // row, column: 0-based cell of the output as R sees it.
  virtual void write(u64 row, u64 column, u64 value) = 0;
  // Whether every value up to `largest` is stored exactly.
  virtual bool holds(u64 largest) const = 0;
};

template <typename T>
class IntegerCompatibleWriter final : public IntegerCompatibleWriterBase {
 public:
  explicit IntegerCompatibleWriter(BigMatrix& matrix) : accessor_(matrix) {}

  void write(u64 row, u64 column, u64 value) override {
    // int keeps the low 32 bits; the operations refuse integer outputs for
    // values that would not fit before writing anything.
    accessor_.column(column)[row] = static_cast<T>(value);
  }

  bool holds(u64 largest) const override {
    if constexpr (std::is_same_v<T, int>) {
      return largest <= kIntMax;
    } else {
      return largest <= (u64{1} << 53);
    }
  }

 private:
  ElementAccessor<T> accessor_;
};

// Stores distances into a double big.matrix. Not polymorphic: distances
// always go into doubles.
class DistanceWriter {
 public:
  explicit DistanceWriter(BigMatrix& matrix) : accessor_(matrix) {}
  void write(u64 row, u64 column, double value) {
    accessor_.column(column)[row] = value;
  }

 private:
  ElementAccessor<double> accessor_;
};

inline std::unique_ptr<IntegerCompatibleWriterBase> make_index_writer(
    BigMatrix* matrix, const char* name) {
  if (matrix == nullptr) Rcpp::stop("Null big.matrix pointer for `%s`", name);
  switch (matrix->matrix_type()) {
    case kTypeInt:
      return std::make_unique<IntegerCompatibleWriter<int>>(*matrix);
    case kTypeDouble:
      return std::make_unique<IntegerCompatibleWriter<double>>(*matrix);
    default:
      Rcpp::stop("%s big.matrix must store integers or doubles", name);
  }
}

// Refuses an output that cannot hold `largest` exactly (an integer output
// with values above 2147483647), before anything is written: keeping the
// low 32 bits would silently corrupt the result.
inline void check_writer_range(const IntegerCompatibleWriterBase& writer,
                               u64 largest, const char* name) {
  if (!writer.holds(largest)) {
    Rcpp::stop(
        "%s big.matrix stores integers but must hold values up to %s; use a "
        "double big.matrix",
        name, std::to_string(largest));
  }
}

// An output must be exactly rows x cols.
inline void check_output_shape(const BigMatrix& matrix, u64 rows, u64 cols,
                               const char* name) {
  if (static_cast<u64>(matrix.nrow()) != rows ||
      static_cast<u64>(matrix.ncol()) != cols) {
    Rcpp::stop("%s has incompatible dimensions", name);
  }
}

// The big.matrix behind an output argument, possibly null. Fails with Rcpp's
// conversion error when the argument is not an external pointer.
inline BigMatrix* output_matrix(SEXP arg) {
  Rcpp::XPtr<BigMatrix> xp(arg);
  return static_cast<BigMatrix*>(R_ExternalPtrAddr(xp));
}

}  // namespace

#endif
