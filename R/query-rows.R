# Searches over a range of the reference's own rows (`query_rows`): a batch
# of a self-search, which leaves out each row's own pair as the whole
# self-search does.

# The query of a search over rows [first, last] of the reference, as the
# native routines take it.
rows_query <- function(first, last) {
  structure(as.numeric(c(first, last)), class = "orlivo_query_rows")
}

# Replaces the query of the checked search arguments by a range of the
# reference's rows when `query_rows` is given.
with_query_rows <- function(a, query_rows, query, call) {
  if (is.null(query_rows)) return(a)
  if (!is.null(query)) {
    argument_error(
      "`query_rows` selects rows of the reference; give no `query` with it",
      call)
  }
  n <- nrow(a$x)
  ok <- is.numeric(query_rows) && length(query_rows) == 2L &&
    all(is.finite(query_rows)) && all(query_rows == floor(query_rows)) &&
    query_rows[1] >= 1 && query_rows[1] <= query_rows[2] &&
    query_rows[2] <= n
  if (!ok) {
    argument_error(sprintf(paste0(
      "`query_rows` must be c(first, last), whole numbers with ",
      "1 <= first <= last <= %.0f"), as.numeric(n)), call)
  }
  a$query <- list(query = rows_query(query_rows[1], query_rows[2]),
                  query_matrix = NULL,
                  n_query = query_rows[2] - query_rows[1] + 1,
                  rows = as.numeric(query_rows))
  a
}

# The rows of a streamed k-NN output: one per query row, or one per
# reference row for a range of the reference's rows.
knn_output_rows <- function(a) {
  if (is.null(a$query$rows)) a$query$n_query else nrow(a$x)
}
