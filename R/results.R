# Where results live and how users read them: the outputs of the streamed
# searches, sparse matrices, per-query access and printing.

# Outputs of one streamed call: checks `backingpath`, `prefix` and
# `index_type` up front, creates outputs in memory or as
# <backingpath>/<prefix>_<name>.bin, and removes the files it created when
# the call fails (`discard`).
output_factory <- function(backingpath, prefix, index_type, call) {
  types <- c("integer", "double")
  if (identical(index_type, types)) index_type <- "integer"
  if (!is.character(index_type) || length(index_type) != 1L ||
      !index_type %in% types) {
    argument_error("`index_type` must be \"integer\" or \"double\"", call)
  }
  if (!is.null(backingpath)) {
    if (!is.character(backingpath) || length(backingpath) != 1L ||
        is.na(backingpath) || !dir.exists(backingpath)) {
      argument_error("`backingpath` must be the path of an existing directory",
                     call)
    }
    if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) ||
        !nzchar(prefix)) {
      argument_error("`prefix` must be a single non-empty string", call)
    }
    backingpath <- normalizePath(backingpath)
  }
  files <- function(name) {
    paste0(prefix, "_", name, c(".bin", ".desc"))
  }
  created <- character(0)

  list(
    # Refuses to start when a file to be created already exists.
    reserve = function(names) {
      if (is.null(backingpath) || length(names) == 0L) return(invisible())
      f <- unlist(lapply(names, files))
      there <- f[file.exists(file.path(backingpath, f))]
      if (length(there) > 0L) {
        argument_error(paste0(
          "`backingpath` already holds ", paste(there, collapse = ", "),
          "; choose another `prefix` or remove them"), call)
      }
    },
    index_type = function(n_ref) {
      # Integer outputs hold reference rows only up to the integer range.
      if (n_ref > .Machine$integer.max) "double" else index_type
    },
    create = function(name, nrow, ncol, type) {
      if (is.null(backingpath)) {
        # Not shared: shared memory is often small (/dev/shm) and a result
        # that exhausts it would crash the session.
        return(bigmemory::big.matrix(nrow, ncol, type = type, shared = FALSE))
      }
      f <- files(name)
      bm <- bigmemory::filebacked.big.matrix(
        nrow, ncol, type = type, backingfile = f[1], descriptorfile = f[2],
        backingpath = backingpath)
      created <<- c(created, file.path(backingpath, f))
      bm
    },
    discard = function() {
      unlink(created)
    }
  )
}

# A caller-supplied output (or its descriptor, attached). Its type and
# dimensions are checked by the routines, which name it.
output_bigmatrix <- function(value, arg, call) {
  as_bigmatrix(value, arg, NULL, call)
}

# Refuses caller-supplied outputs (a named list; NULL entries are skipped)
# that must not be written: read-only ones, and ones sharing cells with the
# reference, the query or an output before them. The routines refuse the
# same with the same messages; checking here stops the call before any pass
# over the data, and covers the offsets written in R when nothing matches.
check_outputs <- function(outputs, a, call) {
  outputs <- Filter(Negate(is.null), outputs)
  for (name in names(outputs)) {
    if (bigmemory::is.readonly(outputs[[name]])) {
      argument_error(paste0("`", name, "` is a read-only big.matrix; ",
                            "results cannot be written into it"), call)
    }
  }
  seen <- Filter(Negate(is.null), list(x = a$x, query = a$query$big))
  for (name in names(outputs)) {
    for (other in names(seen)) {
      if (same_cells(outputs[[name]], seen[[other]])) {
        argument_error(paste0(
          "`", name, "` shares storage with `", other, "`; outputs must ",
          "not overlap the reference, the query or each other"), call)
      }
    }
    seen[[name]] <- outputs[[name]]
  }
}

# Whether two big.matrix objects share a cell. Objects describing one
# storage (the same shared memory segment or backing file, however they
# were attached) address it with the same total layout, so their views
# overlap exactly when their row ranges and their column ranges do. Memory
# that is not shared belongs to one object.
same_cells <- function(a, b) {
  where <- function(m) {
    if (!bigmemory::is.shared(m)) {
      return(list(id = m@address, rows = c(0, nrow(m)), cols = c(0, ncol(m))))
    }
    d <- bigmemory::describe(m)@description
    id <- if (identical(d$sharedType, "FileBacked")) {
      normalizePath(file.path(d$dirname, d$filename), mustWork = FALSE)
    } else {
      d$sharedName
    }
    list(id = c(d$sharedType, id),
         rows = d$rowOffset[1] + c(0, d$nrow),
         cols = d$colOffset[1] + c(0, d$ncol))
  }
  wa <- where(a)
  wb <- where(b)
  meet <- function(u, v) u[1] < v[2] && v[1] < u[2]
  identical(wa$id, wb$id) && meet(wa$rows, wb$rows) && meet(wa$cols, wb$cols)
}

# ---- Reading results ------------------------------------------------------

# The parts every reader needs, as plain R vectors: for each match its query
# row (1-based), reference row and distance. `rows` restricts the result to
# some query rows (in the order of the stored layout).
result_triplets <- function(res, rows = NULL) {
  n_query <- res$n_query
  if (is.null(rows)) rows <- seq_len(n_query)
  if (inherits(res, c("orlivo_knn", "orlivo_knn_stream"))) {
    index <- res$index[rows, , drop = FALSE]
    distance <- if (!is.null(res$distance)) res$distance[rows, , drop = FALSE]
    k <- ncol(index)
    return(list(i = rep(rows, times = k), j = as.vector(index),
                x = if (!is.null(distance)) as.vector(distance),
                group = rep(seq_along(rows), times = k)))
  }
  if (inherits(res, "orlivo_radius")) {
    counts <- res$n_match[rows]
    pos <- sequence(counts, from = res$offset[rows])
    return(list(i = rep(rows, counts), j = res$index[pos],
                x = res$distance[pos], group = rep(seq_along(rows), counts)))
  }
  if (inherits(res, "orlivo_radius_stream")) {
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
    return(list(i = rep(rows, counts), j = as.integer(res$index[pos, 1]),
                x = if (!is.null(res$distance)) res$distance[pos, 1],
                group = rep(seq_along(rows), counts)))
  }
  stop("not a search result of Orlivo", call. = FALSE)
}

check_result <- function(res, arg = "x") {
  ok <- c("orlivo_knn", "orlivo_knn_stream", "orlivo_radius",
          "orlivo_radius_stream")
  if (!inherits(res, ok)) {
    stop(errorCondition(paste0(
      "`", arg, "` must be a result of knn_bigmatrix(), ",
      "knn_stream_bigmatrix(), radius_bigmatrix() or ",
      "radius_stream_bigmatrix()"), class = "orlivo_argument_error",
      call = sys.call(-1)))
  }
}

#' Search results as a sparse matrix
#'
#' Turns the result of a k-nearest-neighbour or radius search into a sparse
#' matrix of the `Matrix` package with one row per query row and one column
#' per reference row: entry (i, j) is the distance from query row i to
#' reference row j when j is among the neighbours of i, and is not stored
#' otherwise. A stored distance of 0 is kept as an explicit entry, so that it
#' stays apart from the pairs that are not neighbours. Identical rows do not
#' always get a distance of exactly 0, though: distances are exact only up
#' to rounding (see [knn_bigmatrix()]).
#'
#' For the streamed searches the whole result is read from its `big.matrix`
#' outputs into R memory; the matrix needs about 12 bytes per match.
#'
#' @param x The result of [knn_bigmatrix()], [knn_stream_bigmatrix()],
#'   [radius_bigmatrix()] or [radius_stream_bigmatrix()]; streamed results
#'   must have been made with a distance output.
#' @param ... Not used.
#' @return A `dgCMatrix` (`Matrix` package) of `n_query` rows and `n_ref`
#'   columns.
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(1000), 100, 10))
#' g <- as_sparse_matrix(radius_bigmatrix(x, radius = 3))
#' Matrix::rowSums(g > 0)
#' as_sparse_matrix(knn_bigmatrix(x, k = 2))[1:3, 1:8]
#' @md
#' @export
as_sparse_matrix <- function(x, ...) {
  check_result(x)
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stop("as_sparse_matrix() needs the Matrix package", call. = FALSE)
  }
  if (x$n_ref > .Machine$integer.max || x$n_query > .Machine$integer.max) {
    stop("A sparse matrix cannot have more than 2147483647 rows or columns",
         call. = FALSE)
  }
  t <- result_triplets(x)
  if (is.null(t$x)) {
    stop("`x` has no distances (it was made with `xpDistance = FALSE`)",
         call. = FALSE)
  }
  if (length(t$j) > .Machine$integer.max) {
    stop("A sparse matrix cannot hold more than 2147483647 entries",
         call. = FALSE)
  }
  Matrix::sparseMatrix(i = t$i, j = t$j, x = t$x,
                       dims = c(x$n_query, x$n_ref), repr = "C")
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
#' @param i The query row, a single whole number from 1 to `x$n_query`.
#' @param ... Not used.
#' @return `query_matches()`: a data.frame with one row per match and the
#'   columns `index` (the 1-based reference row) and `distance` (absent when
#'   a streamed search wrote no distances). `as.list()`: a list of such
#'   data.frames, one per query row.
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(1000), 100, 10))
#' r <- radius_bigmatrix(x, radius = 3, sort = TRUE)
#' query_matches(r, 5)
#' head(as.list(knn_bigmatrix(x, k = 2)), 2)
#' @md
#' @export
query_matches <- function(x, i) {
  check_result(x)
  ok <- is.numeric(i) && length(i) == 1L && !is.na(i) && i == floor(i) &&
    i >= 1 && i <= x$n_query
  if (!ok) {
    stop(errorCondition(sprintf(
      "`i` must be a single whole number from 1 to %.0f", x$n_query),
      class = "orlivo_argument_error", call = sys.call()))
  }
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
  unname(split_matches(result_triplets(x), x$n_query))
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
  rows <- seq_len(min(n, x$n_query))
  if (length(rows) == 0L) return()
  index <- x$index[rows, , drop = FALSE]
  cat("First query rows (reference rows, then distances):\n")
  show <- min(ncol(index), 8L)
  idx <- index[, seq_len(show), drop = FALSE]
  dimnames(idx) <- list(paste0("[", rows, ",]"), NULL)
  print(idx)
  if (!is.null(x$distance)) {
    d <- x$distance[rows, seq_len(show), drop = FALSE]
    dimnames(d) <- dimnames(idx)
    print(signif(d, 4))
  }
  if (ncol(index) > show) cat("(first", show, "of", ncol(index), "columns)\n")
}

print_radius_head <- function(x, n = 3L) {
  rows <- seq_len(min(n, x$n_query))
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
    cat(sprintf("  query row %d: %s%s\n", i, text, if (is.null(more)) "" else more))
  }
}

#' @exportS3Method print orlivo_knn
print.orlivo_knn <- function(x, ...) {
  cat(sprintf(
    "Exact %d-nearest neighbours (%s) of %.0f query rows among %.0f reference rows\n",
    ncol(x$index), attr(x, "metric"), x$n_query, x$n_ref))
  print_knn_head(x)
  invisible(x)
}

#' @exportS3Method print orlivo_knn_stream
print.orlivo_knn_stream <- function(x, ...) {
  cat(sprintf(
    "Exact %.0f-nearest neighbours (%s) of %.0f query rows among %.0f reference rows\n",
    as.numeric(ncol(x$index)), attr(x, "metric"), x$n_query, x$n_ref))
  cat("  index:    ", describe_output(x$index), "\n", sep = "")
  cat("  distance: ", describe_output(x$distance), "\n", sep = "")
  invisible(x)
}

radius_summary <- function(x) {
  total <- sum(as.numeric(x$n_match))
  cat(sprintf(
    "Radius search (%s, radius %s%s): %.0f matches for %.0f query rows among %.0f reference rows\n",
    attr(x, "metric"), format(attr(x, "radius")),
    if (isTRUE(attr(x, "sorted"))) ", sorted" else "", total, x$n_query,
    x$n_ref))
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
  radius_summary(x)
  cat("  index:    ", describe_output(x$index), "\n", sep = "")
  cat("  distance: ", describe_output(x$distance), "\n", sep = "")
  cat("  offset:   ", describe_output(x$offset), "\n", sep = "")
  invisible(x)
}
