// The three radius operations: counts, matches in R vectors, and matches
// streamed into caller-supplied big.matrix outputs.
#include "engine_radius_drivers.h"
#include "operations.h"
#include "result_writers.h"
#include "source_search_inputs.h"

SEXP count_within_radius_impl(SEXP x, SEXP ref_cache, int metric, SEXP query,
                              SEXP query_matrix, double radius,
                              unsigned long long block_size, bool exclude_self,
                              bool progress) {
  SearchInputs in =
      make_search_inputs(x, ref_cache, metric, query, query_matrix);
  const std::vector<int> counts =
      count_radius_blocks(*in.reference, *in.query, in.cache, metric, radius,
                          block_size, exclude_self, progress);
  return new_r_integers(counts);
}

namespace {

// Copies each finished query block's matches into the R result vectors, at
// the rows' start positions.
class InMemoryRadiusResult {
 public:
  InMemoryRadiusResult(const Rcpp::NumericVector& offsets, u64 total,
                       int metric)
      : offsets_(offsets),
        index_(new_r_vector(INTSXP, static_cast<R_xlen_t>(total))),
        distance_(new_r_vector(REALSXP, static_cast<R_xlen_t>(total))),
        metric_(metric) {}

  void operator()(u64 qs, u64 qc, const Match* matches, const u64* slice) {
    int* index = index_.begin();
    double* distance = distance_.begin();
    for (u64 qi = 0; qi < qc; ++qi) {
      u64 p = static_cast<u64>(offsets_[qs + qi]) - 1;
      for (u64 m = slice[qi]; m < slice[qi + 1]; ++m, ++p) {
        index[p] = static_cast<int>(matches[m].row + 1);
        distance[p] = reported_distance(matches[m].distance, metric_);
      }
    }
  }

  SEXP index() const { return index_; }
  SEXP distance() const { return distance_; }

 private:
  const Rcpp::NumericVector& offsets_;
  Rcpp::IntegerVector index_;
  Rcpp::NumericVector distance_;
  int metric_;
};

// Writes each finished query block's matches into the outputs, so the rows
// of completed blocks survive a later failure or interrupt.
class StreamingRadiusResult {
 public:
  StreamingRadiusResult(const Rcpp::NumericVector& offsets,
                        IntegerCompatibleWriterBase& index,
                        DistanceWriter* distance, int metric)
      : offsets_(offsets),
        index_(index),
        distance_(distance),
        metric_(metric) {}

  void operator()(u64 qs, u64 qc, const Match* matches, const u64* slice) {
    for (u64 qi = 0; qi < qc; ++qi) {
      u64 p = static_cast<u64>(offsets_[qs + qi]) - 1;
      for (u64 m = slice[qi]; m < slice[qi + 1]; ++m, ++p) {
        index_.write(p, 0, matches[m].row + 1);
        if (distance_ != nullptr) {
          distance_->write(p, 0,
                           reported_distance(matches[m].distance, metric_));
        }
      }
    }
  }

 private:
  const Rcpp::NumericVector& offsets_;
  IntegerCompatibleWriterBase& index_;
  DistanceWriter* distance_;
  int metric_;
};

inline u64 total_matches(const Rcpp::NumericVector& offsets) {
  return static_cast<u64>(offsets[offsets.size() - 1]) - 1;
}

}  // namespace

SEXP radius_bigmatrix_impl(SEXP x, SEXP ref_cache, int metric, SEXP query,
                           SEXP query_matrix, double radius,
                           unsigned long long block_size, bool exclude_self,
                           bool sort_matches, bool progress) {
  SearchInputs in =
      make_search_inputs(x, ref_cache, metric, query, query_matrix);
  const u64 n_ref = in.reference->nrow();
  const u64 n_query = in.query->nrow();
  // `index` holds reference rows as R integers.
  if (n_ref > kIntMax) {
    Rcpp::stop(
        "In-memory radius output requires `n_ref` to fit in an R integer; "
        "use the streamed radius search with a double `xpIndex`");
  }
  MatchMap map(n_query, n_ref, block_size);
  const std::vector<int> counts =
      count_radius_blocks(*in.reference, *in.query, in.cache, metric, radius,
                          block_size, exclude_self, false, &map);
  Rcpp::NumericVector offsets = make_match_offsets(counts);
  InMemoryRadiusResult result(offsets, total_matches(offsets), metric);
  collect_radius_blocks(*in.reference, *in.query, in.cache, metric, radius,
                        block_size, exclude_self, sort_matches, progress,
                        counts, map, result);
  Rcpp::IntegerVector n_match(new_r_integers(counts));
  return new_r_list({{"index", result.index()},
                     {"distance", result.distance()},
                     {"offset", offsets},
                     {"n_match", n_match},
                     {"n_ref", static_cast<double>(n_ref)},
                     {"n_query", static_cast<double>(n_query)}});
}

SEXP radius_stream_bigmatrix_impl(SEXP x, SEXP ref_cache, int metric,
                                  SEXP query, SEXP query_matrix, SEXP xpIndex,
                                  SEXP xpDistance, SEXP xpOffset, double radius,
                                  unsigned long long block_size,
                                  bool exclude_self, bool sort_matches,
                                  bool progress) {
  SearchInputs in =
      make_search_inputs(x, ref_cache, metric, query, query_matrix);
  MatchMap map(in.query->nrow(), in.reference->nrow(), block_size);
  const std::vector<int> counts =
      count_radius_blocks(*in.reference, *in.query, in.cache, metric, radius,
                          block_size, exclude_self, false, &map);
  // The outputs' shapes depend on the counts, so they are checked only now,
  // all of them before any cell is written.
  BigMatrix* index = output_matrix(xpIndex);
  BigMatrix* distance =
      Rf_isNull(xpDistance) ? nullptr : output_matrix(xpDistance);
  BigMatrix* offset = output_matrix(xpOffset);
  const u64 n_ref = in.reference->nrow();
  const u64 n_query = in.query->nrow();
  Rcpp::NumericVector offsets = make_match_offsets(counts);
  const u64 total = total_matches(offsets);

  if (index == nullptr)
    Rcpp::stop("Null big.matrix pointer for `%s`", "xpIndex");
  check_writable(*index, "xpIndex");
  check_output_shape(*index, total, 1, "xpIndex");
  std::unique_ptr<IntegerCompatibleWriterBase> index_writer =
      make_index_writer(index, "xpIndex");
  check_writer_range(*index_writer, n_ref, "xpIndex");
  std::unique_ptr<DistanceWriter> distance_writer;
  if (distance != nullptr) {
    check_writable(*distance, "xpDistance");
    check_output_shape(*distance, total, 1, "xpDistance");
    if (distance->matrix_type() != kTypeDouble) {
      Rcpp::stop("`xpDistance` big.matrix must store doubles");
    }
    distance_writer = std::make_unique<DistanceWriter>(*distance);
  }
  if (offset == nullptr)
    Rcpp::stop("Null big.matrix pointer for `%s`", "xpOffset");
  check_writable(*offset, "xpOffset");
  check_output_shape(*offset, n_query + 1, 1, "xpOffset");
  std::unique_ptr<IntegerCompatibleWriterBase> offset_writer =
      make_index_writer(offset, "xpOffset");
  check_writer_range(*offset_writer, total + 1, "xpOffset");
  check_output_storage(
      input_matrices(x, query, query_matrix),
      {{index, "xpIndex"}, {distance, "xpDistance"}, {offset, "xpOffset"}});

  for (u64 q = 0; q <= n_query; ++q) {
    offset_writer->write(q, 0, static_cast<u64>(offsets[q]));
  }
  StreamingRadiusResult result(offsets, *index_writer, distance_writer.get(),
                               metric);
  collect_radius_blocks(*in.reference, *in.query, in.cache, metric, radius,
                        block_size, exclude_self, sort_matches, progress,
                        counts, map, result);
  Rcpp::IntegerVector n_match(new_r_integers(counts));
  return new_r_list({{"n_match", n_match},
                     {"n_ref", static_cast<double>(n_ref)},
                     {"n_query", static_cast<double>(n_query)}});
}
