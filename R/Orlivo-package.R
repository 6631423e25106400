#' Orlivo: exact nearest-neighbour search on big.matrix data
#'
#' Exact k-nearest-neighbour search, radius counting and radius search over
#' the rows of numeric `bigmemory` `big.matrix` objects (in memory, shared or
#' file-backed, possibly larger than R's memory; doubles, floats, integers,
#' shorts or chars). Every query row is compared
#' with every reference row, block by block with BLAS matrix products,
#' so results are exact, and equal distances are ordered by reference row,
#' so they are deterministic. Euclidean, squared Euclidean and cosine
#' distances are supported.
#'
#' @section Functions:
#' \describe{
#'   \item{[knn_bigmatrix()], [knn_stream_bigmatrix()]}{the `k` nearest
#'     reference rows of every query row, as R matrices or written into
#'     `big.matrix` outputs;}
#'   \item{[count_within_radius()]}{the number of reference rows within a
#'     radius of every query row;}
#'   \item{[radius_bigmatrix()], [radius_stream_bigmatrix()]}{all reference
#'     rows within a radius, in compressed-row layout, in R vectors or
#'     `big.matrix` outputs;}
#'   \item{[knn_prepare_bigmatrix()]}{the reference's row norms computed
#'     once, for repeated searches;}
#'   \item{[as_sparse_matrix()], [query_matches()], `as.list()`,
#'     `as.data.frame()`}{results as a sparse matrix, per query row or as an
#'     edge list;}
#'   \item{[as_kNN()], [as_frNN()]}{results as the neighbour objects of the
#'     `dbscan` package;}
#'   \item{[as_umap_nn()], [as_igraph()], [snn_graph()]}{neighbours for
#'     `uwot::umap()`, a weighted `igraph` graph, and the
#'     shared-nearest-neighbour graph for graph clustering;}
#'   \item{[rbind_results()]}{the batches of a self-search combined;}
#'   \item{[attach_result()]}{a streamed, file-backed result reopened in
#'     another session.}
#' }
#'
#' @section Speed:
#' The time goes into the BLAS's matrix products, so the BLAS that R uses
#' decides the speed. Euclidean and squared Euclidean searches multiply in
#' single precision (`sgemm`, about twice as fast as `dgemm`) where R's BLAS
#' has it, and decide every pair that may be a result on its distance in
#' double precision, so their results are the same as with `dgemm` alone;
#' cosine searches use `dgemm`. R's reference BLAS is several times slower
#' than an optimised one such as OpenBLAS (on Debian:
#' `apt-get install libopenblas0-pthread`); `extSoftVersion()["BLAS"]`
#' tells which one R uses. The demo,
#' `demo("orlivo", package = "Orlivo")`, prints it and times every search.
#'
#' Searches print a progress line when `progress = TRUE` (the default in
#' interactive sessions) and stop cleanly on the interrupt key.
#'
#' @md
#' @useDynLib Orlivo, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
