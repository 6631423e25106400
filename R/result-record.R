# The record of a streamed search whose outputs were all created as files:
# <prefix>_result.dcf beside them, written when the search succeeds and
# read by attach_result() to rebuild the result in a later session.

record_file <- function(prefix) paste0(prefix, "_result.dcf")

# Writes the record at `path`: the search's `fields` (doubles in full
# precision) and the names of the outputs beside it.
write_record <- function(path, fields, outputs) {
  fields <- c(list(format = 1L), fields,
              list(outputs = paste(outputs, collapse = ", ")))
  text <- vapply(fields, function(v) {
    if (is.double(v)) paste(sprintf("%.17g", v), collapse = " ") else
      as.character(v)
  }, character(1))
  write.dcf(matrix(text, 1L, dimnames = list(NULL, names(text))), path)
}

#' Open the file-backed result of a streamed search in another session
#'
#' [knn_stream_bigmatrix()] and [radius_stream_bigmatrix()], when they create
#' their outputs as files in `backingpath`, also write
#' `<prefix>_result.dcf`, a small text file that records what the search
#' was: its kind, `k` or `radius`, the metric, whether matches are sorted,
#' the reference and query row counts, which query rows it holds (all, or a
#' batch of `query_rows`), whether it was a self-search, and which outputs
#' exist.
#' `attach_result()` reads it, attaches the outputs from their descriptor
#' files and rebuilds the result object, so that [query_matches()],
#' `as.list()`, `as.data.frame()` and [as_sparse_matrix()] work in any later
#' R session, as in the session that ran the search.
#'
#' Use it instead of `saveRDS()`: a result holding `big.matrix` objects
#' cannot be saved that way, because a `big.matrix` restored with
#' `readRDS()` in another session points at nothing (and bigmemory crashes
#' R when it is read). Orlivo's readers refuse such a result with an error.
#'
#' @param prefix The `prefix` given to the search.
#' @param backingpath The directory given to the search as `backingpath`.
#' @return An object of class `orlivo_knn_stream` or `orlivo_radius_stream`,
#'   as the search returned it, its outputs attached from their files.
#' @seealso [knn_stream_bigmatrix()], [radius_stream_bigmatrix()].
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(3000), 300, 10))
#' dir <- tempfile("orlivo-")
#' dir.create(dir)
#' knn_stream_bigmatrix(x, k = 5, backingpath = dir, prefix = "nn")
#' # Later, possibly in another R session:
#' nn <- attach_result("nn", dir)
#' query_matches(nn, 1)
#' unlink(dir, recursive = TRUE)
#' @md
#' @export
attach_result <- function(prefix, backingpath) {
  call <- sys.call()
  check_prefix(prefix, call)
  check_backingpath(backingpath, call)
  path <- file.path(backingpath, record_file(prefix))
  if (!file.exists(path)) {
    argument_error(paste0(
      "`backingpath` holds no record ", record_file(prefix), "; it is ",
      "written by knn_stream_bigmatrix() and radius_stream_bigmatrix() ",
      "when they create every output under `backingpath`"), call)
  }
  rec <- as.list(read.dcf(path)[1L, ])
  bad <- function(what) {
    stop(errorCondition(paste0(record_file(prefix), " ", what),
                        class = "orlivo_result_error", call = call))
  }
  if (!identical(rec$format, "1") ||
      !isTRUE(rec$kind %in% c("knn", "radius"))) {
    bad("is not a result record of this version of Orlivo")
  }
  names <- strsplit(rec$outputs, ", ", fixed = TRUE)[[1L]]
  outputs <- lapply(c(index = "index", distance = "distance",
                      offset = "offset"), function(name) {
    if (!name %in% names) return(NULL)
    desc <- paste0(prefix, "_", name, ".desc")
    if (!file.exists(file.path(backingpath, desc))) {
      bad(paste0("names the output ", desc, ", which is missing"))
    }
    bigmemory::attach.big.matrix(desc, path = normalizePath(backingpath))
  })
  n_ref <- row_count(rec$n_ref)
  n_query <- row_count(rec$n_query)
  info <- recorded_query_info(rec, n_ref, n_query)
  if (is.null(info)) bad("does not match the outputs beside it")
  shape_ok <- function(bm, rows, cols) {
    is.null(bm) || (nrow(bm) == rows && ncol(bm) == cols)
  }
  if (rec$kind == "knn") {
    k <- as.numeric(rec$k)
    if (is.null(outputs$index) ||
        !shape_ok(outputs$index, n_query, k) ||
        !shape_ok(outputs$distance, n_query, k)) {
      bad("does not match the outputs beside it")
    }
    return(with_query_info(
      structure(list(index = outputs$index, distance = outputs$distance,
                     n_ref = n_ref, n_query = n_query),
                class = "orlivo_knn_stream", metric = rec$metric),
      info))
  }
  if (!shape_ok(outputs$offset, n_query + 1, 1) || is.null(outputs$offset)) {
    bad("does not match the outputs beside it")
  }
  offset <- outputs$offset[, 1]
  total <- offset[[length(offset)]] - 1
  if (!shape_ok(outputs$index, total, 1) ||
      !shape_ok(outputs$distance, total, 1) ||
      (is.null(outputs$index) && total > 0)) {
    bad("does not match the outputs beside it")
  }
  with_query_info(
    structure(list(index = outputs$index, distance = outputs$distance,
                   offset = outputs$offset,
                   n_match = as.integer(diff(offset)), n_ref = n_ref,
                   n_query = n_query),
              class = "orlivo_radius_stream", metric = rec$metric,
              radius = as.numeric(rec$radius),
              sorted = as.logical(rec$sorted)),
    info)
}

# The query side of a recorded search (see query_info()), or NULL when the
# record contradicts itself. Records written before batches were recorded
# hold all query rows, and whether they were a self-search is unknown (NA).
recorded_query_info <- function(rec, n_ref, n_query) {
  rows <- if (is.null(rec$query_rows)) "all" else rec$query_rows
  if (rows != "all") {
    rows <- suppressWarnings(as.numeric(strsplit(rows, " ", fixed = TRUE)[[1]]))
    held <- if (rec$kind == "knn") n_ref else rows[2] - rows[1] + 1
    ok <- length(rows) == 2L && !anyNA(rows) && rows[1] >= 1 &&
      rows[1] <= rows[2] && rows[2] <= n_ref && n_query == held
    if (!ok) return(NULL)
  }
  flag <- function(v) if (is.null(v)) NA else as.logical(v)
  list(query_rows = rows, self_search = flag(rec$self_search),
       exclude_self = flag(rec$exclude_self))
}
