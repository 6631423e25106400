# Interrupts during long searches, in a child R session. Each search runs
# with block size 1 over a few thousand rows, so it takes seconds and polls
# for an interrupt before every query row. The parent waits until the search
# has printed its first progress line (so the native loop is running), then
# interrupts the child. The call must end as an R interrupt, not an error;
# streamed outputs must hold complete rows for a prefix of the query and the
# caller's values everywhere else; and the session must go on computing the
# same results as before.

# Child-side functions. callr runs them with the child's global environment,
# where child_setup() leaves the data, the full results and the outputs.
child_setup <- function(n, p, k, radius) {
  suppressMessages(library(bigmemory))
  # The block walk, which takes long enough on these searches to be
  # interrupted (a spatial index would finish them at once).
  Orlivo:::set_spatial_index(0L)
  set.seed(42)
  x <<- big.matrix(n, p, type = "double")
  x[, ] <- matrix(rnorm(n * p), n, p)
  # The same rows in a file, which the searches read from it.
  xf <<- filebacked.big.matrix(n, p, type = "double",
                               backingfile = "interrupt-ref.bin",
                               backingpath = tempdir())
  xf[, ] <- x[, ]
  # Four copies of them in a file that the searches read from the disk.
  xd <<- filebacked.big.matrix(4 * n, p, type = "double",
                               backingfile = "interrupt-disk.bin",
                               backingpath = tempdir())
  for (i in 0:3) xd[i * n + seq_len(n), ] <- x[, ]
  n <<- n
  k <<- k
  radius <<- radius
  knn_full <<- Orlivo:::knn_bigmatrix_impl(
    x = x@address, ref_cache = NULL, metric = 1L, query = NULL,
    query_matrix = NULL, k = k, block_size = 1024, exclude_self = TRUE,
    progress = FALSE)
  radius_full <<- Orlivo:::radius_bigmatrix_impl(
    x = x@address, ref_cache = NULL, metric = 1L, query = NULL,
    query_matrix = NULL, radius = radius, block_size = 1024,
    exclude_self = TRUE, sort_matches = FALSE, progress = FALSE)
  length(radius_full$index)
}

child_run <- function(expr, progress_file) {
  # Fresh outputs holding the caller's sentinel -7.
  total <- length(radius_full$index)
  out <<- list(
    idx = bigmemory::big.matrix(n, k, type = "integer", init = -7),
    dst = bigmemory::big.matrix(n, k, type = "double", init = -7),
    ridx = bigmemory::big.matrix(total, 1, type = "double", init = -7),
    rdst = bigmemory::big.matrix(total, 1, type = "double", init = -7),
    roff = bigmemory::big.matrix(n + 1, 1, type = "integer", init = -7))
  # The progress lines go to a file that the parent watches.
  sink(progress_file)
  on.exit(sink(), add = TRUE)
  tryCatch({
    eval(expr, globalenv())
    "finished"
  }, interrupt = function(e) "interrupt",
  error = function(e) paste("error:", conditionMessage(e)))
}

# Streamed outputs after the interrupt: the first m query rows hold their
# full results and every later cell still holds -7.
child_check_outputs <- function(name) {
  prefix_ok <- function(got, want, m) {
    later <- seq_along(got) > m
    length(got) == length(want) &&
      identical(as.numeric(got[!later]), as.numeric(want[!later])) &&
      all(got[later] == -7)
  }
  if (name == "knn_stream") {
    idx <- out$idx[, ]
    same <- rowSums(idx == knn_full$index) == k
    m <- if (all(same)) n else which(!same)[1] - 1L
    later <- seq_len(n) > m
    dst <- out$dst[, ]
    return(all(idx[later, ] == -7) && all(dst[later, ] == -7) &&
             identical(dst[!later, , drop = FALSE],
                       knn_full$distance[!later, , drop = FALSE]))
  }
  if (name == "radius_stream") {
    off <- out$roff[, ]
    idx <- out$ridx[, ]
    dst <- out$rdst[, ]
    # Interrupted while counting: nothing written. While writing: offsets
    # complete, matches written for whole query rows only.
    if (all(off == -7)) return(all(idx == -7) && all(dst == -7))
    if (!identical(as.numeric(off), radius_full$offset)) return(FALSE)
    m <- match(TRUE, c(idx == -7, TRUE)) - 1L
    m %in% (radius_full$offset - 1) &&
      prefix_ok(idx, radius_full$index, m) &&
      prefix_ok(dst, radius_full$distance, m)
  }
  # No descriptor of the files left open, wherever the interrupt landed
  # (also in R's printing of the progress line, which checks for one).
  links <- suppressWarnings(Sys.readlink(list.files("/proc/self/fd",
                                                    full.names = TRUE)))
  if (any(grepl("interrupt-(ref|disk)[.]bin", links))) return(FALSE)
  # Read from the disk.
  name != "knn_disk" || Orlivo:::disk_stretches_read() > 0
}

child_still_works <- function() {
  knn_again <- Orlivo:::knn_bigmatrix_impl(
    x = x@address, ref_cache = NULL, metric = 1L, query = NULL,
    query_matrix = NULL, k = k, block_size = 1024, exclude_self = TRUE,
    progress = FALSE)
  radius_again <- Orlivo:::radius_bigmatrix_impl(
    x = x@address, ref_cache = NULL, metric = 1L, query = NULL,
    query_matrix = NULL, radius = radius, block_size = 1024,
    exclude_self = TRUE, sort_matches = FALSE, progress = FALSE)
  identical(knn_again, knn_full) && identical(radius_again, radius_full)
}

# Self-searches in blocks of one row, with progress.
searches <- list(
  knn = quote(Orlivo:::knn_bigmatrix_impl(
    x = x@address, ref_cache = NULL, metric = 1L, query = NULL,
    query_matrix = NULL, k = k, block_size = 1, exclude_self = TRUE,
    progress = TRUE)),
  knn_stream = quote(Orlivo:::knn_stream_bigmatrix_impl(
    x = x@address, ref_cache = NULL, metric = 1L, query = NULL,
    query_matrix = NULL, xpIndex = out$idx@address,
    xpDistance = out$dst@address, k = k, block_size = 1,
    exclude_self = TRUE, progress = TRUE)),
  count = quote(Orlivo:::count_within_radius_impl(
    x = x@address, ref_cache = NULL, metric = 1L, query = NULL,
    query_matrix = NULL, radius = radius, block_size = 1,
    exclude_self = TRUE, progress = TRUE)),
  radius = quote(Orlivo:::radius_bigmatrix_impl(
    x = x@address, ref_cache = NULL, metric = 1L, query = NULL,
    query_matrix = NULL, radius = radius, block_size = 1,
    exclude_self = TRUE, sort_matches = FALSE, progress = TRUE)),
  radius_stream = quote(Orlivo:::radius_stream_bigmatrix_impl(
    x = x@address, ref_cache = NULL, metric = 1L, query = NULL,
    query_matrix = NULL, xpIndex = out$ridx@address,
    xpDistance = out$rdst@address, xpOffset = out$roff@address,
    radius = radius, block_size = 1, exclude_self = TRUE,
    sort_matches = TRUE, progress = TRUE)),
  # Over a reference read from its file, many blocks at a time.
  knn_file = quote(Orlivo:::knn_bigmatrix_impl(
    x = xf@address, ref_cache = NULL, metric = 1L, query = x@address,
    query_matrix = NULL, k = k, block_size = 1, exclude_self = TRUE,
    progress = TRUE)),
  count_file = quote(Orlivo:::count_within_radius_impl(
    x = xf@address, ref_cache = NULL, metric = 3L, query = x@address,
    query_matrix = NULL, radius = radius, block_size = 1,
    exclude_self = TRUE, progress = TRUE)),
  # Over a reference larger than "memory", read straight from the disk with
  # the next stretch in flight, once per query row.
  knn_disk = quote(withr::with_envvar(
    c(ORLIVO_MEMORY_AVAILABLE = 1),
    withr::with_options(list(Orlivo.query_block_budget = 0),
                        Orlivo:::knn_bigmatrix_impl(
                          x = xd@address, ref_cache = NULL, metric = 1L,
                          query = x@address, query_matrix = NULL, k = k,
                          block_size = 1, exclude_self = FALSE,
                          progress = TRUE))))
)

wait_for <- function(ready, timeout = 300) {
  deadline <- Sys.time() + timeout
  while (!ready() && Sys.time() < deadline) Sys.sleep(0.02)
  ready()
}

# The session stays usable afterwards.
test_that("an interrupt ends every search as an R interrupt", {
  skip_on_cran()
  skip_if_not_installed("callr")
  session <- local_r_session()
  total <- session$run(child_setup,
                       list(n = 6000L, p = 4L, k = 5L, radius = 0.5))
  expect_gt(total, 0)

  # The child's progress lines go to these files, removed at the end.
  progress_files <- character(0)
  on.exit(unlink(progress_files), add = TRUE)
  for (name in names(searches)) {
    progress_file <- tempfile("orlivo-progress-")
    progress_files <- c(progress_files, progress_file)
    session$call(child_run, list(searches[[name]], progress_file))
    started <- wait_for(function() {
      file.exists(progress_file) && file.size(progress_file) > 0
    })
    expect_true(started, info = name)
    session$interrupt()
    expect_identical(session$poll_process(300000), "ready", info = name)
    reply <- session$read()
    expect_null(reply$error, info = name)
    expect_identical(reply$result, "interrupt", info = name)
    expect_true(session$run(child_check_outputs, list(name)), info = name)
    expect_true(session$run(child_still_works), info = name)
  }
})

# The spool of a streamed radius search spills to a file that is unlinked
# as soon as it is made: an interrupt in the middle of spilling leaves no
# file in the directory and no descriptor open in the session.
child_spill_files <- function() {
  fds <- list.files("/proc/self/fd", full.names = TRUE)
  links <- suppressWarnings(Sys.readlink(fds))
  links[grepl("orlivo-radius-spill", links, fixed = TRUE)]
}

test_that("an interrupt while spilling leaves no temporary file", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if_not(dir.exists("/proc/self/fd"))
  session <- local_r_session()
  expect_gt(session$run(child_setup,
                        list(n = 6000L, p = 4L, k = 5L, radius = 0.5)), 0)
  dir <- local_dir()
  progress_file <- tempfile("orlivo-progress-")
  on.exit(unlink(progress_file), add = TRUE)
  # A budget of one match: a part is spilled for nearly every match.
  search <- bquote({
    options(Orlivo.radius_stream_budget = 12)
    Orlivo::radius_stream_bigmatrix(x, radius = radius, block_size = 1,
                                    backingpath = .(dir), progress = TRUE)
  })
  session$call(child_run, list(search, progress_file))
  pid <- session$get_pid()
  spilling <- wait_for(function() {
    links <- suppressWarnings(Sys.readlink(
      list.files(file.path("/proc", pid, "fd"), full.names = TRUE)))
    file.exists(progress_file) && file.size(progress_file) > 0 &&
      any(grepl("orlivo-radius-spill.* \\(deleted\\)$", links))
  })
  expect_true(spilling)
  session$interrupt()
  expect_identical(session$poll_process(300000), "ready")
  expect_identical(session$read()$result, "interrupt")
  expect_length(session$run(child_spill_files), 0)
  expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 0)
  expect_true(session$run(child_still_works))
})

# The same through the spatial index, in one query block: 2-D rows on the
# four corners of the unit square, so that each ties with a quarter of the
# others, the index prunes little, and each query row compares thousands of
# rows. The search is interrupted once the child has spent a second of CPU
# time in it, well inside the block: the poll must come from within the
# block, and the answer within a second.
child_setup_corners <- function(n) {
  suppressMessages(library(bigmemory))
  Orlivo:::set_spatial_index(1L)
  set.seed(43)
  x <<- big.matrix(n, 2, type = "double")
  x[, ] <- matrix(sample(0:1, 2 * n, replace = TRUE), n, 2)
  n <<- n
}

# Runs a search after making a fresh output of the caller's -7, and the
# file that says the search begins.
child_run_corners <- function(expr, started_file) {
  idx <<- bigmemory::big.matrix(n, 64, type = "integer", init = -7)
  file.create(started_file)
  tryCatch({
    eval(expr, globalenv())
    "finished"
  }, interrupt = function(e) "interrupt")
}

# The output untouched (no query block was finished), and the index still
# gives the block walk's neighbours.
child_corners_after <- function() {
  knn_rows <- function(mode) {
    old <- Orlivo:::set_spatial_index(mode)
    on.exit(Orlivo:::set_spatial_index(old))
    Orlivo:::knn_bigmatrix_impl(
      x = x@address, ref_cache = NULL, metric = 1L,
      query = Orlivo:::rows_query(1, 300), query_matrix = NULL, k = 64L,
      block_size = 1024, exclude_self = TRUE, progress = FALSE)
  }
  all(idx[, ] == -7) && identical(knn_rows(1L), knn_rows(0L))
}

corner_searches <- list(
  knn = quote(Orlivo:::knn_bigmatrix_impl(
    x = x@address, ref_cache = NULL, metric = 1L, query = NULL,
    query_matrix = NULL, k = 64L, block_size = n, exclude_self = TRUE,
    progress = FALSE)),
  knn_stream = quote(Orlivo:::knn_stream_bigmatrix_impl(
    x = x@address, ref_cache = NULL, metric = 1L, query = NULL,
    query_matrix = NULL, xpIndex = idx@address, xpDistance = NULL,
    k = 64L, block_size = n, exclude_self = TRUE, progress = FALSE)),
  count = quote(Orlivo:::count_within_radius_impl(
    x = x@address, ref_cache = NULL, metric = 1L, query = NULL,
    query_matrix = NULL, radius = 1, block_size = n, exclude_self = TRUE,
    progress = FALSE))
)

test_that("an interrupt inside a spatial search is answered at once", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if_not_installed("ps")
  session <- local_r_session()
  session$run(child_setup_corners, list(n = 60000L))
  child <- ps::ps_handle(session$get_pid())
  cpu <- function() sum(ps::ps_cpu_times(child)[c("user", "system")])
  for (name in names(corner_searches)) {
    started_file <- tempfile("orlivo-started-")
    on.exit(unlink(started_file), add = TRUE)
    session$call(child_run_corners, list(corner_searches[[name]],
                                         started_file))
    expect_true(wait_for(function() file.exists(started_file)), info = name)
    start <- cpu()
    expect_true(wait_for(function() cpu() - start >= 1), info = name)
    sent <- Sys.time()
    session$interrupt()
    expect_identical(session$poll_process(300000), "ready", info = name)
    waited <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
    expect_identical(session$read()$result, "interrupt", info = name)
    expect_lt(waited, 1, label = paste(name, "seconds to answer"))
    expect_true(session$run(child_corners_after), info = name)
  }
})
