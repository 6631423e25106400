# Fixtures shared by the test files: the routines called with named
# arguments, outputs that show which cells a call wrote, and directories
# removed when the test that made them ends.

# The external pointer of a big.matrix; anything else (NULL, a pointer, or
# junk on purpose) is passed on as it is.
addr <- function(b) if (methods::is(b, "big.matrix")) b@address else b

# The five searches, taking big.matrix objects or pointers. A block size of
# 7 divides none of the fixtures' row counts, so a search runs several
# blocks, the last one short.
knn <- function(x, query_matrix = NULL, query = NULL, k = 1L, metric = 1L,
                block_size = 7, exclude_self = FALSE, ref_cache = NULL,
                progress = FALSE) {
  Orlivo:::knn_bigmatrix_impl(
    x = addr(x), ref_cache = ref_cache, metric = metric, query = addr(query),
    query_matrix = query_matrix, k = k, block_size = block_size,
    exclude_self = exclude_self, progress = progress)
}

knn_stream <- function(x, xpIndex, xpDistance = NULL, query_matrix = NULL,
                       query = NULL, k = 1L, metric = 1L, block_size = 7,
                       exclude_self = FALSE, ref_cache = NULL,
                       progress = FALSE) {
  Orlivo:::knn_stream_bigmatrix_impl(
    x = addr(x), ref_cache = ref_cache, metric = metric, query = addr(query),
    query_matrix = query_matrix, xpIndex = addr(xpIndex),
    xpDistance = addr(xpDistance), k = k, block_size = block_size,
    exclude_self = exclude_self, progress = progress)
}

count <- function(x, query_matrix = NULL, query = NULL, radius = 1,
                  metric = 1L, block_size = 7, exclude_self = FALSE,
                  ref_cache = NULL, progress = FALSE) {
  Orlivo:::count_within_radius_impl(
    x = addr(x), ref_cache = ref_cache, metric = metric, query = addr(query),
    query_matrix = query_matrix, radius = radius, block_size = block_size,
    exclude_self = exclude_self, progress = progress)
}

within <- function(x, query_matrix = NULL, query = NULL, radius = 1,
                   metric = 1L, block_size = 7, exclude_self = FALSE,
                   sort_matches = FALSE, ref_cache = NULL, progress = FALSE) {
  Orlivo:::radius_bigmatrix_impl(
    x = addr(x), ref_cache = ref_cache, metric = metric, query = addr(query),
    query_matrix = query_matrix, radius = radius, block_size = block_size,
    exclude_self = exclude_self, sort_matches = sort_matches,
    progress = progress)
}

radius_stream <- function(x, xpIndex, xpDistance = NULL, xpOffset,
                          query_matrix = NULL, query = NULL, radius = 1,
                          metric = 1L, block_size = 7, exclude_self = FALSE,
                          sort_matches = FALSE, ref_cache = NULL,
                          progress = FALSE) {
  Orlivo:::radius_stream_bigmatrix_impl(
    x = addr(x), ref_cache = ref_cache, metric = metric, query = addr(query),
    query_matrix = query_matrix, xpIndex = addr(xpIndex),
    xpDistance = addr(xpDistance), xpOffset = addr(xpOffset),
    radius = radius, block_size = block_size, exclude_self = exclude_self,
    sort_matches = sort_matches, progress = progress)
}

# Outputs start filled with a value no routine writes (indices are
# positive, distances non-negative, offsets at least 1), so the cells a
# call did not write show. `kind` is "memory", "shared" or "filebacked".
sentinel <- -7

sentinel_bm <- function(nrow, ncol, type = "double", kind = "memory",
                        separated = FALSE, envir = parent.frame()) {
  if (kind == "filebacked") {
    return(bigmemory::filebacked.big.matrix(
      nrow, ncol, type = type, init = sentinel, separated = separated,
      backingfile = "out.bin", descriptorfile = "out.desc",
      backingpath = local_dir(envir)))
  }
  bigmemory::big.matrix(nrow, ncol, type = type, init = sentinel,
                        separated = separated, shared = kind == "shared")
}

untouched <- function(b) all(b[, , drop = FALSE] == sentinel)

# An external pointer whose address was lost, as after saving and reloading
# a workspace.
null_ptr <- function(b) unserialize(serialize(addr(b), NULL))

# A new directory, removed with everything in it when the test or function
# whose environment is `envir` ends.
local_dir <- function(envir = parent.frame()) {
  dir <- tempfile("orlivo-test-")
  dir.create(dir)
  withr::defer(unlink(dir, recursive = TRUE), envir = envir)
  dir
}

# A child R session on this library path (for interrupts, which must not
# reach the test process), closed when the calling test ends.
local_r_session <- function(envir = parent.frame()) {
  session <- callr::r_session$new(
    options = callr::r_session_options(libpath = .libPaths()))
  withr::defer(session$close(), envir = envir)
  session
}

# The value of `expr` and the amounts of the progress updates it reports
# through 'progressr', with a handler listening that shows nothing.
progress_steps <- function(expr) {
  withr::local_options(progressr.enable = TRUE)
  steps <- numeric()
  value <- progressr::with_progress(
    withCallingHandlers(expr, progression = function(p) {
      if (identical(p$type, "update")) steps <<- c(steps, p$amount)
    }),
    handlers = progressr::handler_void())
  list(value = value, steps = steps)
}
