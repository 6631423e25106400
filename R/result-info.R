# What a search result holds and whether it can be read: the query side it
# records, the query row numbers it holds (all, or a batch of the
# reference's rows) and where they are stored, and the checks every reader
# makes first.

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
