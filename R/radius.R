#' Count the reference rows within a radius
#'
#' For every query row, the number of reference rows whose distance to it is
#' at most `radius` (the test is inclusive). Like every search of the
#' package it compares every query row with every reference row, block by
#' block, so the counts are exact: a pair is counted when its distance,
#' computed directly from its two rows (by coordinate differences for the
#' Euclidean metrics), is within `radius`, also on data far from the origin
#' (see the Accuracy section of [knn_bigmatrix()] for each metric).
#'
#' `radius` bounds the distance of the chosen metric: the Euclidean distance
#' for `"euclidean"` (tested on squared values against `radius^2`, without
#' square roots), the squared Euclidean distance for `"sqeuclidean"`, and
#' 1 minus the cosine similarity for `"cosine"`.
#'
#' A row searched against itself with `exclude_self = FALSE`, or a
#' duplicate row, lies at distance exactly 0 under every metric, so
#' `radius = 0` finds duplicates.
#'
#' @inheritParams knn_bigmatrix
#' @inheritSection knn_bigmatrix Low dimension
#' @param radius The largest distance that counts, a single non-negative
#'   finite number.
#' @param exclude_self Whether to leave out the pair of each row with itself
#'   when the query is the reference itself (see [knn_bigmatrix()]).
#' @return An integer vector with one count per query row.
#' @seealso [radius_bigmatrix()] for the matches themselves.
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(3000), 300, 10))
#' n <- count_within_radius(x, radius = 3)
#' summary(n)
#' @md
#' @export
count_within_radius <- function(x, query = NULL, radius,
                                metric = c("euclidean", "sqeuclidean",
                                           "cosine"),
                                prepared = NULL, exclude_self = TRUE,
                                block_size = 1024, progress = interactive(),
                                query_rows = NULL) {
  call <- sys.call()
  a <- search_args(x, query, metric, missing(metric), prepared, exclude_self,
                   block_size, progress, call)
  a <- with_query_rows(a, query_rows, query, call)
  radius <- check_radius(radius, call)
  if (empty_query(a, call)) return(integer())
  run_native({
    res <- parallel_count(a, radius, call)
    if (is.null(res)) {
      res <- count_within_radius_impl(a$x@address, a$cache, a$metric,
                                      a$query$query, a$query$query_matrix,
                                      radius, a$block_size, a$exclude_self,
                                      a$progress)
    }
    res
  }, call, a)
}

#' All reference rows within a radius
#'
#' Lists, for every query row, every reference row whose distance to it is
#' at most `radius`, with the distance. The result is in compressed-row
#' layout: the matches of all query rows one after another in two flat
#' vectors, and each query row's start position in a third.
#'
#' The search makes one pass over the data: each query block's matches are
#' gathered while its distances are computed and appended to growing
#' buffers, and the result is built from them at the end, so that memory
#' peaks at about twice the result for a moment. `radius` bounds the
#' distance of the metric
#' as in [count_within_radius()]. Without sorting, each query row's matches
#' come in ascending reference row; with `sort = TRUE`, nearest first, equal
#' distances by reference row.
#'
#' @inheritParams count_within_radius
#' @inheritSection knn_bigmatrix Low dimension
#' @param sort Whether to order each query row's matches by distance (ties by
#'   reference row) rather than by reference row.
#' @return An object of class `orlivo_radius`, a list with
#'   \describe{
#'   \item{`index`}{an integer vector of the 1-based reference rows of all
#'     matches, query row after query row;}
#'   \item{`distance`}{a double vector of their distances;}
#'   \item{`offset`}{a double vector of length n_query + 1: the matches of
#'     query row i are at positions `offset[i]` to `offset[i + 1] - 1`;}
#'   \item{`n_match`}{an integer vector with the number of matches of each
#'     query row;}
#'   \item{`n_ref`, `n_query`}{the reference and query row counts, as
#'     integers (doubles beyond 2147483647).}
#'   }
#'   Its attributes `"metric"`, `"radius"` and `"sorted"` record the search.
#'   The attributes `"query_rows"` (`"all"`, or `c(first, last)` for a
#'   batch of `query_rows`, see [orlivo_parallel]), `"self_search"` and
#'   `"exclude_self"` (whether the query was the reference itself, and each
#'   row left out of its own list) say what it holds.
#'   Use [query_matches()] or `as.list()` for one data.frame per query row,
#'   and [as_sparse_matrix()] for a sparse query x reference matrix.
#' @seealso [radius_stream_bigmatrix()] for results that should live in
#'   `big.matrix` storage, [count_within_radius()] for the counts alone.
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(3000), 300, 10))
#' r <- radius_bigmatrix(x, radius = 3.5, sort = TRUE)
#' r
#' head(query_matches(r, 1))
#' g <- as_sparse_matrix(r)
#' @md
#' @export
radius_bigmatrix <- function(x, query = NULL, radius,
                             metric = c("euclidean", "sqeuclidean", "cosine"),
                             prepared = NULL, exclude_self = TRUE,
                             sort = FALSE, block_size = 1024,
                             progress = interactive(), query_rows = NULL) {
  call <- sys.call()
  a <- search_args(x, query, metric, missing(metric), prepared, exclude_self,
                   block_size, progress, call)
  a <- with_query_rows(a, query_rows, query, call)
  radius <- check_radius(radius, call)
  sort <- check_flag(sort, "sort", call)
  if (empty_query(a, call)) {
    res <- list(index = integer(), distance = numeric(), offset = 1,
                n_match = integer(), n_ref = nrow(a$x), n_query = 0)
  } else {
    res <- run_native({
      res <- parallel_radius(a, radius, sort, call)
    if (is.null(res)) {
        res <- radius_bigmatrix_impl(a$x@address, a$cache, a$metric,
                                     a$query$query, a$query$query_matrix,
                                     radius, a$block_size, a$exclude_self,
                                     sort, a$progress)
      }
      res
    }, call, a)
  }
  with_query_info(
    structure(with_row_counts(res), class = "orlivo_radius",
              metric = metric_label(a$metric), radius = radius, sorted = sort),
    query_info(a))
}

#' All reference rows within a radius, written into big.matrix outputs
#'
#' The search of [radius_bigmatrix()], with the result written into
#' one-column `big.matrix` outputs instead of R vectors, so that it can be
#' larger than R's memory: `xpIndex` receives the reference rows of all
#' matches, `xpDistance` their distances, `xpOffset` the start position of
#' each query row (n_query + 1 rows; the last holds the total plus 1), in
#' the layout of `radius_bigmatrix()`.
#'
#' The search walks the reference once. The outputs must have exactly as
#' many rows as there are matches, which is known only at the end, so the
#' matches are kept until then, as each query block finishes: in memory up
#' to `getOption("Orlivo.radius_stream_budget")` bytes (default 256 MB;
#' a match takes 12 bytes, 4 without distances, and 4 more for references
#' beyond 2147483647 rows), the rest in a temporary file in `backingpath`
#' (in [tempdir()] when it is `NULL`). That file is removed from its
#' directory as soon as it is opened, so no exit, not even an interrupt or
#' a crash, leaves it behind; its space is freed when the call ends. Memory
#' stays within the budget plus the block buffers and the matches of one
#' query block (16 bytes each, held until the block is done; a smaller
#' `block_size` lowers them where rows have many thousands of matches),
#' whatever the size of the result. Once the walk is over, the outputs are
#' created at their exact size when `xpIndex` is `NULL`: in memory when
#' `backingpath` is `NULL`, otherwise as file-backed matrices
#' `<prefix>_index.bin`, `<prefix>_distance.bin` and `<prefix>_offset.bin`
#' (with their `.desc`
#' files) in `backingpath`, with `<prefix>_result.dcf`, the record of the
#' search that [attach_result()] reads to reopen the result in a later R
#' session (`saveRDS()` cannot keep a result holding `big.matrix` objects).
#' Outputs you supply are checked against the counts instead, and a wrong
#' size is an error before anything is written. Then the matches are copied
#' into the outputs in order. The offsets are built from the matches kept,
#' counted as they are kept, so offsets and matches always agree, even when
#' another process writes into the inputs during the search (the result
#' then reflects the rows as they were read).
#'
#' When nothing is within `radius` there is nothing to write, and since a
#' `big.matrix` cannot have 0 rows no index or distance output exists: the
#' result then has `index` and `distance` `NULL`, the offsets (all 1) and
#' the counts (all 0). Created offsets are doubles, which stay exact beyond
#' the integer range.
#'
#' Existing files are never overwritten, and files created by a call that
#' fails or is interrupted are removed. Caller-supplied outputs are written
#' only once the walk is over: a search that fails or is interrupted before
#' then leaves them as they were, and one interrupted while it copies
#' leaves `xpOffset` written in full and the matches of the first query
#' rows.
#'
#' Outputs in files (file-backed, or in shared memory) have their whole
#' range reserved on their filesystem before anything is written into
#' them: created ones as they are created (the index and distance
#' outputs once the walk is over, before the matches are copied), the
#' caller's before the search starts. Without room the call stops before
#' writing, with an error of class `orlivo_output_error` naming the output,
#' its file, the bytes needed and the bytes free, and created files are
#' removed. Where the filesystem cannot reserve space ahead, created
#' outputs are filled with zeros instead and the caller's are not reserved.
#' Such files are written with `pwrite()`, each write checked: a file cut
#' short during the search is an `orlivo_output_error`, not a crash.
#'
#' @inheritParams radius_bigmatrix
#' @inheritSection knn_bigmatrix Low dimension
#' @inheritParams knn_stream_bigmatrix
#' @param xpIndex The output for the matches' reference rows: `NULL` to
#'   create one of the right size, or a one-column `big.matrix` of integers
#'   or doubles (or its descriptor) with one row per match.
#' @param xpDistance The output for the distances: `NULL` to create one,
#'   `FALSE` for none, or a one-column `big.matrix` of doubles (or its
#'   descriptor) with one row per match.
#' @param xpOffset The output for the start positions: `NULL` to create one,
#'   or a one-column `big.matrix` of integers or doubles (or its descriptor)
#'   with n_query + 1 rows.
#' @return An object of class `orlivo_radius_stream`, a list with `index`,
#'   `distance` and `offset` (the output `big.matrix` objects; `index` and
#'   `distance` are `NULL` when there is no match, `distance` also when
#'   `xpDistance = FALSE`), `n_match` (the integer count of matches of each
#'   query row) and `n_ref` and `n_query` (the row counts, as integers,
#'   doubles beyond 2147483647). Its attributes `"metric"`, `"radius"` and
#'   `"sorted"` record the search.
#'   The attributes `"query_rows"` (`"all"`, or `c(first, last)` for a
#'   batch of `query_rows`, see [orlivo_parallel]), `"self_search"` and
#'   `"exclude_self"` (whether the query was the reference itself, and each
#'   row left out of its own list) say what it holds.
#'   [query_matches()], `as.list()` and [as_sparse_matrix()] read from the
#'   outputs.
#' @seealso [radius_bigmatrix()], [count_within_radius()],
#'   [attach_result()].
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(3000), 300, 10))
#' out <- radius_stream_bigmatrix(x, radius = 3.5)
#' out
#' head(query_matches(out, 1))
#' @md
#' @export
radius_stream_bigmatrix <- function(x, query = NULL, radius,
                                    metric = c("euclidean", "sqeuclidean",
                                               "cosine"),
                                    prepared = NULL, xpIndex = NULL,
                                    xpDistance = NULL, xpOffset = NULL,
                                    index_type = c("integer", "double"),
                                    backingpath = NULL, prefix = "radius",
                                    exclude_self = TRUE, sort = FALSE,
                                    block_size = 1024,
                                    progress = interactive(),
                                    query_rows = NULL) {
  call <- sys.call()
  a <- search_args(x, query, metric, missing(metric), prepared, exclude_self,
                   block_size, progress, call)
  a <- with_query_rows(a, query_rows, query, call)
  radius <- check_radius(radius, call)
  sort <- check_flag(sort, "sort", call)
  budget <- radius_stream_budget(call)
  n_query <- a$query$n_query
  empty <- empty_query(a, call)
  out <- output_factory(backingpath, prefix, index_type, call)
  out$reserve(c(if (is.null(xpIndex)) "index",
                if (is.null(xpDistance)) "distance",
                if (is.null(xpOffset)) "offset"))
  ok <- FALSE
  on.exit(if (!ok) {
    index <- distance <- offset <- NULL
    out$discard()
  })
  info <- query_info(a)
  finish <- function(res, index, distance, offset) {
    res <- with_row_counts(res)
    out$record(c(list(kind = "radius", radius = radius,
                      metric = metric_label(a$metric), sorted = sort,
                      n_ref = res$n_ref, n_query = res$n_query), info),
               list(index = index, distance = distance, offset = offset))
    ok <<- TRUE
    with_query_info(
      structure(list(index = index, distance = distance, offset = offset,
                     n_match = res$n_match, n_ref = res$n_ref,
                     n_query = res$n_query),
                class = "orlivo_radius_stream",
                metric = metric_label(a$metric), radius = radius,
                sorted = sort),
      info)
  }

  offset <- if (is.null(xpOffset)) {
    out$create("offset", n_query + 1, 1, "double")
  } else {
    output_bigmatrix(xpOffset, "xpOffset", call)
  }
  if (!is.null(xpDistance) && !isFALSE(xpDistance)) {
    xpDistance <- output_bigmatrix(xpDistance, "xpDistance", call)
  }
  if (!is.null(xpIndex)) xpIndex <- output_bigmatrix(xpIndex, "xpIndex", call)
  check_outputs(list(xpIndex = xpIndex,
                     xpDistance = if (!isFALSE(xpDistance)) xpDistance,
                     xpOffset = if (!is.null(xpOffset)) offset), a, call)
  reserve_outputs(list(xpIndex = xpIndex,
                       xpDistance = if (!isFALSE(xpDistance)) xpDistance,
                       xpOffset = if (!is.null(xpOffset)) offset), call)

  if (empty) {
    # No query row, so no match: only the offsets (a single 1) exist.
    if (!is.null(xpIndex)) {
      stop(errorCondition(sprintf(paste0(
        "xpIndex has incompatible dimensions (it is %.0f x %.0f, the search ",
        "needs 0 x 1)"), as.numeric(nrow(xpIndex)), as.numeric(ncol(xpIndex))),
        call = call))
    }
    return(finish(no_match_result(integer(), a, offset, xpDistance, call),
                  NULL, NULL, offset))
  }
  # One walk of the reference: the matches wait in a spool (memory up to
  # the budget, then a temporary file) until the outputs are ready.
  keep_distances <- !isFALSE(xpDistance)
  spill_dir <- if (is.null(backingpath)) tempdir() else
    normalizePath(backingpath)
  # The spool holds no file until it spills, so it is held here before
  # anything can spill: an interrupt or error at any point releases it.
  spool <- radius_spool_new_impl(as.numeric(nrow(a$x)), budget, spill_dir,
                                 keep_distances)
  on.exit(radius_spool_release_impl(spool), add = TRUE)
  chunks <- search_chunks(a, call)
  spooled <- run_native({
    if (!is.null(chunks)) {
      parallel_radius_spool(a, radius, sort, chunks, spool, call)
    } else {
      radius_spool_impl(a$x@address, a$cache, a$metric, a$query$query,
                        a$query$query_matrix, radius, a$block_size,
                        a$exclude_self, sort, a$progress, spool)
    }
  }, call, a)
  n_match <- spooled$n_match
  total <- sum(as.numeric(n_match))
  if (is.null(xpIndex)) {
    if (total == 0) {
      return(finish(no_match_result(n_match, a, offset, xpDistance, call),
                    NULL, NULL, offset))
    }
    index <- out$create("index", total, 1, out$index_type(nrow(a$x)))
  } else {
    index <- xpIndex
  }
  # No match and the caller's xpIndex: no distance output can be made, and
  # the routine refuses that xpIndex, which cannot have 0 rows either.
  distance <- if (is.null(xpDistance)) {
    if (total > 0) out$create("distance", total, 1, "double")
  } else if (isFALSE(xpDistance)) NULL else xpDistance

  run_native(
    radius_spool_write_impl(spool, index@address,
                            if (!is.null(distance)) distance@address,
                            offset@address),
    call, a, dims = list(
      xpOffset = list(offset, c(n_query + 1, 1)),
      xpIndex = list(index, c(total, 1)),
      xpDistance = list(distance, c(total, 1))))
  finish(list(n_match = n_match, n_ref = as.numeric(nrow(a$x)),
              n_query = as.numeric(n_query)),
         index, distance, offset)
}

# The bytes of matches a streamed radius search holds in memory before it
# spills the rest to a temporary file.
radius_stream_budget <- function(call) {
  budget <- getOption("Orlivo.radius_stream_budget", 256 * 2^20)
  if (!is.numeric(budget) || length(budget) != 1L || is.na(budget) ||
      budget < 0 || !is.finite(budget)) {
    argument_error(paste0(
      "`options(Orlivo.radius_stream_budget)` must be a single non-negative ",
      "number of bytes"), call)
  }
  budget
}

# The result of a streamed radius search without any match. The routine
# would want index and distance outputs of 0 rows, which bigmemory cannot
# make, so the offsets are written here, after the same checks the routine
# makes on the outputs, with its messages: keep them in step with
# radius_stream_bigmatrix_impl() in src/radius_operations.cpp and with
# check_output_shape() and make_index_writer() in src/result_writers.h.
no_match_result <- function(n_match, a, offset, distance, call) {
  n_query <- length(n_match)
  # No distance output can have the required 0 rows, so any is refused.
  check_outputs(list(xpDistance = if (!isFALSE(distance)) distance,
                     xpOffset = offset), a, call,
                shapes = list(xpDistance = c(0, 1),
                              xpOffset = c(n_query + 1, 1, 1)))
  run_native(write_output_rows_impl(offset@address, "xpOffset", 0,
                                    rep(1L, n_query + 1)), call)
  list(n_match = n_match, n_ref = as.numeric(nrow(a$x)),
       n_query = as.numeric(n_query))
}
