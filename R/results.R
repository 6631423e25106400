# How users read results: sparse matrices, per-query access and printing.
# The outputs of the streamed searches are made in outputs.R.

# ---- What a result holds ---------------------------------------------------

# The query side of a search, kept as attributes of its result (and in the
# record beside created outputs): `query_rows`, "all" or c(first, last) for
# a batch of the reference's rows; `self_search`, whether the query was the
# reference itself; `exclude_self`, whether each row's own pair was left out.
query_info <- function(a) {
  self <- self_query(a)
  list(query_rows = if (is.null(a$query$rows)) "all" else a$query$rows,
       self_search = self, exclude_self = self && a$exclude_self)
}

with_query_info <- function(res, info) {
  for (name in names(info)) attr(res, name) <- info[[name]]
  res
}

# c(first, last) of a batch of the reference's rows, NULL for a result of
# all its query rows (also for results recorded before batches were).
batch_range <- function(res) {
  rows <- attr(res, "query_rows")
  if (is.numeric(rows)) rows
}

# The query row numbers a result holds, as users name them: 1 to n_query,
# or the reference's rows first to last for a batch.
held_rows <- function(res) {
  r <- batch_range(res)
  if (is.null(r)) seq_len(res$n_query) else r[1]:r[2]
}

# The first `n` of them, without making all of a large batch's numbers.
first_held <- function(res, n) {
  r <- batch_range(res)
  if (is.null(r)) r <- c(1, res$n_query)
  seq(r[1], length.out = max(0, min(n, r[2] - r[1] + 1)))
}

# The stored row (in the outputs or matrices) of query row numbers `rows`:
# a streamed k-NN batch writes rows first to last of outputs with one row
# per reference row; other batches store their rows from 1.
stored_rows <- function(res, rows) {
  r <- batch_range(res)
  if (is.null(r) || inherits(res, "orlivo_knn_stream")) rows else
    rows - r[1] + 1
}

# The number of query row numbers of a result: n_query, or n_ref for a batch
# (whose query rows are reference rows).
n_query_numbers <- function(res) {
  if (is.null(batch_range(res))) res$n_query else res$n_ref
}

# Stops, on behalf of `call`, unless `i` is a single query row that `res`
# holds; a batch holds only its own rows, and its outputs never received the
# others.
check_query_row <- function(res, i, call) {
  r <- batch_range(res)
  if (is.null(r)) r <- c(1, res$n_query)
  ok <- is.numeric(i) && length(i) == 1L && !is.na(i) && i == floor(i)
  if (ok && i >= r[1] && i <= r[2]) return(invisible())
  msg <- sprintf("`i` must be a single whole number from %.0f to %.0f", r[1],
                 r[2])
  if (!is.null(batch_range(res))) {
    msg <- paste0(msg, ": the result is a batch of `query_rows` and holds ",
                  "those query rows only (the search never wrote the others)")
  }
  stop(errorCondition(msg, class = "orlivo_argument_error", call = call))
}

# ---- Reading results ------------------------------------------------------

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

# Stops, on behalf of the calling function, unless `res` is a result of
# one of the searches of `kind` (in memory or streamed) whose outputs can
# still be read.
check_result <- function(res, arg = "x", kind = c("knn", "radius")) {
  call <- sys.call(-1)
  kinds <- rep(kind, each = 2)
  makers <- paste0(kinds, c("_bigmatrix()", "_stream_bigmatrix()"))
  if (!inherits(res, paste0("orlivo_", kinds, c("", "_stream")))) {
    n <- length(makers)
    argument_error(paste0(
      "`", arg, "` must be a result of ",
      paste(makers[-n], collapse = ", "), " or ", makers[n]), call)
  }
  check_attached(res, call)
}

# A big.matrix restored by readRDS() in another session holds a nil
# pointer, and bigmemory crashes R on the first read through it; refuse
# such a result before anything reads it.
check_attached <- function(res, call) {
  parts <- unclass(res)[c("index", "distance", "offset")]
  nil <- vapply(parts, function(v) {
    methods::is(v, "big.matrix") &&
      identical(v@address, methods::new("externalptr"))
  }, logical(1))
  if (any(nil)) {
    stop(errorCondition(paste0(
      "the big.matrix outputs of this result are not attached (a result ",
      "restored with readRDS() in another session points at nothing); ",
      "open file-backed outputs with attach_result(prefix, backingpath)"),
      class = "orlivo_result_error", call = call))
  }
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

# ---- Printing -------------------------------------------------------------

describe_output <- function(bm) {
  if (is.null(bm)) return("none")
  where <- if (bigmemory::is.filebacked(bm)) {
    dir <- sub("/+$", "", bigmemory::dir.name(bm))
    paste0("file-backed, ", file.path(dir, bigmemory::file.name(bm)))
  } else {
    "in memory"
  }
  sprintf("%.0f x %.0f %s big.matrix (%s)", as.numeric(nrow(bm)),
          as.numeric(ncol(bm)), bigmemory::typeof(bm), where)
}

print_knn_head <- function(x, n = 3L) {
  rows <- first_held(x, n)
  if (length(rows) == 0L) return()
  stored <- stored_rows(x, rows)
  index <- x$index[stored, , drop = FALSE]
  cat("First query rows (reference rows, then distances):\n")
  show <- min(ncol(index), 8L)
  idx <- index[, seq_len(show), drop = FALSE]
  dimnames(idx) <- list(paste0("[", rows, ",]"), NULL)
  print(idx)
  if (!is.null(x$distance)) {
    d <- x$distance[stored, seq_len(show), drop = FALSE]
    dimnames(d) <- dimnames(idx)
    print(signif(d, 4))
  }
  if (ncol(index) > show) cat("(first", show, "of", ncol(index), "columns)\n")
}

print_radius_head <- function(x, n = 3L) {
  rows <- first_held(x, n)
  for (i in rows) {
    m <- query_matches(x, i)
    shown <- utils::head(m, 6L)
    text <- if (nrow(m) == 0L) {
      "no match"
    } else if (is.null(m$distance)) {
      paste(shown$index, collapse = " ")
    } else {
      paste0(shown$index, " (", signif(shown$distance, 4), ")",
             collapse = " ")
    }
    more <- if (nrow(m) > nrow(shown)) sprintf(" ... %d more", nrow(m) - 6L)
    cat(sprintf("  query row %.0f: %s%s\n", i, text,
                if (is.null(more)) "" else more))
  }
}

#' @exportS3Method print orlivo_knn
print.orlivo_knn <- function(x, ...) {
  cat(sprintf(
    paste("Exact %d-nearest neighbours (%s) of %.0f query rows among",
          "%.0f reference rows\n"),
    ncol(x$index), attr(x, "metric"), x$n_query, x$n_ref))
  print_batch(x)
  print_knn_head(x)
  invisible(x)
}

#' @exportS3Method print orlivo_knn_stream
print.orlivo_knn_stream <- function(x, ...) {
  check_attached(x, sys.call())
  cat(sprintf(
    paste("Exact %.0f-nearest neighbours (%s) of %.0f query rows among",
          "%.0f reference rows\n"),
    as.numeric(ncol(x$index)), attr(x, "metric"),
    if (is.null(batch_range(x))) x$n_query else diff(batch_range(x)) + 1,
    x$n_ref))
  print_batch(x)
  cat("  index:    ", describe_output(x$index), "\n", sep = "")
  cat("  distance: ", describe_output(x$distance), "\n", sep = "")
  invisible(x)
}

# The line saying which query rows a batch holds.
print_batch <- function(x) {
  r <- batch_range(x)
  if (is.null(r)) return()
  cat(sprintf(paste0("  a batch of `query_rows`: query rows %.0f to %.0f ",
                     "(the reference's rows) only%s\n"), r[1], r[2],
              if (inherits(x, "orlivo_knn_stream")) {
                "; the other rows of the outputs are not part of it"
              } else ""))
}

radius_summary <- function(x) {
  total <- sum(as.numeric(x$n_match))
  cat(sprintf(
    paste("Radius search (%s, radius %s%s): %.0f matches for %.0f query",
          "rows among %.0f reference rows\n"),
    attr(x, "metric"), format(attr(x, "radius")),
    if (isTRUE(attr(x, "sorted"))) ", sorted" else "", total, x$n_query,
    x$n_ref))
  print_batch(x)
  if (length(x$n_match) > 0L) {
    q <- stats::quantile(x$n_match, c(0, 0.5, 1), names = FALSE)
    cat(sprintf("  matches per query row: min %s, median %s, max %s\n",
                format(q[1]), format(q[2]), format(q[3])))
  }
}

#' @exportS3Method print orlivo_radius
print.orlivo_radius <- function(x, ...) {
  radius_summary(x)
  print_radius_head(x)
  invisible(x)
}

#' @exportS3Method print orlivo_radius_stream
print.orlivo_radius_stream <- function(x, ...) {
  check_attached(x, sys.call())
  radius_summary(x)
  cat("  index:    ", describe_output(x$index), "\n", sep = "")
  cat("  distance: ", describe_output(x$distance), "\n", sep = "")
  cat("  offset:   ", describe_output(x$offset), "\n", sep = "")
  invisible(x)
}

# ---- Combining batches ----------------------------------------------------

#' Combine the batches of a self-search into one result
#'
#' A self-search run in batches of the reference's rows (`query_rows`, see
#' [orlivo_parallel]) gives one result per batch, each holding its own query
#' rows only. `rbind_results()` puts them together, like `rbind()`, into the
#' result of the whole self-search, which every reader and adapter then
#' takes ([as_kNN()], [as_frNN()], [as_umap_nn()], [as_igraph()],
#' [snn_graph()], ...). The batches may come in any order but must tile the
#' reference: together they hold each row once, from 1 to the last.
#'
#' The batches must come from one kind of search (all k-nearest-neighbour or
#' all radius searches) of one reference with the same settings (`k` or
#' `radius`, the metric, `exclude_self`, and `sort` for radius searches).
#' Streamed k-NN batches written into the same outputs (each batch given the
#' `xpIndex` and `xpDistance` of the first) combine into a streamed result
#' over those outputs, reading nothing; any other combination is read into
#' R memory and gives the in-memory result of [knn_bigmatrix()] or
#' [radius_bigmatrix()], identical to the result of the whole search.
#'
#' @param ... The results of the batches, or a single list of them.
#' @return An object of class `orlivo_knn_stream`, `orlivo_knn` or
#'   `orlivo_radius` holding every row of the reference as a query row.
#' @seealso [orlivo_parallel] for `query_rows`.
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(3000), 300, 10))
#' parts <- lapply(list(c(1, 100), c(101, 300)), function(rows) {
#'   knn_bigmatrix(x, k = 5, query_rows = rows)
#' })
#' whole <- rbind_results(parts)
#' identical(whole$index, knn_bigmatrix(x, k = 5)$index)
#' @md
#' @export
rbind_results <- function(...) {
  call <- sys.call()
  parts <- list(...)
  if (length(parts) == 1L && is.list(parts[[1L]]) &&
      is.null(attr(parts[[1L]], "class"))) {
    parts <- parts[[1L]]
  }
  if (length(parts) == 0L) argument_error("no results to combine", call)
  kinds <- vapply(parts, function(p) {
    if (inherits(p, c("orlivo_knn", "orlivo_knn_stream"))) "knn" else
      if (inherits(p, c("orlivo_radius", "orlivo_radius_stream"))) "radius"
      else NA_character_
  }, character(1))
  if (anyNA(kinds) || length(unique(kinds)) != 1L) {
    argument_error(paste0(
      "the results to combine must all be k-nearest-neighbour or all radius ",
      "search results of Orlivo"), call)
  }
  for (p in parts) check_attached(p, call)
  ranges <- lapply(parts, batch_range)
  if (any(vapply(ranges, is.null, logical(1)))) {
    argument_error(paste0(
      "the results to combine must be batches of a self-search (made with ",
      "`query_rows`)"), call)
  }
  first <- parts[[1L]]
  setting <- function(p) {
    list(n_ref = p$n_ref, metric = attr(p, "metric"),
         exclude_self = attr(p, "exclude_self"),
         k = if (kinds[1] == "knn") as.numeric(ncol(p$index)),
         radius = attr(p, "radius"), sorted = attr(p, "sorted"),
         distance = is.null(p$distance))
  }
  if (!all(vapply(parts, function(p) identical(setting(p), setting(first)),
                  logical(1)))) {
    argument_error(paste0(
      "the batches to combine must come from searches of one reference with ",
      "the same settings (k or radius, metric, exclude_self, sort, ",
      "distances)"), call)
  }
  o <- order(vapply(ranges, `[`, numeric(1), 1L))
  parts <- parts[o]
  ranges <- ranges[o]
  lo <- vapply(ranges, `[`, numeric(1), 1L)
  hi <- vapply(ranges, `[`, numeric(1), 2L)
  n <- first$n_ref
  gap <- which(c(lo, n + 1) != c(0, hi) + 1)
  if (length(gap)) {
    g <- gap[[1L]]
    where <- if (g > length(lo)) {
      sprintf("rows %.0f to %.0f are missing", hi[g - 1] + 1, n)
    } else if (g == 1L) {
      sprintf("rows 1 to %.0f are missing", lo[1] - 1)
    } else if (lo[g] <= hi[g - 1]) {
      sprintf("rows %.0f to %.0f are in two batches", lo[g],
              min(hi[g - 1], hi[g]))
    } else {
      sprintf("rows %.0f to %.0f are missing", hi[g - 1] + 1, lo[g] - 1)
    }
    argument_error(paste0(
      "the batches must hold each row of the reference (1 to ",
      format(n, scientific = FALSE), ") exactly once: ", where), call)
  }
  attrs <- list(metric = attr(first, "metric"), query_rows = "all",
                self_search = TRUE, exclude_self = attr(first, "exclude_self"))
  if (kinds[1] == "knn") {
    whole <- combine_knn_outputs(parts)
    if (!is.null(whole)) {
      return(with_query_info(structure(whole, class = "orlivo_knn_stream"),
                             attrs))
    }
    take <- function(m, p) {
      if (is.null(m)) return(NULL)
      m[stored_rows(p, held_rows(p)), , drop = FALSE]
    }
    index <- do.call(rbind, lapply(parts, function(p) take(p$index, p)))
    storage.mode(index) <- "integer"
    res <- list(index = index,
                distance = do.call(rbind, lapply(parts, function(p) {
                  take(p$distance, p)
                })),
                n_ref = n, n_query = n)
    return(with_query_info(structure(res, class = "orlivo_knn"), attrs))
  }
  t <- lapply(parts, result_triplets)
  n_match <- unlist(lapply(parts, function(p) as.integer(p$n_match)))
  res <- list(index = as.integer(unlist(lapply(t, `[[`, "j"))),
              distance = unlist(lapply(t, `[[`, "x")),
              offset = cumsum(c(1, as.numeric(n_match))),
              n_match = n_match, n_ref = n, n_query = n)
  with_query_info(structure(res, class = "orlivo_radius",
                            radius = attr(first, "radius"),
                            sorted = attr(first, "sorted")), attrs)
}

# The streamed result over the outputs of streamed k-NN batches that all
# wrote into the same outputs, or NULL when they did not.
combine_knn_outputs <- function(parts) {
  streamed <- vapply(parts, inherits, logical(1), "orlivo_knn_stream")
  if (!all(streamed)) return(NULL)
  first <- parts[[1L]]
  same <- function(a, b) {
    if (is.null(a) || is.null(b)) return(is.null(a) && is.null(b))
    same_cells(a, b) && identical(dim(a), dim(b))
  }
  shared <- vapply(parts, function(p) {
    same(p$index, first$index) && same(p$distance, first$distance)
  }, logical(1))
  if (!all(shared)) return(NULL)
  list(index = first$index, distance = first$distance, n_ref = first$n_ref,
       n_query = first$n_ref)
}
