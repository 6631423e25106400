// The two k-nearest-neighbour operations: results in R matrices, or
// streamed into caller-supplied big.matrix outputs.
#include "engine_spatial_search.h"
#include "operations.h"
#include "routine_r_calls.h"
#include "source_search_inputs.h"

// Both routines run a k-NN search and differ in where the results go. Each builds its inputs, then
// does the rest in a callback given to reference_errors_first, where knn_search chooses between
// the spatial index and the block walk and feeds a sink. The first collects into R matrices and
// returns them. The second settles all questions about its output matrices before the search
// starts, writes into them, and returns only the row counts.
SEXP knn_bigmatrix_impl(SEXP x, SEXP ref_cache, int metric, SEXP query,
                        SEXP query_matrix, int k, unsigned long long block_size,
                        unsigned long long reference_block_cap,
                        bool exclude_self, bool progress) {
  SearchInputs in =
      make_search_inputs(x, ref_cache, metric, query, query_matrix);
  const BlockSizes blocks{block_size, reference_block_cap};
  return reference_errors_first(in, [&]() -> SEXP {
    const u64 n_ref = in.reference->nrow();
    const u64 n_query = in.query->nrow();
    if (n_ref > kIntMax || n_query > kIntMax) {
      Rcpp::stop(
          "In-memory output requires `n_ref` and `n_query` to fit in R integer "
          "dimensions");
    }
    // The search's own checks run before the result matrices are allocated,
    // so a bad `k` is reported as such and never sizes an allocation.
    check_knn_arguments(*in.reference, *in.query, in.cache.size(), metric, k,
                        blocks, exclude_self);
    InMemorySink sink(n_query, k, metric);
    RSearchControl control(progress);
    knn_search(*in.reference, *in.query, in.cache, metric, k, blocks,
               exclude_self, control, sink);
    return new_r_list({{"index", sink.index()},
                       {"distance", sink.distance()},
                       {"n_ref", static_cast<double>(n_ref)},
                       {"n_query", static_cast<double>(n_query)}});
  });
}

SEXP knn_stream_bigmatrix_impl(SEXP x, SEXP ref_cache, int metric, SEXP query,
                               SEXP query_matrix, SEXP xpIndex, SEXP xpDistance,
                               int k, unsigned long long block_size,
                               unsigned long long reference_block_cap,
                               bool exclude_self, bool progress) {
  SearchInputs in =
      make_search_inputs(x, ref_cache, metric, query, query_matrix);
  const BlockSizes blocks{block_size, reference_block_cap};
  return reference_errors_first(in, [&]() -> SEXP {
    BigMatrix* index = output_matrix(xpIndex);
    // An R NULL here asks for indices alone: the pointer stays null, the distance checks are
    // passed over and the sink receives an empty writer.
    BigMatrix* distance =
        Rf_isNull(xpDistance) ? nullptr : output_matrix(xpDistance);
    const u64 n_ref = in.reference->nrow();
    const u64 n_query = in.query->nrow();
    // A negative k compares as a huge count here, so it fails the shape check.
    const u64 columns = static_cast<u64>(static_cast<std::int64_t>(k));
    // Must come before the checks below, which dereference index. Unlike the distances, the index
    // output is required.
    if (index == nullptr)
      Rcpp::stop("Null big.matrix pointer for `%s`", "xpIndex");
    check_writable(*index, "xpIndex");
    check_output_shape(*index, n_query, columns, "xpIndex");
    std::unique_ptr<IntegerCompatibleWriterBase> index_writer =
        make_index_writer(index, "xpIndex");
    // The range is tested against n_ref because the values to be stored are reference row numbers.
    check_writer_range(*index_writer, n_ref, "xpIndex");
    std::unique_ptr<DistanceWriter> distance_writer;
    if (distance != nullptr) {
      check_writable(*distance, "xpDistance");
      check_output_shape(*distance, n_query, columns, "xpDistance");
      if (distance->matrix_type() != kTypeDouble) {
        Rcpp::stop("`xpDistance` big.matrix must store doubles");
      }
      distance_writer =
          std::make_unique<DistanceWriter>(*distance, "xpDistance");
    }
    check_output_storage(input_matrices(x, query, query_matrix),
                         {{index, "xpIndex"}, {distance, "xpDistance"}});
    // The sink takes over both writers, so index_writer and distance_writer are empty from here on
    // and any check that needs them belongs above.
    StreamingSink sink(metric, std::move(index_writer),
                       std::move(distance_writer));
    RSearchControl control(progress);
    // The check of k itself happens in here, after the output checks, so a k of 5 with a
    // four-column output is reported as a shape error.
    knn_search(*in.reference, *in.query, in.cache, metric, k, blocks,
               exclude_self, control, sink);
    // Reached only when the search returns normally; an error thrown by it skips this call.
    sink.flush();
    return new_r_list({{"n_ref", static_cast<double>(n_ref)},
                       {"n_query", static_cast<double>(n_query)}});
  });
}
