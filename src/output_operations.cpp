// Operations on output big.matrix objects that the R side calls around a
// search: reserving their files, and writing rows that workers computed.
#include "operations.h"
#include "result_writers.h"

// Reserves the storage behind an output matrix, and copies chunks of computed values into its
// rows. Both functions bind the R object to a BigMatrix and then branch on its element type.
// Reserving reports its outcome to R as a list, while writing stops with an error on a bad shape
// and otherwise sends the values through a writer that is flushed before returning.
SEXP reserve_output_impl(SEXP output, bool created) {
  BigMatrix& matrix = bind_big_matrix(output, "output");
  const u64 nrow = static_cast<u64>(matrix.nrow());
  const u64 ncol = static_cast<u64>(matrix.ncol());
  Reservation r;
  // The argument only carries the element type, its value is unused; the type fixes the accessor
  // and the element size.
  auto reserve = [&](auto element) {
    using T = decltype(element);
    ElementAccessor<T> accessor(matrix);
    std::vector<const void*> columns(ncol);
    for (u64 c = 0; c < ncol; ++c) columns[c] = accessor.column(c);
    r = OutputFiles(columns, nrow, sizeof(T), matrix.shared()).reserve(created);
  };
  switch (matrix.matrix_type()) {
    case kTypeInt:
      reserve(int{});
      break;
    case kTypeFloat:
      reserve(float{});
      break;
    case kTypeDouble:
      reserve(double{});
      break;
    default:
      break;  // outputs store integers or doubles; others are refused later
  }
  // Indexed by r.status, so the order of these strings must match the numbering of the status
  // values.
  static const char* const kStatus[] = {"done", "no file", "no space",
                                        "failed"};
  return Rcpp::List::create(
      Rcpp::Named("status") = kStatus[r.status], Rcpp::Named("path") = r.path,
      Rcpp::Named("needed") = static_cast<double>(r.needed),
      Rcpp::Named("available") = static_cast<double>(r.available),
      Rcpp::Named("zero_filled") = r.zero_filled,
      Rcpp::Named("reason") = r.reason);
}

namespace {

// Values are column-major, as R stores a matrix. With nrow 3 and first_row 10, values[5] is c = 1,
// r = 2 and lands in row 12, column 1.
template <typename Writer, typename Values>
void write_rows(Writer& writer, u64 first_row, const Values& values, u64 nrow,
                u64 ncol) {
  for (u64 c = 0; c < ncol; ++c) {
    for (u64 r = 0; r < nrow; ++r) {
      writer.write(first_row + r, c, values[c * nrow + r]);
    }
  }
  writer.flush();
}

}  // namespace

SEXP write_output_rows_impl(SEXP output, SEXP name, double first_row,
                            SEXP values) {
  const std::string label = Rcpp::as<std::string>(name);
  BigMatrix& matrix = bind_big_matrix(output, label.c_str());
  const bool is_matrix = Rf_isMatrix(values);
  // A plain vector counts as a single column.
  const u64 nrow = is_matrix ? static_cast<u64>(Rf_nrows(values))
                             : static_cast<u64>(Rf_xlength(values));
  const u64 ncol = is_matrix ? static_cast<u64>(Rf_ncols(values)) : 1;
  const u64 first = static_cast<u64>(first_row);
  // The columns must match exactly, while the rows need only fit: 20 rows at first_row 80 fill a
  // 100-row output to its end, and at 81 they are refused.
  if (!(first_row >= 0) || ncol != static_cast<u64>(matrix.ncol()) ||
      first + nrow > static_cast<u64>(matrix.nrow())) {
    Rcpp::stop("%s has incompatible dimensions", label);
  }
  // A double matrix may hold row numbers or offsets too, so the type alone does not mark
  // distances; the label decides, and is more than text for messages.
  if (matrix.matrix_type() == kTypeDouble && TYPEOF(values) == REALSXP &&
      label != "xpIndex" && label != "xpOffset") {
    DistanceWriter writer(matrix, label.c_str());
    write_rows(writer, first, REAL(values), nrow, ncol);
    return R_NilValue;
  }
  std::unique_ptr<IntegerCompatibleWriterBase> writer =
      make_index_writer(&matrix, label.c_str());
  if (TYPEOF(values) == INTSXP) {
    write_rows(*writer, first, INTEGER(values), nrow, ncol);
  } else {
    // Whole numbers: row numbers and start positions.
    const double* d = REAL(values);
    std::vector<u64> whole(nrow * ncol);
    for (u64 i = 0; i < whole.size(); ++i) whole[i] = static_cast<u64>(d[i]);
    write_rows(*writer, first, whole, nrow, ncol);
  }
  return R_NilValue;
}
