# Results as the neighbour objects of the dbscan package: `kNN` from a
# k-NN self-search, `frNN` from a radius self-search, each row left out of
# its own list as dbscan's own searches leave it.

#' Search results as dbscan's neighbour objects
#'
#' `as_kNN()` turns a k-nearest-neighbour result into an object of class
#' `kNN` of the `dbscan` package, and `as_frNN()` turns a radius result into
#' an object of class `frNN`, so that dbscan's algorithms run on Orlivo's
#' exact neighbours of data that dbscan itself could not search (file-backed,
#' larger than memory, high-dimensional): `dbscan::dbscan(as_frNN(r),
#' minPts)` clusters, and `dbscan::kNNdist()`, `sNN()`, `sNNclust()` and
#' `jpclust()` take a `kNN` object. (In dbscan 1.1, `optics()`, `lof()` and
#' `hdbscan()` accept only data or a `dist` object.) The objects hold what
#' dbscan's own `kNN()` and `frNN()` return: `id` and `dist` (a matrix each
#' for `kNN`, one vector per query row for `frNN`), `k` or `eps`, and
#' `sort`.
#'
#' dbscan's algorithms expect a self-search (no `query`) of all rows, with
#' each row left out of its own list, which is Orlivo's default, and
#' Euclidean distances; with another metric, `eps` and the distances are in
#' that metric. Other results are refused: a search of other query rows, one
#' with `exclude_self = FALSE`, and a batch of `query_rows` (combine the
#' batches of a self-search with [rbind_results()] first). The whole result
#' is read into R memory.
#'
#' @param x For `as_kNN()`, the result of [knn_bigmatrix()] or
#'   [knn_stream_bigmatrix()]; for `as_frNN()`, the result of
#'   [radius_bigmatrix()] or [radius_stream_bigmatrix()]. Streamed results
#'   must have distances.
#' @return An object of class `c("kNN", "NN")` or `c("frNN", "NN")`.
#' @seealso [as.data.frame.orlivo_knn()], [as_sparse_matrix()].
#' @examples
#' x <- bigmemory::as.big.matrix(rbind(matrix(rnorm(100, 0, 0.1), 50),
#'                                     matrix(rnorm(100, 3, 0.1), 50)))
#' fr <- as_frNN(radius_bigmatrix(x, radius = 0.3, sort = TRUE))
#' if (requireNamespace("dbscan", quietly = TRUE)) {
#'   table(dbscan::dbscan(fr, minPts = 5)$cluster)
#' }
#' nn <- as_kNN(knn_bigmatrix(x, k = 4))
#' str(nn$id)
#' @md
#' @export
as_kNN <- function(x) {
  call <- sys.call()
  check_result(x, kind = "knn")
  lists <- knn_lists(x, call, exclusion = TRUE)
  id <- lists$idx
  dist <- lists$dist
  k <- ncol(id)
  dimnames(id) <- dimnames(dist) <- list(NULL, as.character(seq_len(k)))
  structure(list(dist = dist, id = id, k = k, sort = TRUE),
            class = c("kNN", "NN"))
}

#' @rdname as_kNN
#' @export
as_frNN <- function(x) {
  call <- sys.call()
  check_result(x, kind = "radius")
  check_whole_self(x, call, exclusion = TRUE)
  t <- result_triplets(x)
  need_distances(t$x, call)
  rows <- factor(t$group, levels = seq_len(x$n_query))
  structure(list(dist = unname(split(t$x, rows)),
                 id = unname(split(as.integer(t$j), rows)),
                 eps = attr(x, "radius"),
                 sort = isTRUE(attr(x, "sorted"))),
            class = c("frNN", "NN"))
}
