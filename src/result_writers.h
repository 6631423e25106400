// Writers that store values into caller-supplied big.matrix outputs,
// hiding the element type (integer or double) and the storage layout.
#ifndef ORLIVO_RESULT_WRITERS_H
#define ORLIVO_RESULT_WRITERS_H

#include <algorithm>
#include <tuple>

#include "result_output_files.h"
#include "source_bigmatrix_view.h"

namespace {

// The cells of one output. In process memory they are stored in place.
// Where the output maps a file, stores through the mapping could fault
// (SIGBUS on a full filesystem or a file cut short), so values are
// gathered per column into runs of consecutive rows and written to the
// file with pwrite when a run breaks or fills, and by flush().
template <typename T>
class OutputCells {
 public:
  OutputCells(BigMatrix& matrix, const char* name)
      : name_(name),
        accessor_(matrix),
        ncol_(static_cast<u64>(matrix.ncol())),
        files_(column_addresses(ncol_), static_cast<u64>(matrix.nrow()),
               sizeof(T), matrix.shared()) {
    if (files_.enabled()) {
      // At most 2^18 buffered cells (2 MiB of doubles), at least 64 rows.
      run_limit_ = std::max<u64>(
          64, std::min<u64>(static_cast<u64>(matrix.nrow()),
                            (u64{1} << 18) / std::max<u64>(ncol_, 1)));
      runs_.assign(ncol_, Run{0, 0});
    }
  }

  OutputCells(const OutputCells&) = delete;
  OutputCells& operator=(const OutputCells&) = delete;

  // Rows already handed over are complete results: they reach the file
  // also when the search ends by an error or interrupt. A failure here is
  // dropped, as the call is failing already.
  ~OutputCells() {
    try {
      flush();
    } catch (...) {
    }
  }

  void put(u64 row, u64 column, T value) {
    if (runs_.empty()) {
      accessor_.column(column)[row] = value;
      return;
    }
    Run& run = runs_[column];
    if (run.count > 0 &&
        (run.count == run_limit_ || row != run.start + run.count)) {
      flush_column(column);
    }
    if (run.count == 0) {
      if (buffer_.empty()) buffer_.resize(run_limit_ * ncol_);
      run.start = row;
    }
    buffer_[column * run_limit_ + run.count++] = value;
  }

  // Writes every buffered run; throws OutputError when a write fails.
  void flush() {
    for (u64 c = 0; c < runs_.size(); ++c) flush_column(c);
  }

 private:
  struct Run {
    u64 start;  // 0-based row of the first buffered value
    u64 count;
  };

  std::vector<const void*> column_addresses(u64 ncol) {
    std::vector<const void*> columns(ncol);
    for (u64 c = 0; c < ncol; ++c) columns[c] = accessor_.column(c);
    return columns;
  }

  void flush_column(u64 c) {
    Run& run = runs_[c];
    if (run.count == 0) return;
    const u64 count = run.count;
    run.count = 0;  // dropped even when the write fails: never retried
    files_.write(c, run.start, buffer_.data() + c * run_limit_, count, name_);
  }

  const char* name_;
  ElementAccessor<T> accessor_;
  u64 ncol_;
  OutputFiles files_;
  u64 run_limit_ = 0;
  std::vector<Run> runs_;  // one per column; empty: stores in place
  std::vector<T> buffer_;  // run_limit_ x ncol_, column-major
};

// Stores row numbers and positions (whole numbers) into an integer or a
// double big.matrix.
class IntegerCompatibleWriterBase {
 public:
  virtual ~IntegerCompatibleWriterBase() = default;
  // row, column: 0-based cell of the output as R sees it.
  virtual void write(u64 row, u64 column, u64 value) = 0;
  // Whether every value up to `largest` is stored exactly.
  virtual bool holds(u64 largest) const = 0;
  // Makes every value written so far reach the output.
  virtual void flush() = 0;
};

template <typename T>
class IntegerCompatibleWriter final : public IntegerCompatibleWriterBase {
 public:
  IntegerCompatibleWriter(BigMatrix& matrix, const char* name)
      : cells_(matrix, name) {}

  void write(u64 row, u64 column, u64 value) override {
    // int keeps the low 32 bits; the operations refuse integer outputs for
    // values that would not fit before writing anything.
    cells_.put(row, column, static_cast<T>(value));
  }

  bool holds(u64 largest) const override {
    if constexpr (std::is_same_v<T, int>) {
      return largest <= kIntMax;
    } else {
      return largest <= (u64{1} << 53);
    }
  }

  void flush() override { cells_.flush(); }

 private:
  OutputCells<T> cells_;
};

// Stores distances into a double big.matrix. Not polymorphic: distances
// always go into doubles.
class DistanceWriter {
 public:
  DistanceWriter(BigMatrix& matrix, const char* name) : cells_(matrix, name) {}
  void write(u64 row, u64 column, double value) {
    cells_.put(row, column, value);
  }
  void flush() { cells_.flush(); }

 private:
  OutputCells<double> cells_;
};

inline std::unique_ptr<IntegerCompatibleWriterBase> make_index_writer(
    BigMatrix* matrix, const char* name) {
  if (matrix == nullptr) Rcpp::stop("Null big.matrix pointer for `%s`", name);
  switch (matrix->matrix_type()) {
    case kTypeInt:
      return std::make_unique<IntegerCompatibleWriter<int>>(*matrix, name);
    case kTypeDouble:
      return std::make_unique<IntegerCompatibleWriter<double>>(*matrix, name);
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

// Refuses an output that bigmemory marks read-only: its storage may be
// mapped without write permission, where a write kills the process. The
// flag of the object passed counts (a view made from a read-only matrix
// with sub.big.matrix() is attached anew, writable).
inline void check_writable(const BigMatrix& matrix, const char* name) {
  if (matrix.read_only()) {
    Rcpp::stop(
        "`%s` is a read-only big.matrix; results cannot be written into it",
        name);
  }
}

// A big.matrix argument of a search and the name messages give it.
struct NamedMatrix {
  BigMatrix* matrix;  // null: not given
  const char* name;
};

// Where the cells of one column of a big.matrix view lie. Inside a shared
// mapping of a file (file-backed and shared-memory matrices) the key is the
// file and the range its byte offsets, so two attachments of one file,
// mapped at different addresses, compare equal; elsewhere the key is this
// process's memory and the range its addresses.
struct StorageSpan {
  u64 device;  // 0: process memory; else (major << 32 | minor) + 1
  u64 inode;
  u64 begin;
  u64 end;  // past the last byte

  bool operator<(const StorageSpan& o) const {
    return std::tie(device, inode, begin) <
           std::tie(o.device, o.inode, o.begin);
  }
};

#if !defined(__linux__)
struct Mapping {};  // mappings are read on Linux only
#endif

template <typename T>
void add_column_spans(BigMatrix& matrix, const std::vector<Mapping>* maps,
                      std::vector<StorageSpan>& spans) {
  const u64 nrow = static_cast<u64>(matrix.nrow());
  const u64 ncol = static_cast<u64>(matrix.ncol());
  if (nrow == 0) return;
  ElementAccessor<T> accessor(matrix);
  for (u64 c = 0; c < ncol; ++c) {
    const auto from = reinterpret_cast<std::uintptr_t>(accessor.column(c));
    const u64 bytes = nrow * sizeof(T);
    StorageSpan span{0, 0, from, from + bytes};
#if defined(__linux__)
    if (maps != nullptr) {
      u64 offset = 0;
      const Mapping* m = mapped_file_range(*maps, from, from + bytes, offset);
      if (m != nullptr) {
        span = {((u64{m->major} << 32) | m->minor) + 1, m->inode, offset,
                offset + bytes};
      }
    }
#else
    (void)maps;
#endif
    spans.push_back(span);
  }
}

// The column spans of a view, sorted. `maps`: this process's mappings, or
// null where they are not known.
inline std::vector<StorageSpan> storage_spans(
    BigMatrix& matrix, const std::vector<Mapping>* maps) {
  std::vector<StorageSpan> spans;
  switch (matrix.matrix_type()) {
    case kTypeInt:
      add_column_spans<int>(matrix, maps, spans);
      break;
    case kTypeFloat:
      add_column_spans<float>(matrix, maps, spans);
      break;
    case kTypeDouble:
      add_column_spans<double>(matrix, maps, spans);
      break;
    default:
      break;  // the searches refuse every other type before this
  }
  std::sort(spans.begin(), spans.end());
  return spans;
}

// Whether two sorted span lists share a byte.
inline bool spans_overlap(const std::vector<StorageSpan>& a,
                          const std::vector<StorageSpan>& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ka = std::tie(a[i].device, a[i].inode);
    const auto kb = std::tie(b[j].device, b[j].inode);
    if (ka < kb || (ka == kb && a[i].end <= b[j].begin)) {
      ++i;
    } else if (kb < ka || b[j].end <= a[i].begin) {
      ++j;
    } else {
      return true;
    }
  }
  return false;
}

// Refuses an output that shares a cell with an input (the search would
// read back what it wrote) or with another output (one would overwrite the
// other), before anything is written. Views of one matrix that share no
// cell, such as an output in columns beside the reference, are fine.
inline void check_output_storage(const std::vector<NamedMatrix>& inputs,
                                 const std::vector<NamedMatrix>& outputs) {
  std::vector<NamedMatrix> all;
  for (const NamedMatrix& m : inputs) {
    if (m.matrix != nullptr) all.push_back(m);
  }
  const std::size_t first_output = all.size();
  for (const NamedMatrix& m : outputs) {
    if (m.matrix != nullptr) all.push_back(m);
  }
  // Only shared matrices can lie in file mappings.
  bool any_shared = false;
  for (const NamedMatrix& m : all) any_shared |= m.matrix->shared();
  std::vector<Mapping> maps;
#if defined(__linux__)
  if (any_shared) maps = read_mappings();
#endif
  const std::vector<Mapping>* known = any_shared ? &maps : nullptr;
  std::vector<std::vector<StorageSpan>> spans;
  for (const NamedMatrix& m : all) {
    spans.push_back(storage_spans(*m.matrix, known));
  }
  for (std::size_t j = first_output; j < all.size(); ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      if (spans_overlap(spans[i], spans[j])) {
        Rcpp::stop(
            "`%s` shares storage with `%s`; outputs must not overlap the "
            "reference, the query or each other",
            all[j].name, all[i].name);
      }
    }
  }
}

// The big.matrix inputs of a search, as the operations receive them: the
// reference `x` and, when the query is another big.matrix, `query`.
inline std::vector<NamedMatrix> input_matrices(SEXP x, SEXP query,
                                               SEXP query_matrix) {
  std::vector<NamedMatrix> inputs{{&bind_big_matrix(x, "x"), "x"}};
  // A range of the reference's rows is part of `x`, already listed.
  if (Rf_isNull(query_matrix) && !Rf_isNull(query) &&
      !Rf_inherits(query, "orlivo_query_rows")) {
    inputs.push_back({&bind_big_matrix(query, "query"), "query"});
  }
  return inputs;
}

}  // namespace

#endif
