# Printing results: a summary line, the batch a result holds, and the first
# query rows (in-memory results) or the outputs (streamed ones).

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

# One line per output of a streamed result, the names aligned.
print_outputs <- function(x, names) {
  for (name in names) {
    cat(sprintf("  %-10s%s\n", paste0(name, ":"), describe_output(x[[name]])))
  }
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
  print_outputs(x, c("index", "distance"))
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
  print_outputs(x, c("index", "distance", "offset"))
  invisible(x)
}
