# Argument checks and conversions shared by the user-facing functions.
#
# Every check here runs before any native call. A failure is an error of
# class "orlivo_argument_error" whose message names the argument and whose
# call is the user's call (passed down as `call`), so the user sees the
# function they called, not this helper. Conditions that only the native
# routines can judge (column counts, empty queries, k larger than the
# reference, output dimensions, non-finite values) are left to them, so
# their messages reach the user unchanged.

metric_names <- c("euclidean", "sqeuclidean", "cosine")

argument_error <- function(message, call) {
  stop(errorCondition(message, class = "orlivo_argument_error", call = call))
}

# Metric as given by the user (a name, a unique prefix of one, or the code 1,
# 2 or 3) to the integer code of the routines.
metric_code <- function(metric, call) {
  bad <- function() {
    argument_error(paste0(
      "`metric` must be one of \"euclidean\", \"sqeuclidean\", \"cosine\" ",
      "or the code 1, 2 or 3"), call)
  }
  if (is.character(metric)) {
    # The untouched default (all three names) means the first one.
    if (identical(metric, metric_names)) return(1L)
    if (length(metric) != 1L || is.na(metric)) bad()
    hit <- pmatch(metric, metric_names)
    if (is.na(hit)) bad()
    return(hit)
  }
  if (is.numeric(metric) && length(metric) == 1L && !is.na(metric) &&
      metric %in% 1:3) {
    return(as.integer(metric))
  }
  bad()
}

metric_label <- function(code) metric_names[[code]]

# The metrics whose reference cache holds the same numbers: squared norms for
# Euclidean and squared Euclidean, norms for cosine.
cache_kind <- function(code) if (code == 3L) "norms" else "squared norms"

is_descriptor <- function(x) methods::is(x, "big.matrix.descriptor")

# A big.matrix argument (or its descriptor, attached here) checked for the
# storage types its role accepts (`types` NULL: any; the routines check the
# outputs' types themselves). Returns the big.matrix.
as_bigmatrix <- function(x, arg, types, call) {
  if (is_descriptor(x)) {
    x <- tryCatch(
      bigmemory::attach.big.matrix(x),
      error = function(e) {
        argument_error(paste0("`", arg, "` is a big.matrix.descriptor ",
                              "that cannot be attached: ",
                              conditionMessage(e)), call)
      })
  }
  if (!methods::is(x, "big.matrix")) {
    argument_error(paste0("`", arg, "` must be a big.matrix or a ",
                          "big.matrix.descriptor"), call)
  }
  type <- bigmemory::typeof(x)
  if (!is.null(types) && !type %in% types) {
    argument_error(paste0(
      "`", arg, "` must store ", paste(types, collapse = " or "),
      " values, not ", type), call)
  }
  x
}

reference_bigmatrix <- function(x, call) {
  as_bigmatrix(x, "x", c("double", "float"), call)
}

# The query as the routines take it: `query` (a big.matrix address) and
# `query_matrix` (a numeric R matrix), both NULL for a self-search, and
# `n_query`, which the streamed functions need to size their outputs.
# A descriptor identical to the reference's descriptor describes the same
# storage, so it is searched as a self-search (where `exclude_self` acts).
resolve_query <- function(query, x, x_arg, call) {
  if (is.null(query) || (is_descriptor(query) && identical(query, x_arg))) {
    return(list(query = NULL, query_matrix = NULL, n_query = nrow(x)))
  }
  if (is_descriptor(query) || methods::is(query, "big.matrix")) {
    q <- as_bigmatrix(query, "query", c("double", "float"), call)
    return(list(query = q@address, query_matrix = NULL, n_query = nrow(q),
                big = q))
  }
  if (is.data.frame(query)) {
    numeric_cols <- vapply(query, is.numeric, logical(1))
    if (!all(numeric_cols)) {
      argument_error(paste0(
        "`query` must be a data.frame of numeric columns; not numeric: ",
        paste(names(query)[!numeric_cols], collapse = ", ")), call)
    }
    query <- as.matrix(query)
    if (!is.numeric(query)) storage.mode(query) <- "double"
  } else if (is.numeric(query) && is.null(dim(query))) {
    # A plain vector is one query row.
    query <- matrix(query, nrow = 1L)
  }
  if (!is.matrix(query) || !is.numeric(query)) {
    argument_error(paste0(
      "`query` must be a numeric matrix, a data.frame of numeric columns, ",
      "a big.matrix or a big.matrix.descriptor"), call)
  }
  list(query = NULL, query_matrix = query, n_query = nrow(query))
}

check_whole <- function(value, arg, call,
                        what = "a single positive whole number", lower = 1) {
  ok <- is.numeric(value) && length(value) == 1L && !is.na(value) &&
    is.finite(value) && value == floor(value) && value >= lower
  if (!ok) argument_error(paste0("`", arg, "` must be ", what), call)
}

check_k <- function(k, call) {
  check_whole(k, "k", call)
  # The routines take k as an R integer.
  if (k > .Machine$integer.max) {
    argument_error("`k` must be at most 2147483647", call)
  }
  as.integer(k)
}

check_block_size <- function(block_size, call) {
  check_whole(block_size, "block_size", call)
  # Only a bound: anything above both row counts means one block per side.
  # Capped so that the routines' conversion to a 64-bit count stays exact.
  min(as.numeric(block_size), 2^53)
}

check_radius <- function(radius, call) {
  ok <- is.numeric(radius) && length(radius) == 1L && !is.na(radius) &&
    is.finite(radius) && radius >= 0
  if (!ok) {
    argument_error("`radius` must be a single non-negative finite number",
                   call)
  }
  as.numeric(radius)
}

check_flag <- function(value, arg, call) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    argument_error(paste0("`", arg, "` must be TRUE or FALSE"), call)
  }
  value
}

# The prepared reference cache for a search, checked against the search's
# metric and reference. The routines test only the cache's length and
# values, so a cache made for another metric or another reference of the
# same length would silently give wrong neighbours; refuse it here.
# Returns the `row_cache` vector (or NULL).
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
  prepared$row_cache
}

# The metric of a search: the user's choice, or, when `metric` was not
# given and a prepared cache was, the metric the cache was made for.
search_metric <- function(metric, metric_missing, prepared, call) {
  if (metric_missing && inherits(prepared, "orlivo_prepared")) {
    return(prepared$metric)
  }
  metric_code(metric, call)
}
