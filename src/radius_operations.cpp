// The three radius operations: counts, matches in R vectors, and matches
// streamed into caller-supplied big.matrix outputs.
#include "engine_spatial_search.h"
#include "operations.h"
#include "result_radius.h"
#include "result_writers.h"
#include "routine_r_calls.h"
#include "source_search_inputs.h"

SEXP count_within_radius_impl(SEXP x, SEXP ref_cache, int metric, SEXP query,
                              SEXP query_matrix, double radius,
                              unsigned long long block_size,
                              unsigned long long reference_block_cap,
                              bool exclude_self, bool progress) {
  SearchInputs in =
      make_search_inputs(x, ref_cache, metric, query, query_matrix);
  const BlockSizes blocks{block_size, reference_block_cap};
  return reference_errors_first(in, [&]() -> SEXP {
    RSearchControl control(progress);
    const std::vector<int> counts =
        count_radius(*in.reference, *in.query, in.cache, metric, radius, blocks,
                     exclude_self, control);
    return new_r_integers(counts);
  });
}

SEXP radius_bigmatrix_impl(SEXP x, SEXP ref_cache, int metric, SEXP query,
                           SEXP query_matrix, double radius,
                           unsigned long long block_size,
                           unsigned long long reference_block_cap,
                           bool exclude_self, bool sort_matches,
                           bool progress) {
  SearchInputs in =
      make_search_inputs(x, ref_cache, metric, query, query_matrix);
  const BlockSizes blocks{block_size, reference_block_cap};
  return reference_errors_first(in, [&]() -> SEXP {
    const u64 n_ref = in.reference->nrow();
    const u64 n_query = in.query->nrow();
    // `index` holds reference rows as R integers.
    if (n_ref > kIntMax) {
      Rcpp::stop(
          "In-memory radius output requires `n_ref` to fit in an R integer; "
          "use the streamed radius search with a double `xpIndex`");
    }
    MatchChunks matches;
    RSearchControl control(progress);
    const std::vector<int> counts =
        gather_radius(*in.reference, *in.query, in.cache, metric, radius,
                      blocks, exclude_self, sort_matches, control, matches);
    return in_memory_radius_result(counts, matches, n_ref, n_query);
  });
}

SEXP radius_stream_bigmatrix_impl(SEXP x, SEXP ref_cache, int metric,
                                  SEXP query, SEXP query_matrix, SEXP xpIndex,
                                  SEXP xpDistance, SEXP xpOffset, double radius,
                                  unsigned long long block_size,
                                  unsigned long long reference_block_cap,
                                  bool exclude_self, bool sort_matches,
                                  bool progress) {
  SearchInputs in =
      make_search_inputs(x, ref_cache, metric, query, query_matrix);
  const BlockSizes blocks{block_size, reference_block_cap};
  return reference_errors_first(in, [&]() -> SEXP {
    MatchMap map;
    // The counting pass shows no progress; the collecting pass does.
    RSearchControl counting(false);
    const std::vector<int> counts =
        count_radius(*in.reference, *in.query, in.cache, metric, radius, blocks,
                     exclude_self, counting, &map);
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
      distance_writer =
          std::make_unique<DistanceWriter>(*distance, "xpDistance");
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
    offset_writer->flush();
    StreamingRadiusResult result(offsets, *index_writer, distance_writer.get(),
                                 metric);
    RSearchControl control(progress);
    collect_radius(*in.reference, *in.query, in.cache, metric, radius, blocks,
                   exclude_self, sort_matches, control, counts, map, result);
    index_writer->flush();
    if (distance_writer) distance_writer->flush();
    Rcpp::IntegerVector n_match(new_r_integers(counts));
    return new_r_list({{"n_match", n_match},
                       {"n_ref", static_cast<double>(n_ref)},
                       {"n_query", static_cast<double>(n_query)}});
  });
}

SEXP walked_reference_cache_impl(SEXP x, int metric,
                                 unsigned long long block_size) {
  SearchInputs in =
      make_search_inputs(x, R_NilValue, metric, R_NilValue, R_NilValue);
  RSearchControl control(false);
  count_radius_blocks(*in.reference, *in.query, in.cache, metric, 0.0,
                      BlockSizes{block_size, 0}, false, control);
  SEXP values = new_r_vector(REALSXP, static_cast<R_xlen_t>(in.cache.size()));
  std::copy(in.cache.data(), in.cache.data() + in.cache.size(), REAL(values));
  return values;
}
