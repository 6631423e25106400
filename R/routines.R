# Thin wrappers around every native routine registered in src/routines.cpp:
# the reference cache, the five searches, and internal ones for the tests,
# the workers and the benchmarks. They pass their arguments through
# unchanged: the native side converts scalars and checks everything, with
# the messages the user-facing functions rely on. Not exported.

knn_prepare_bigmatrix_impl <- function(x, metric, validate) {
  .Call(`_Orlivo_knn_prepare_bigmatrix_impl`, x, metric, validate)
}

# Internal: the spatial index of `x` kept by knn_prepare_bigmatrix(), an
# external pointer that owns it, or NULL where none pays (see
# src/operations.h).
prepare_spatial_index_impl <- function(x, metric) {
  .Call(`_Orlivo_prepare_spatial_index_impl`, x, metric)
}

knn_bigmatrix_impl <- function(x, ref_cache, metric, query, query_matrix, k,
                               block_size, exclude_self, progress) {
  .Call(`_Orlivo_knn_bigmatrix_impl`, x, ref_cache, metric, query,
        query_matrix, k, block_size, exclude_self, progress)
}

knn_stream_bigmatrix_impl <- function(x, ref_cache, metric, query,
                                      query_matrix, xpIndex, xpDistance, k,
                                      block_size, exclude_self, progress) {
  .Call(`_Orlivo_knn_stream_bigmatrix_impl`, x, ref_cache, metric, query,
        query_matrix, xpIndex, xpDistance, k, block_size, exclude_self,
        progress)
}

count_within_radius_impl <- function(x, ref_cache, metric, query,
                                     query_matrix, radius, block_size,
                                     exclude_self, progress) {
  .Call(`_Orlivo_count_within_radius_impl`, x, ref_cache, metric, query,
        query_matrix, radius, block_size, exclude_self, progress)
}

radius_bigmatrix_impl <- function(x, ref_cache, metric, query, query_matrix,
                                  radius, block_size, exclude_self,
                                  sort_matches, progress) {
  .Call(`_Orlivo_radius_bigmatrix_impl`, x, ref_cache, metric, query,
        query_matrix, radius, block_size, exclude_self, sort_matches,
        progress)
}

radius_stream_bigmatrix_impl <- function(x, ref_cache, metric, query,
                                         query_matrix, xpIndex, xpDistance,
                                         xpOffset, radius, block_size,
                                         exclude_self, sort_matches,
                                         progress) {
  .Call(`_Orlivo_radius_stream_bigmatrix_impl`, x, ref_cache, metric, query,
        query_matrix, xpIndex, xpDistance, xpOffset, radius, block_size,
        exclude_self, sort_matches, progress)
}

# Internal: the streamed radius search in steps (see src/operations.h):
# one walk into a spool of matches, or a spool filled with chunk results;
# then the outputs checked and written from it. The spool is released by
# the writing or by radius_spool_release_impl().
radius_spool_impl <- function(x, ref_cache, metric, query, query_matrix,
                              radius, block_size, exclude_self, sort_matches,
                              progress, spool) {
  .Call(`_Orlivo_radius_spool_impl`, x, ref_cache, metric, query,
        query_matrix, radius, block_size, exclude_self, sort_matches,
        progress, spool)
}

radius_spool_new_impl <- function(n_ref, budget, spill_dir, keep_distances) {
  .Call(`_Orlivo_radius_spool_new_impl`, n_ref, budget, spill_dir,
        keep_distances)
}

radius_spool_append_impl <- function(spool, index, distance, n_match) {
  .Call(`_Orlivo_radius_spool_append_impl`, spool, index, distance, n_match)
}

radius_spool_write_impl <- function(spool, xpIndex, xpDistance, xpOffset) {
  .Call(`_Orlivo_radius_spool_write_impl`, spool, xpIndex, xpDistance,
        xpOffset)
}

radius_spool_release_impl <- function(spool) {
  .Call(`_Orlivo_radius_spool_release_impl`, spool)
}

# Internal, for the tests only: one Euclidean distance scan with the SSE2
# (simd = 0), AVX2 (1) or AVX-512F (2) scan, NULL where the CPU lacks the
# one asked for, on the inner products as given or rounded to float
# (single = TRUE); no search calls it.
euclidean_scan_impl <- function(dot, q, ref_norms, from, to, bound,
                                inclusive, keep, simd, single = FALSE) {
  .Call(`_Orlivo_euclidean_scan_impl`, dot, q, ref_norms, from, to, bound,
        inclusive, keep, simd, single)
}

# Internal, for the tests only: the reference cache (one value per row of
# `x`, for `metric`) as a radius count of the reference against itself, in
# blocks of `block_size` rows, fills it while it reads the rows; compared
# with the cache of knn_prepare_bigmatrix_impl().
walked_reference_cache <- function(x, metric, block_size) {
  .Call(`_Orlivo_walked_reference_cache_impl`, x@address, metric, block_size)
}

# Internal: the query rows per block of a search of `x` (a big.matrix) with
# this metric and block size, before the query's rows bound them: more than
# the block size where `x` is read from a disk each time.
planned_query_block <- function(x, metric, block_size) {
  .Call(`_Orlivo_planned_query_block_impl`, x@address, metric, block_size)
}

# Internal: the most reference rows per block of squared Euclidean searches
# in this process (0: none beyond block_size); returns the previous value.
# The parallel searches' workers set it for their chunks.
set_reference_block_cap <- function(rows) {
  .Call(`_Orlivo_set_reference_block_cap`, rows)
}

# Internal: allows (TRUE) or forbids (FALSE) single-precision products in
# the squared Euclidean searches of this process; returns whether they were
# allowed. The results are the same either way; the tests and benchmarks
# compare the two.
set_single_products <- function(allow) {
  .Call(`_Orlivo_set_single_products`, allow)
}

# Internal: when the searches of this process use a spatial index (0 never,
# 1 where one pays, 2 wherever one can be used, for the tests); returns the
# previous setting. Set from the option Orlivo.spatial_index around each
# search (run_native).
set_spatial_index <- function(mode) {
  .Call(`_Orlivo_set_spatial_index`, mode)
}

# Internal, for the tests: what the searches of this process did so far.
# The stretches of files read straight from the disk show which way a
# search read; the spatial index builds, whether a prepared index was used.
disk_stretches_read <- function() {
  .Call(`_Orlivo_search_counts`)[["disk_stretches_read"]]
}

spatial_index_builds <- function() {
  .Call(`_Orlivo_search_counts`)[["spatial_index_builds"]]
}

spatial_index_file_builds <- function() {
  .Call(`_Orlivo_search_counts`)[["spatial_index_file_builds"]]
}

# Internal: the shared-nearest-neighbour graph of snn_graph() as the parts
# of a compressed sparse column matrix.
snn_graph_impl <- function(lists, type, prune) {
  .Call(`_Orlivo_snn_graph_impl`, lists, type, prune)
}

# Internal: reserves the file behind an output big.matrix (see
# reserve_output() in R/outputs.R); a list saying how it went.
reserve_output_impl <- function(output, created) {
  .Call(`_Orlivo_reserve_output_impl`, output, created)
}

# Internal: writes the matrix (or vector, one column) `values` into rows
# first_row + 1 onwards of an output, through pwrite where it is a file.
write_output_rows_impl <- function(output, name, first_row, values) {
  .Call(`_Orlivo_write_output_rows_impl`, output, name, first_row, values)
}
