# The searches on the workers of a future plan, operation by operation: each
# plans its chunks (chunk-plan.R), runs them (chunk-run.R) and puts their
# results together as the sequential call returns them, or writes them into
# the streamed outputs. The workers return their chunk's result; only this
# process writes results and outputs.

# ---- The searches in chunks --------------------------------------------
# Each returns NULL when the search runs as one native call instead.

parallel_knn <- function(a, k, call) {
  chunks <- search_chunks(a, call)
  if (is.null(chunks)) return(NULL)
  n <- a$query$n_query
  index <- NULL
  distance <- NULL
  run_chunks(a, "knn", list(k = k), chunks, function(i, res) {
    if (is.null(index)) {
      index <<- matrix(0L, n, ncol(res$index))
      distance <<- matrix(0, n, ncol(res$index))
    }
    rows <- chunks$start[i]:chunks$end[i]
    index[rows, ] <<- res$index
    distance[rows, ] <<- res$distance
  }, call)
  list(index = index, distance = distance, n_ref = as.numeric(nrow(a$x)),
       n_query = as.numeric(n))
}

parallel_count <- function(a, radius, call,
                           chunks = search_chunks(a, call)) {
  if (is.null(chunks)) return(NULL)
  counts <- integer(a$query$n_query)
  run_chunks(a, "count", list(radius = radius), chunks, function(i, res) {
    counts[chunks$start[i]:chunks$end[i]] <<- res
  }, call)
  counts
}

parallel_radius <- function(a, radius, sort, call) {
  chunks <- search_chunks(a, call)
  if (is.null(chunks)) return(NULL)
  parts <- vector("list", length(chunks$start))
  run_chunks(a, "radius", list(radius = radius, sort = sort), chunks,
             function(i, res) parts[[i]] <<- res, call)
  res <- join_results("radius", parts)
  res$n_query <- as.numeric(a$query$n_query)
  res
}

parallel_knn_stream <- function(a, k, index, distance, call) {
  local <- !is.null(a$query$rows)
  chunks <- search_chunks(a, call, local = local)
  if (is.null(chunks)) return(NULL)
  n_out <- knn_output_rows(a)
  check_outputs(list(xpIndex = index, xpDistance = distance), a, call,
                shapes = list(xpIndex = c(n_out, k, nrow(a$x)),
                              xpDistance = c(n_out, k)))
  first <- if (local) a$query$rows[1] else 1
  run_chunks(a, "knn", list(k = k), chunks, function(i, res) {
    write_chunk_rows(index, distance, first - 2 + chunks$start[i], res)
  }, call)
  list(n_ref = as.numeric(nrow(a$x)), n_query = as.numeric(n_out))
}

# The streamed radius search in the chunks of search_chunks(): each chunk's
# matches go, as its result comes in, into `spool` (radius_spool_new_impl(),
# held and released by the caller), from which the outputs are written
# once all counts are known. Returns the spool with the counts, as
# radius_spool_impl() does.
parallel_radius_spool <- function(a, radius, sort, chunks, spool, call) {
  n_match <- integer(a$query$n_query)
  run_chunks(a, "radius", list(radius = radius, sort = sort), chunks,
             function(i, res) {
    # A spool that keeps no distances ignores them.
    radius_spool_append_impl(spool, res$index, res$distance, res$n_match)
    n_match[chunks$start[i]:chunks$end[i]] <<- res$n_match
  }, call)
  list(spool = spool, n_match = n_match)
}

# Writes a chunk's `index` and `distance` values into rows row0 + 1 onwards
# of the outputs (`distance` NULL: none), through the native writers:
# bigmemory's assignment stores through the mapping, which kills R if the
# file cannot hold the page.
write_chunk_rows <- function(index, distance, row0, res) {
  write_output_rows_impl(index@address, "xpIndex", row0, res$index)
  if (!is.null(distance)) {
    write_output_rows_impl(distance@address, "xpDistance", row0,
                           res$distance)
  }
}
