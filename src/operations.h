// The six operations behind the registered routines. Each converts nothing
// itself: scalars arrive converted by the call wrappers (routines.cpp), and
// the SEXP arguments untouched. `reference_block_cap`: the most reference
// rows per block of a squared Euclidean search, 0 for none (BlockSizes).
#ifndef ORLIVO_OPERATIONS_H
#define ORLIVO_OPERATIONS_H

#include <Rcpp.h>

SEXP knn_prepare_bigmatrix_impl(SEXP x, int metric, bool validate);

// Not one of the six: the spatial index of reference `x` for the Euclidean
// searches, behind an external pointer that owns it, or R NULL where the
// searches' rule (and R's option, through spatial_index_mode) builds none
// for this reference and metric (prepare.cpp).
SEXP prepare_spatial_index_impl(SEXP x, int metric);

SEXP knn_bigmatrix_impl(SEXP x, SEXP ref_cache, int metric, SEXP query,
                        SEXP query_matrix, int k, unsigned long long block_size,
                        unsigned long long reference_block_cap,
                        bool exclude_self, bool progress);

SEXP knn_stream_bigmatrix_impl(SEXP x, SEXP ref_cache, int metric, SEXP query,
                               SEXP query_matrix, SEXP xpIndex, SEXP xpDistance,
                               int k, unsigned long long block_size,
                               unsigned long long reference_block_cap,
                               bool exclude_self, bool progress);

SEXP count_within_radius_impl(SEXP x, SEXP ref_cache, int metric, SEXP query,
                              SEXP query_matrix, double radius,
                              unsigned long long block_size,
                              unsigned long long reference_block_cap,
                              bool exclude_self, bool progress);

SEXP radius_bigmatrix_impl(SEXP x, SEXP ref_cache, int metric, SEXP query,
                           SEXP query_matrix, double radius,
                           unsigned long long block_size,
                           unsigned long long reference_block_cap,
                           bool exclude_self, bool sort_matches, bool progress);

SEXP radius_stream_bigmatrix_impl(SEXP x, SEXP ref_cache, int metric,
                                  SEXP query, SEXP query_matrix, SEXP xpIndex,
                                  SEXP xpDistance, SEXP xpOffset, double radius,
                                  unsigned long long block_size,
                                  unsigned long long reference_block_cap,
                                  bool exclude_self, bool sort_matches,
                                  bool progress);

// Not among the six: the streamed radius search in steps, so that R can
// create its outputs once the counts are known. radius_spool_new_impl
// makes an empty spool (memory up to `budget` bytes, the rest in a
// temporary file in `spill_dir`, made at the first spill), which the
// caller holds from the start, so that it is freed on every exit;
// radius_spool_impl walks the reference once and keeps the matches in it,
// and returns it with the counts; radius_spool_append_impl keeps the
// results of chunks searched elsewhere instead; radius_spool_write_impl
// checks the outputs and writes the matches into them;
// radius_spool_release_impl frees a spool at once.
SEXP radius_spool_impl(SEXP x, SEXP ref_cache, int metric, SEXP query,
                       SEXP query_matrix, double radius,
                       unsigned long long block_size,
                       unsigned long long reference_block_cap,
                       bool exclude_self, bool sort_matches, bool progress,
                       SEXP spool);
SEXP radius_spool_new_impl(double n_ref, double budget, SEXP spill_dir,
                           bool keep_distances);
SEXP radius_spool_append_impl(SEXP spool, SEXP index, SEXP distance,
                              SEXP n_match);
SEXP radius_spool_write_impl(SEXP spool, SEXP xpIndex, SEXP xpDistance,
                             SEXP xpOffset);
SEXP radius_spool_release_impl(SEXP spool);

// Not one of the six: one Euclidean distance scan on explicit inputs, with
// the SSE2, AVX2 or AVX-512F scan (simd 0, 1 or 2; R NULL where the CPU has
// not the one asked for), on the inner products as given or rounded to
// float (`single`), for the tests that compare them (scan_operations.cpp).
SEXP euclidean_scan_impl(SEXP dot, double q, SEXP ref_norms, double from,
                         double to, double bound, bool inclusive, int keep,
                         int simd, bool single);

// Not one of the six: the reference cache of `x` for `metric` as a radius
// count of x against itself in blocks of block_size rows fills it, for the
// tests that compare it with a prepared one (radius_operations.cpp).
SEXP walked_reference_cache_impl(SEXP x, int metric,
                                 unsigned long long block_size);

// Not one of the six: the query rows per block of a search of `x` with
// this metric and block size, before the query's rows bound them (more
// than the block size where `x` is read from a disk each time), so that
// the R functions split a search into calls on whole query blocks
// (prepare.cpp).
double planned_query_block_impl(SEXP x, int metric,
                                unsigned long long block_size,
                                unsigned long long reference_cap);

// Not among the six: reserves the file behind an output big.matrix before a
// search writes it (`created`: zero-fill where the filesystem cannot
// reserve), and writes an R matrix of values into rows first_row (0-based)
// onwards of an output, as the parallel searches do with their chunks'
// results (output_operations.cpp).
SEXP reserve_output_impl(SEXP output, bool created);
SEXP write_output_rows_impl(SEXP output, SEXP name, double first_row,
                            SEXP values);

// Not one of the six: the shared-nearest-neighbour graph of neighbour lists
// (an n x size integer matrix of 1-based rows, each row's own first), with
// rank (type 1) or Jaccard (type 2) weights above `prune`, as the list
// ("p", "i", "x") of a symmetric compressed sparse column matrix
// (result_snn_graph.cpp).
SEXP snn_graph_impl(SEXP lists, int type, double prune);

#endif
