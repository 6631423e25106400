// The reference side of a search: size, squared row norms and row blocks.
#ifndef ORLIVO_SOURCE_REFERENCE_PROVIDER_H
#define ORLIVO_SOURCE_REFERENCE_PROVIDER_H

#include <algorithm>

#include "source_bigmatrix_view.h"

namespace {

class ReferenceProvider {
 public:
  virtual ~ReferenceProvider() = default;
  virtual u64 nrow() const = 0;
  virtual u64 ncol() const = 0;
  // One entry per row: the row's sum of squares, summed in extended
  // precision and rounded to double once.
  virtual std::vector<double> squared_norms(bool check_finite) = 0;
  // Rows [start, start + count) as a count x ncol column-major block with
  // leading dimension count. Values are not tested for finiteness.
  virtual void read_block(u64 start, u64 count, std::vector<double>& block) = 0;
};

template <typename T>
class BigMatrixReferenceProvider final : public ReferenceProvider {
 public:
  explicit BigMatrixReferenceProvider(BigMatrix& matrix) : view_(matrix) {}

  u64 nrow() const override { return view_.nrow(); }
  u64 ncol() const override { return view_.ncol(); }

  std::vector<double> squared_norms(bool check_finite) override {
    const u64 n = view_.nrow();
    const u64 p = view_.ncol();
    std::vector<double> result(n, 0.0);
    if (p == 0) return result;
    // Each row's sum runs over the columns in ascending order in one
    // long double accumulator, as a row-by-row walk would; walking a chunk
    // of rows column by column gives the same sums while reading the
    // column-major storage sequentially.
    constexpr u64 kChunk = 4096;
    std::vector<long double> sums(std::min(n, kChunk));
    for (u64 start = 0; start < n; start += kChunk) {
      const u64 count = std::min(kChunk, n - start);
      std::fill(sums.begin(), sums.begin() + count, 0.0L);
      for (u64 c = 0; c < p; ++c) {
        const T* column = view_.column(c) + start;
        for (u64 i = 0; i < count; ++i) {
          if (check_finite && !std::isfinite(column[i])) {
            Rcpp::stop("%s contains non-finite values", "Reference matrix");
          }
          const long double v = static_cast<long double>(column[i]);
          sums[i] += v * v;
        }
      }
      for (u64 i = 0; i < count; ++i) {
        result[start + i] = static_cast<double>(sums[i]);
      }
    }
    return result;
  }

  void read_block(u64 start, u64 count, std::vector<double>& block) override {
    view_.read_rows(start, count, block, nullptr, false, "Reference matrix");
  }

 private:
  BigMatrixView<T> view_;
};

inline std::unique_ptr<ReferenceProvider> make_reference_provider(SEXP x) {
  BigMatrix& matrix = bind_big_matrix(x, "x");
  switch (matrix.matrix_type()) {
    case kTypeDouble:
      return std::make_unique<BigMatrixReferenceProvider<double>>(matrix);
    case kTypeFloat:
      return std::make_unique<BigMatrixReferenceProvider<float>>(matrix);
    default:
      Rcpp::stop(
          "Unsupported reference big.matrix type. Use a double- or "
          "float-based big.matrix.");
  }
}

}  // namespace

#endif
