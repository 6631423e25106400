# Results as the graph objects of other packages: an edge list for igraph
# and the data.frame world, and dbscan's kNN and frNN objects.

# The matches of `x` query row by query row, each row's in stored order:
# k-NN triplets come column by column, radius ones already by query row.
ordered_triplets <- function(x) {
  t <- result_triplets(x)
  o <- order(t$group, method = "radix")
  t$i <- t$i[o]
  t$j <- t$j[o]
  if (!is.null(t$x)) t$x <- t$x[o]
  t$group <- t$group[o]
  t
}

# Stops, on behalf of `call`, unless `x` holds a whole self-search (every
# row of the reference searched against the reference), as graphs of the
# reference's rows need; with `exclusion`, also each row left out of its
# own list, as dbscan's objects are. Results recorded before searches said
# what they held pass when their shape fits.
check_whole_self <- function(x, call, exclusion = FALSE) {
  r <- batch_range(x)
  if (!is.null(r) && (r[1] != 1 || r[2] != x$n_ref)) {
    argument_error(sprintf(paste0(
      "`x` is a batch of `query_rows` holding the query rows %.0f to %.0f ",
      "of %.0f only; combine the batches of a whole self-search with ",
      "rbind_results() first"), r[1], r[2], x$n_ref), call)
  }
  if (isFALSE(attr(x, "self_search")) || x$n_query != x$n_ref) {
    argument_error(paste0(
      "`x` must be a self-search (no `query`): its query rows are not the ",
      "reference's rows"), call)
  }
  if (exclusion && isFALSE(attr(x, "exclude_self"))) {
    argument_error(paste0(
      "`x` lists each row among its own neighbours (`exclude_self = ",
      "FALSE`); search with `exclude_self = TRUE`"), call)
  }
}

# The neighbour rows (integers) and distances of a whole k-NN self-search
# as R matrices, for the adapters that need both (see check_whole_self()).
knn_lists <- function(x, call, exclusion = FALSE) {
  check_whole_self(x, call, exclusion)
  need_distances(x$distance, call)
  idx <- x$index[, , drop = FALSE]
  storage.mode(idx) <- "integer"
  list(idx = idx, dist = x$distance[, , drop = FALSE])
}

need_distances <- function(distance, call) {
  if (is.null(distance)) {
    argument_error(
      "`x` has no distances (it was made with `xpDistance = FALSE`)", call)
  }
}

# Reference rows as integers where they fit, as R's graph packages expect.
as_row_numbers <- function(j) {
  if (length(j) && max(j) > .Machine$integer.max) as.numeric(j) else
    as.integer(j)
}

#' Search results as an edge list
#'
#' One row per neighbour pair (k-nearest-neighbour results) or per match
#' (radius results): the columns `query` (the query row; for a batch of
#' `query_rows`, the reference's row number), `ref` (the
#' reference row) and `distance` (absent when a streamed search wrote no
#' distances), query row after query row, each row's matches in the order
#' the search stored them. It is ready for
#' `igraph::graph_from_data_frame()`, whose first two columns name the
#' vertices of each edge and whose further columns become edge attributes;
#' for a self-search, pass `vertices = seq_len(x$n_ref)` so that rows
#' without any match stay in the graph.
#'
#' @param x The result of [knn_bigmatrix()], [knn_stream_bigmatrix()],
#'   [radius_bigmatrix()] or [radius_stream_bigmatrix()].
#' @param row.names,optional Not used (the generic's arguments).
#' @param ... Not used.
#' @return A data.frame with the columns `query`, `ref` and `distance`.
#' @seealso [as_sparse_matrix()], [as_kNN()], [as_frNN()].
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(200), 100, 2))
#' edges <- as.data.frame(radius_bigmatrix(x, radius = 0.2))
#' head(edges)
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   g <- igraph::graph_from_data_frame(edges, directed = FALSE,
#'                                      vertices = seq_len(100))
#'   table(igraph::components(g)$csize)
#' }
#' @md
#' @export
as.data.frame.orlivo_knn <- function(x, row.names = NULL, optional = FALSE,
                                     ...) {
  check_result(x)
  t <- ordered_triplets(x)
  cols <- list(query = as_row_numbers(t$i), ref = as_row_numbers(t$j),
               distance = t$x)
  cols <- cols[!vapply(cols, is.null, logical(1))]
  structure(cols, class = "data.frame",
            row.names = .set_row_names(length(t$j)))
}

#' @rdname as.data.frame.orlivo_knn
#' @export
as.data.frame.orlivo_knn_stream <- as.data.frame.orlivo_knn

#' @rdname as.data.frame.orlivo_knn
#' @export
as.data.frame.orlivo_radius <- as.data.frame.orlivo_knn

#' @rdname as.data.frame.orlivo_knn
#' @export
as.data.frame.orlivo_radius_stream <- as.data.frame.orlivo_knn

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
