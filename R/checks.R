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

# Runs a native routine on behalf of the user's function `call`. A failure
# of the routine is signalled again with `call` in place of the routine's
# own call, so that the user sees the function they called; its message
# text and classes are kept, and `search_detail()` may add a sentence with
# the numbers the routine does not report. Nothing runs unless the routine
# fails. Interrupts pass through untouched.
#
# The searches it runs may use a spatial index where one pays, unless the
# option Orlivo.spatial_index is FALSE.
run_native <- function(expr, call, a = NULL, k = NULL, dims = NULL) {
  mode <- set_spatial_index(spatial_index_option(call))
  on.exit(set_spatial_index(mode), add = TRUE)
  tryCatch(expr, error = function(e) {
    extra <- if (!is.null(a)) search_detail(conditionMessage(e), a, k, dims)
    if (!is.null(extra)) e$message <- paste0(conditionMessage(e), " ", extra)
    e$call <- call
    # A failed write into an output's file (native OutputError).
    if (inherits(e, "(anonymous namespace)::OutputError")) {
      class(e) <- c("orlivo_output_error", class(e))
    }
    stop(e)
  })
}

# The option Orlivo.spatial_index as the native setting: 1 (TRUE or unset)
# lets the searches use a spatial index where one pays, 0 (FALSE) forces
# the block walk.
spatial_index_option <- function(call = NULL) {
  allow <- getOption("Orlivo.spatial_index", TRUE)
  if (!isTRUE(allow) && !isFALSE(allow)) {
    argument_error("Option `Orlivo.spatial_index` must be TRUE or FALSE",
                   call)
  }
  as.integer(allow)
}

# Whether the query of the checked search arguments is the reference itself
# (no query, the very same big.matrix, or a range of its rows), where
# `exclude_self` acts.
self_query <- function(a) {
  q <- a$query
  is.null(q$query_matrix) &&
    (is.null(q$query) || identical(q$query, a$x@address) ||
       inherits(q$query, "orlivo_query_rows"))
}

# The useful number for a routine's failure message, when R knows it: the
# largest k available, the dimensions an output must have, the first bad
# row of an R matrix query. NULL otherwise.
search_detail <- function(message, a, k, dims) {
  if (message == "`k` exceeds the number of available neighbours") {
    most <- as.numeric(nrow(a$x)) - (self_query(a) && a$exclude_self)
    return(sprintf("(k = %.0f, at most %.0f here)", k, most))
  }
  output <- sub(" has incompatible dimensions$", "", message)
  if (output != message && !is.null(dims[[output]])) {
    # dims: for each output name, list(the output, its required dimensions).
    # The required dimensions may be a function that finds them, which
    # runs only here, when the search has failed on them.
    d <- dims[[output]]
    need <- d[[2]]
    if (is.function(need)) need <- tryCatch(need(), error = function(e) NULL)
    if (is.null(need)) return(NULL)
    return(sprintf("(it is %.0f x %.0f, the search needs %.0f x %.0f)",
                   as.numeric(nrow(d[[1]])), as.numeric(ncol(d[[1]])),
                   need[[1]], need[[2]]))
  }
  m <- a$query$query_matrix
  if (is.null(m)) return(NULL)
  bad <- if (message == "Query matrix contains non-finite values") {
    which(rowSums(!is.finite(m)) > 0)
  } else if (message ==
             "Cosine distance is undefined for zero-norm query rows") {
    which(rowSums(m != 0) == 0)
  }
  if (length(bad)) sprintf("(first at query row %d)", bad[[1L]])
}

# A row count as an R integer where it fits, otherwise as a double.
row_count <- function(n) {
  n <- as.numeric(n)
  if (n <= .Machine$integer.max) as.integer(n) else n
}

# A result list with its `n_ref` and `n_query` as row_count() gives them.
with_row_counts <- function(res) {
  res$n_ref <- row_count(res$n_ref)
  res$n_query <- row_count(res$n_query)
  res
}

# TRUE when the query has no rows (an R matrix or data.frame of none), after
# the checks a search would make of it: a search of no query rows has an
# empty result, which the caller builds without calling the routines.
empty_query <- function(a, call, k = NULL) {
  if (a$query$n_query > 0) return(FALSE)
  fail <- function(message) stop(errorCondition(message, call = call))
  if (ncol(a$query$query_matrix) != ncol(a$x)) {
    fail("Reference and query inputs must have the same number of columns")
  }
  if (!is.null(k) && k > nrow(a$x)) {
    fail(paste("`k` exceeds the number of available neighbours",
               search_detail("`k` exceeds the number of available neighbours",
                             a, k, NULL)))
  }
  TRUE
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

is_descriptor <- function(x) methods::is(x, "big.matrix.descriptor")

# The element types of big.matrix references and queries: integers, shorts
# and chars are widened exactly, and their NA counts as non-finite.
input_types <- c("double", "float", "integer", "short", "char")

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
    listed <- if (length(types) > 1L) {
      paste(paste(types[-length(types)], collapse = ", "), "or",
            types[[length(types)]])
    } else {
      types
    }
    argument_error(paste0("`", arg, "` must store ", listed, " values, not ",
                          type), call)
  }
  x
}

# The reference: a big.matrix (or descriptor) of `input_types`, or a
# numeric matrix or data.frame, copied once into an in-memory big.matrix of
# doubles for the call.
reference_bigmatrix <- function(x, call) {
  if (is.matrix(x) || is.data.frame(x)) {
    m <- numeric_matrix(x, "x", call)
    if (nrow(m) == 0L || ncol(m) == 0L) {
      # bigmemory cannot make an empty big.matrix; this is the routines'
      # message for an empty reference.
      argument_error(
        "Reference big.matrix must have at least one row and one column", call)
    }
    return(bigmemory::as.big.matrix(m, type = "double", shared = FALSE))
  }
  if (!is_descriptor(x) && !methods::is(x, "big.matrix")) {
    numeric_matrix(x, "x", call)   # names every accepted form
  }
  as_bigmatrix(x, "x", input_types, call)
}

# A numeric matrix or a data.frame of numeric columns as a numeric matrix.
numeric_matrix <- function(value, arg, call) {
  if (is.data.frame(value)) {
    numeric_cols <- vapply(value, is.numeric, logical(1))
    if (!all(numeric_cols)) {
      argument_error(paste0(
        "`", arg, "` must be a data.frame of numeric columns; not numeric: ",
        paste(names(value)[!numeric_cols], collapse = ", ")), call)
    }
    value <- as.matrix(value)
    if (!is.numeric(value)) storage.mode(value) <- "double"
  }
  if (!is.matrix(value) || !is.numeric(value)) {
    argument_error(paste0(
      "`", arg, "` must be a numeric matrix, a data.frame of numeric ",
      "columns, a big.matrix or a big.matrix.descriptor"), call)
  }
  value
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
    q <- as_bigmatrix(query, "query", input_types, call)
    return(list(query = q@address, query_matrix = NULL, n_query = nrow(q),
                big = q))
  }
  if (is.numeric(query) && is.null(dim(query))) {
    # A plain vector is one query row.
    query <- matrix(query, nrow = 1L)
  }
  query <- numeric_matrix(query, "query", call)
  list(query = NULL, query_matrix = query, n_query = nrow(query))
}

check_whole <- function(value, arg, call,
                        what = "a single positive whole number", lower = 1) {
  ok <- is.numeric(value) && length(value) == 1L && !is.na(value) &&
    is.finite(value) && value == floor(value) && value >= lower
  if (!ok) argument_error(paste0("`", arg, "` must be ", what), call)
}

check_k <- function(k, call) {
  if (missing(k)) {
    argument_error(
      "`k` is missing: give the number of neighbours, a positive whole number",
      call)
  }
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

# The same rule and message as check_radius() in
# src/engine_radius_count.h, checked here so that the user's call is named.
check_radius <- function(radius, call) {
  if (missing(radius)) {
    argument_error(
      "`radius` is missing: give the largest distance, a non-negative number",
      call)
  }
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

# The metric of a search: the user's choice, or, when `metric` was not
# given and a prepared cache was, the metric the cache was made for.
search_metric <- function(metric, metric_missing, prepared, call) {
  if (metric_missing && inherits(prepared, "orlivo_prepared")) {
    return(prepared$metric)
  }
  metric_code(metric, call)
}

# The arguments shared by every search, checked and converted: the attached
# reference, the query, the metric code, the prepared cache and the scalars.
search_args <- function(x, query, metric, metric_missing, prepared,
                        exclude_self, block_size, progress, call) {
  code <- search_metric(metric, metric_missing, prepared, call)
  xb <- reference_bigmatrix(x, call)
  list(
    x = xb,
    # An R matrix or data.frame copied into `xb` for the call.
    x_copied = is.matrix(x) || is.data.frame(x),
    query = resolve_query(query, xb, x, call),
    metric = code,
    cache = prepared_cache(prepared, code, xb, call),
    exclude_self = check_flag(exclude_self, "exclude_self", call),
    block_size = check_block_size(block_size, call),
    progress = check_flag(progress, "progress", call)
  )
}
