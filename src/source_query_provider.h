// The query side of a search: an R numeric matrix, another big.matrix, or
// the reference itself, read as row blocks with their squared norms.
#ifndef ORLIVO_SOURCE_QUERY_PROVIDER_H
#define ORLIVO_SOURCE_QUERY_PROVIDER_H

#include "routine_r_calls.h"
#include "source_bigmatrix_view.h"

namespace {

class QueryProvider {
 public:
  virtual ~QueryProvider() = default;
  virtual u64 nrow() const = 0;
  virtual u64 ncol() const = 0;
  // True when the query is the reference big.matrix itself, the only case
  // in which self pairs can be excluded.
  virtual bool same_as_reference() const = 0;
  // Rows [start, start + count) as a count x ncol column-major block with
  // leading dimension count, and their squared norms summed column by column
  // in double. Stops on any non-finite value.
  virtual void read_block(u64 start, u64 count, std::vector<double>& block,
                          std::vector<double>& norms) = 0;
  // The reference row that query row 0 is, when the query is a range of the
  // reference's rows (0 otherwise): self pairs are found by reference row.
  virtual u64 first_row() const { return 0; }
};

// A query held in R memory, read in place. The vector stays protected for
// the provider's lifetime.
class DenseQueryProvider final : public QueryProvider {
 public:
  explicit DenseQueryProvider(Rcpp::NumericVector matrix)
      : matrix_(matrix),
        nrow_(INTEGER(Rf_getAttrib(matrix_, R_DimSymbol))[0]) {}

  u64 nrow() const override { return static_cast<u64>(nrow_); }
  u64 ncol() const override {
    if (!Rf_isMatrix(matrix_)) throw Rcpp::not_a_matrix();
    return static_cast<u64>(INTEGER(Rf_getAttrib(matrix_, R_DimSymbol))[1]);
  }
  bool same_as_reference() const override { return false; }

  void read_block(u64 start, u64 count, std::vector<double>& block,
                  std::vector<double>& norms) override {
    const u64 p = ncol();
    block.resize(count * p);
    norms.assign(count, 0.0);
    if (p == 0 || count == 0) return;
    const double* data = matrix_.begin();
    for (u64 c = 0; c < p; ++c) {
      double* to = block.data() + c * count;
      // size_t: column * nrow can exceed INT_MAX.
      copy_to_double(data + c * static_cast<u64>(nrow_) + start, count, to);
      finish_block_column(to, count, norms.data(), true, "Query matrix");
    }
  }

 private:
  Rcpp::NumericVector matrix_;
  int nrow_;
};

template <typename T>
class BigMatrixQueryProvider final : public QueryProvider {
 public:
  BigMatrixQueryProvider(BigMatrix& matrix, bool same_as_reference)
      : view_(matrix), same_as_reference_(same_as_reference) {}

  u64 nrow() const override { return view_.nrow(); }
  u64 ncol() const override { return view_.ncol(); }
  bool same_as_reference() const override { return same_as_reference_; }

  void read_block(u64 start, u64 count, std::vector<double>& block,
                  std::vector<double>& norms) override {
    view_.read_rows(start, count, block, &norms, true, "Query matrix");
  }

 private:
  BigMatrixView<T> view_;
  bool same_as_reference_;
};

// Rows [first, first + count) of the reference as the query, so that a self
// search can be split into parts that each still leave out the self pairs.
template <typename T>
class ReferenceRowsQueryProvider final : public QueryProvider {
 public:
  ReferenceRowsQueryProvider(BigMatrix& matrix, u64 first, u64 count)
      : view_(matrix), first_(first), count_(count) {}

  u64 nrow() const override { return count_; }
  u64 ncol() const override { return view_.ncol(); }
  bool same_as_reference() const override { return true; }
  u64 first_row() const override { return first_; }

  void read_block(u64 start, u64 count, std::vector<double>& block,
                  std::vector<double>& norms) override {
    view_.read_rows(first_ + start, count, block, &norms, true, "Query matrix");
  }

 private:
  BigMatrixView<T> view_;
  u64 first_;
  u64 count_;
};

// The provider made for a query big.matrix, or the error for an element
// type that cannot be read (none was made).
inline std::unique_ptr<QueryProvider> checked_query(
    std::unique_ptr<QueryProvider> provider) {
  if (!provider) {
    Rcpp::stop(
        "Unsupported query big.matrix type. Use a double- or float-based "
        "big.matrix.");
  }
  return provider;
}

// A range of reference rows arrives as c(first, last), 1-based and
// inclusive, of class "orlivo_query_rows".
inline std::unique_ptr<QueryProvider> make_rows_query_provider(SEXP x,
                                                               SEXP range) {
  BigMatrix& matrix = bind_big_matrix(x, "x");
  const double n = static_cast<double>(matrix.nrow());
  const bool ok = TYPEOF(range) == REALSXP && Rf_xlength(range) == 2 &&
                  REAL(range)[0] >= 1 && REAL(range)[0] <= REAL(range)[1] &&
                  REAL(range)[1] <= n &&
                  REAL(range)[0] == std::floor(REAL(range)[0]) &&
                  REAL(range)[1] == std::floor(REAL(range)[1]);
  if (!ok) Rcpp::stop("`query_rows` must be rows of the reference");
  const u64 first = static_cast<u64>(REAL(range)[0]) - 1;
  const u64 count = static_cast<u64>(REAL(range)[1]) - first;
  return checked_query(for_element_type(matrix, [&](auto element) {
    using T = decltype(element);
    return std::unique_ptr<QueryProvider>(
        std::make_unique<ReferenceRowsQueryProvider<T>>(matrix, first, count));
  }));
}

// `query_matrix` (any non-NULL object) wins over `query`; with both NULL the
// query is the reference `x` itself. A `query` of class "orlivo_query_rows"
// is a range of the reference's rows.
inline std::unique_ptr<QueryProvider> make_query_provider(SEXP x, SEXP query,
                                                          SEXP query_matrix) {
  if (Rf_isNull(query_matrix) && Rf_inherits(query, "orlivo_query_rows")) {
    return make_rows_query_provider(x, query);
  }
  if (!Rf_isNull(query_matrix)) {
    // Coerces logical, integer, complex and raw storage to double, keeping
    // "dim"; any other type fails with Rcpp's conversion error.
    Rcpp::NumericVector matrix(as_r_doubles(query_matrix));
    if (!Rf_isMatrix(matrix)) throw Rcpp::not_a_matrix();
    return std::make_unique<DenseQueryProvider>(matrix);
  }
  bool same = true;
  if (!Rf_isNull(query)) {
    same = TYPEOF(x) == EXTPTRSXP && TYPEOF(query) == EXTPTRSXP &&
           R_ExternalPtrAddr(x) == R_ExternalPtrAddr(query);
  }
  SEXP target = Rf_isNull(query) ? x : query;
  BigMatrix& matrix = bind_big_matrix(target, "query");
  return checked_query(for_element_type(matrix, [&](auto element) {
    using T = decltype(element);
    return std::unique_ptr<QueryProvider>(
        std::make_unique<BigMatrixQueryProvider<T>>(matrix, same));
  }));
}

}  // namespace

#endif
