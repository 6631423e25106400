# The reference cache: prepared once for repeated searches, and checked
# against every search that is given it.

#' Prepare a reference big.matrix for repeated searches
#'
#' Computes, in one pass over the reference, the per-row values that every
#' search needs besides the inner products (squared row norms for the
#' Euclidean metrics, row norms for cosine), so that later searches against
#' the same reference skip computing them. A search without it computes
#' the same values, bit for bit, as it first reads each block of the
#' reference, and reads the reference no more times for that; a search run
#' in chunks (see [orlivo_parallel]) prepares it once for all its chunks.
#'
#' For the Euclidean metrics the searches shift the rows of data far from
#' the origin by a per-column shift chosen from a fixed sample of reference
#' rows, so that their inner products lose few bits; `row_cache` then holds
#' the squared norms of the shifted rows and carries the shift as its
#' attribute `"shift"` (absent when nothing is shifted). A search given a
#' cache without that attribute takes it as unshifted: its results stay
#' exact, but on data far from the origin it has to take many more direct
#' distances, so prepare such a reference again.
#'
#' The result remembers the metric it was made for, the shape of the
#' reference and the values of five fixed rows of it (the first, the last and
#' three evenly between). A search refuses it, with a message, when its metric
#' needs a different cache (a cosine cache holds norms, a Euclidean one
#' squared norms; `"euclidean"` and `"sqeuclidean"` share theirs), when the
#' reference has another shape, or when one of those rows no longer holds the
#' same values: reading five rows costs next to nothing, and catches a cache
#' used with another matrix of the same shape or with a matrix rewritten
#' since. A change confined to other rows goes unnoticed, so prepare again
#' after changing the matrix.
#'
#' For the Euclidean metrics, where the searches would go through a spatial
#' index (see "Low dimension" in [knn_bigmatrix()]; the option
#' `Orlivo.spatial_index` applies here too), the result also keeps that
#' index, built from the reference's values as stored, and the searches
#' given it use it instead of building their own (even for a few query
#' rows), under the same checks as the cache. The index (about `10 * p + 10`
#' bytes per reference row, in memory or in a temporary file as it fits)
#' is kept as long as the result is. An
#' object saved with [saveRDS()] and read back, or sent to the workers of a
#' parallel search, arrives without it: its searches build their own, with
#' the same results.
#'
#' @param x The reference: a `big.matrix` of the types [knn_bigmatrix()]
#'   takes, a
#'   `big.matrix.descriptor` of one (attached for the call), or a numeric
#'   matrix or data.frame, copied into a `big.matrix` for the call as in
#'   [knn_bigmatrix()].
#' @param metric The distance: `"euclidean"`, `"sqeuclidean"` (squared
#'   Euclidean) or `"cosine"` (1 minus the cosine similarity), a unique
#'   prefix of one of them, or the code 1, 2 or 3.
#' @param validate Whether to stop on non-finite reference values and, for
#'   cosine, on rows of zero norm; with `FALSE` the values are stored as
#'   computed and the search that uses them checks them instead.
#' @return An object of class `orlivo_prepared`: a list with `row_cache` (one
#'   double per reference row), `n_ref` and `n_col` (the reference's row and
#'   column counts, as doubles), `metric` (the metric code it was made
#'   for), `fingerprint` (the rows compared at search time) and
#'   `spatial_index` (an external pointer to the kept spatial index, or
#'   `NULL` where none was built).
#' @seealso [knn_bigmatrix()], [count_within_radius()], [radius_bigmatrix()]
#'   and their streamed variants, which take the result as `prepared`.
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(2000), 200, 10))
#' ref <- knn_prepare_bigmatrix(x, metric = "cosine")
#' ref
#' nn <- knn_bigmatrix(x, k = 3, metric = "cosine", prepared = ref)
#' @md
#' @export
knn_prepare_bigmatrix <- function(x, metric = c("euclidean", "sqeuclidean",
                                                "cosine"),
                                  validate = TRUE) {
  call <- sys.call()
  code <- metric_code(metric, call)
  validate <- check_flag(validate, "validate", call)
  x <- reference_bigmatrix(x, call)
  res <- run_native(knn_prepare_bigmatrix_impl(x@address, code, validate),
                    call)
  res$metric <- code
  res$fingerprint <- make_fingerprint(x)
  res["spatial_index"] <- list(run_native(
    prepare_spatial_index_impl(x@address, code), call))
  structure(res, class = "orlivo_prepared")
}

# Whether a prepared object holds a spatial index (its pointer arrives empty
# from saveRDS() or a worker).
holds_spatial_index <- function(prepared) {
  index <- prepared$spatial_index
  !is.null(index) && !identical(index, methods::new("externalptr"))
}

#' @exportS3Method print orlivo_prepared
print.orlivo_prepared <- function(x, ...) {
  cat(sprintf(
    "Prepared reference for metric \"%s\": %.0f rows x %.0f columns\n",
    metric_label(x$metric), x$n_ref, x$n_col))
  if (holds_spatial_index(x)) {
    cat("Holds a low-dimension index for the Euclidean searches\n")
  }
  invisible(x)
}

# ---- A prepared cache checked against the search that uses it ------------

# The metrics whose reference cache holds the same numbers: squared norms for
# Euclidean and squared Euclidean, norms for cosine.
cache_kind <- function(code) if (code == 3L) "norms" else "squared norms"

# The prepared reference cache for a search, checked against the search's
# metric and reference. The routines test only the cache's length and
# values, so a cache made for another metric or another reference of the
# same length would silently give wrong neighbours; refuse it here.
# Returns the `row_cache` vector (or NULL), with the kept spatial index as
# its attribute "spatial_index", as the routines take it.
prepared_cache <- function(prepared, code, x, call) {
  if (is.null(prepared)) return(NULL)
  if (!inherits(prepared, "orlivo_prepared")) {
    argument_error(
      "`prepared` must be the result of knn_prepare_bigmatrix() or NULL",
      call)
  }
  if (cache_kind(prepared$metric) != cache_kind(code)) {
    argument_error(sprintf(paste0(
      "`prepared` was made for metric \"%s\" and cannot be used with metric ",
      "\"%s\"; prepare the reference with metric = \"%s\""),
      metric_label(prepared$metric), metric_label(code), metric_label(code)),
      call)
  }
  if (prepared$n_ref != nrow(x) || prepared$n_col != ncol(x)) {
    argument_error(sprintf(paste0(
      "`prepared` was made for a reference of %.0f x %.0f, but `x` is ",
      "%.0f x %.0f"), prepared$n_ref, prepared$n_col, as.numeric(nrow(x)),
      as.numeric(ncol(x))), call)
  }
  check_fingerprint(prepared$fingerprint, x, call)
  cache <- prepared$row_cache
  if (holds_spatial_index(prepared)) {
    attr(cache, "spatial_index") <- prepared$spatial_index
  }
  cache
}

# A few fixed rows of the reference (first, last and three between), read
# when a cache is prepared and compared exactly at every search that uses
# it: a cache from another matrix of the same shape, or from one changed
# since, would otherwise give wrong neighbours without a word. Reading five
# rows costs next to nothing, even from a file-backed matrix.
fingerprint_rows <- function(n_ref) {
  unique(round(seq(1, n_ref, length.out = 5L)))
}

make_fingerprint <- function(x) {
  rows <- fingerprint_rows(nrow(x))
  list(rows = rows, values = x[rows, , drop = FALSE])
}

check_fingerprint <- function(fingerprint, x, call) {
  if (is.null(fingerprint)) {
    argument_error(paste0(
      "`prepared` has no record of the matrix it was made from; prepare ",
      "`x` again with knn_prepare_bigmatrix()"), call)
  }
  now <- x[fingerprint$rows, , drop = FALSE]
  same <- vapply(seq_along(fingerprint$rows), function(r) {
    identical(now[r, ], fingerprint$values[r, ])
  }, logical(1))
  if (!all(same)) {
    argument_error(sprintf(paste0(
      "`prepared` does not fit `x`: row %.0f of `x` differs from the matrix ",
      "the cache was made from (another matrix, or one changed since); ",
      "prepare `x` again with knn_prepare_bigmatrix()"),
      fingerprint$rows[!same][[1L]]), call)
  }
}
