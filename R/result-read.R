# How users read results: as a sparse matrix, one query row at a time, or
# as a list of query rows, all through the triplets (query row, reference
# row, distance) of each result class.

# The parts every reader needs, as plain R vectors: for each match its query
# row number (1-based, the reference's row for a batch), reference row and
# distance (`x`, NULL when the result holds no distances), and `group`, the
# position of its query row in `rows`. `rows` restricts the result to some
# query row numbers (in the order of the stored layout); by default, all
# that the result holds.
result_triplets <- function(res, rows = held_rows(res)) {
  t <- triplets(res, stored_rows(res, rows))
  t$i <- rows[t$group]
  t
}

# One method per result class; `rows` is always given.
triplets <- function(res, rows) UseMethod("triplets")

triplets.orlivo_knn <- function(res, rows) {
  index <- res$index[rows, , drop = FALSE]
  distance <- if (!is.null(res$distance)) res$distance[rows, , drop = FALSE]
  k <- ncol(index)
  list(i = rep(rows, times = k), j = as.vector(index),
       x = if (!is.null(distance)) as.vector(distance),
       group = rep(seq_along(rows), times = k))
}

triplets.orlivo_knn_stream <- triplets.orlivo_knn

triplets.orlivo_radius <- function(res, rows) {
  counts <- res$n_match[rows]
  pos <- sequence(counts, from = res$offset[rows])
  list(i = rep(rows, counts), j = res$index[pos], x = res$distance[pos],
       group = rep(seq_along(rows), counts))
}

triplets.orlivo_radius_stream <- function(res, rows) {
  n_query <- res$n_query
  counts <- res$n_match[rows]
  total <- sum(as.numeric(counts))
  if (total == 0) {
    # Without any match at all there is no distance output to consult.
    has_x <- !is.null(res$distance) || is.null(res$index)
    return(list(i = integer(0), j = integer(0),
                x = if (has_x) numeric(0), group = integer(0)))
  }
  whole <- length(rows) == n_query && all(rows == seq_len(n_query))
  pos <- if (whole) {
    seq_len(total)
  } else {
    sequence(counts, from = res$offset[rows, 1])
  }
  list(i = rep(rows, counts), j = as.integer(res$index[pos, 1]),
       x = if (!is.null(res$distance)) res$distance[pos, 1],
       group = rep(seq_along(rows), counts))
}

triplets.default <- function(res, rows) {
  stop("not a search result of Orlivo", call. = FALSE)
}

#' Search results as a sparse matrix
#'
#' Turns the result of a k-nearest-neighbour or radius search into a sparse
#' matrix of the `Matrix` package with one row per query row and one column
#' per reference row. With `mode = "distance"`, entry (i, j) is the distance
#' from query row i to reference row j when j is among the neighbours of i,
#' and is not stored otherwise. Stored distances of 0 (duplicate rows under
#' the Euclidean metrics; under cosine, identical rows get 0 only up to
#' rounding, see [knn_bigmatrix()]) are kept as explicit entries, so that
#' they stay apart from the pairs that are not neighbours; a test such as
#' `g > 0` drops them. With
#' `mode = "connectivity"`, every neighbour pair holds 1: the adjacency
#' matrix of the neighbour graph, whose row sums count the neighbours. It
#' needs no distances.
#'
#' For the streamed searches the whole result is read from its `big.matrix`
#' outputs into R memory; the matrix needs about 12 bytes per match.
#'
#' @param x The result of [knn_bigmatrix()], [knn_stream_bigmatrix()],
#'   [radius_bigmatrix()] or [radius_stream_bigmatrix()]; for
#'   `mode = "distance"`, streamed results must have been made with a
#'   distance output.
#' @param mode `"distance"` (the default) or `"connectivity"`.
#' @param ... Not used.
#' @return A `dgCMatrix` (`Matrix` package) of `n_query` rows and `n_ref`
#'   columns; for a batch of `query_rows` (see [orlivo_parallel]), of
#'   `n_ref` rows and columns, the batch's rows `first` to `last` filled.
#' @seealso [as.data.frame.orlivo_knn()] for an edge list, [as_kNN()] and
#'   [as_frNN()] for the `dbscan` package.
#' @examples
#' # Two duplicated rows: their distance 0 is stored, not dropped.
#' m <- rbind(c(0, 0), c(0, 0), c(1, 0), c(5, 5), c(5, 6))
#' x <- bigmemory::as.big.matrix(m)
#' r <- radius_bigmatrix(x, radius = 1.5)
#' as_sparse_matrix(r)
#' Matrix::rowSums(as_sparse_matrix(r, mode = "connectivity"))
#' r$n_match                       # the same counts
#' as_sparse_matrix(knn_bigmatrix(x, k = 1))
#' @md
#' @export
as_sparse_matrix <- function(x, mode = c("distance", "connectivity"), ...) {
  check_result(x)
  mode <- match.arg(mode)
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stop("as_sparse_matrix() needs the Matrix package", call. = FALSE)
  }
  n_rows <- n_query_numbers(x)
  if (x$n_ref > .Machine$integer.max || n_rows > .Machine$integer.max) {
    stop("A sparse matrix cannot have more than 2147483647 rows or columns",
         call. = FALSE)
  }
  t <- result_triplets(x)
  if (mode == "connectivity") t$x <- rep(1, length(t$j))
  if (is.null(t$x)) {
    stop("`x` has no distances (it was made with `xpDistance = FALSE`)",
         call. = FALSE)
  }
  if (length(t$j) > .Machine$integer.max) {
    stop("A sparse matrix cannot hold more than 2147483647 entries",
         call. = FALSE)
  }
  Matrix::sparseMatrix(i = t$i, j = t$j, x = t$x,
                       dims = c(n_rows, x$n_ref), repr = "C")
}

#' The matches of one query row
#'
#' `query_matches()` returns the neighbours (k-nearest-neighbour results) or
#' the matches within the radius (radius results) of one query row as a
#' data.frame, in the order the search stored them. `as.list()` returns them
#' for every query row. For streamed results only the rows asked for are
#' read from the `big.matrix` outputs. Since `lapply()` and `sapply()` go
#' through `as.list()`, they too iterate over query rows; `unclass(x)` gives
#' the result's components.
#'
#' @param x The result of [knn_bigmatrix()], [knn_stream_bigmatrix()],
#'   [radius_bigmatrix()] or [radius_stream_bigmatrix()].
#' @param i The query row, a single whole number from 1 to `x$n_query`; for
#'   a batch of `query_rows` (see [orlivo_parallel]), the reference's row
#'   number, from `first` to `last`.
#' @param ... Not used.
#' @return `query_matches()`: a data.frame with one row per match and the
#'   columns `index` (the 1-based reference row) and `distance` (absent when
#'   a streamed search wrote no distances). `as.list()`: a list of such
#'   data.frames, one per query row (named by row number for a batch of
#'   `query_rows`).
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(1000), 100, 10))
#' r <- radius_bigmatrix(x, radius = 4.5, sort = TRUE)
#' head(query_matches(r, 5))
#' head(as.list(knn_bigmatrix(x, k = 2)), 2)
#' @md
#' @export
query_matches <- function(x, i) {
  check_result(x)
  check_query_row(x, i, sys.call())
  split_matches(result_triplets(x, i), 1L)[[1L]]
}

# One data.frame of (index, distance) per query row of `t`.
split_matches <- function(t, n) {
  cols <- list(index = as.integer(t$j), distance = t$x)
  cols <- cols[!vapply(cols, is.null, logical(1))]
  # Triplets are grouped by query row only for radius results; k-NN ones
  # are column-major, so order by group, keeping each row's own order.
  o <- order(t$group, method = "radix")
  starts <- split(o, factor(t$group[o], levels = seq_len(n)))
  lapply(starts, function(pos) {
    structure(lapply(cols, `[`, pos), class = "data.frame",
              row.names = .set_row_names(length(pos)))
  })
}

#' @rdname query_matches
#' @export
as.list.orlivo_knn <- function(x, ...) {
  check_attached(x, sys.call())
  rows <- held_rows(x)
  out <- unname(split_matches(result_triplets(x), length(rows)))
  if (!is.null(batch_range(x))) names(out) <- rows
  out
}

#' @rdname query_matches
#' @export
as.list.orlivo_knn_stream <- as.list.orlivo_knn

#' @rdname query_matches
#' @export
as.list.orlivo_radius <- as.list.orlivo_knn

#' @rdname query_matches
#' @export
as.list.orlivo_radius_stream <- as.list.orlivo_knn
