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
  set.seed(42)
  x <<- big.matrix(n, p, type = "double")
  x[, ] <- matrix(rnorm(n * p), n, p)
  n <<- n
  k <<- k
  radius <<- radius
  knn_full <<- Orlivo:::knn_bigmatrix_impl(x@address, NULL, 1L, NULL, NULL,
                                           k, 1024, TRUE, FALSE)
  radius_full <<- Orlivo:::radius_bigmatrix_impl(x@address, NULL, 1L, NULL,
                                                 NULL, radius, 1024, TRUE,
                                                 FALSE, FALSE)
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
  TRUE
}

child_still_works <- function() {
  identical(Orlivo:::knn_bigmatrix_impl(x@address, NULL, 1L, NULL, NULL, k,
                                        1024, TRUE, FALSE), knn_full) &&
    identical(Orlivo:::radius_bigmatrix_impl(x@address, NULL, 1L, NULL, NULL,
                                             radius, 1024, TRUE, FALSE,
                                             FALSE), radius_full)
}

searches <- list(
  knn = quote(Orlivo:::knn_bigmatrix_impl(
    x@address, NULL, 1L, NULL, NULL, k, 1, TRUE, TRUE)),
  knn_stream = quote(Orlivo:::knn_stream_bigmatrix_impl(
    x@address, NULL, 1L, NULL, NULL, out$idx@address, out$dst@address, k, 1,
    TRUE, TRUE)),
  count = quote(Orlivo:::count_within_radius_impl(
    x@address, NULL, 1L, NULL, NULL, radius, 1, TRUE, TRUE)),
  radius = quote(Orlivo:::radius_bigmatrix_impl(
    x@address, NULL, 1L, NULL, NULL, radius, 1, TRUE, FALSE, TRUE)),
  radius_stream = quote(Orlivo:::radius_stream_bigmatrix_impl(
    x@address, NULL, 1L, NULL, NULL, out$ridx@address, out$rdst@address,
    out$roff@address, radius, 1, TRUE, TRUE, TRUE))
)

wait_for <- function(ready, timeout = 300) {
  deadline <- Sys.time() + timeout
  while (!ready() && Sys.time() < deadline) Sys.sleep(0.02)
  ready()
}

test_that("an interrupt ends every search as an R interrupt and leaves the session usable", {
  skip_on_cran()
  skip_if_not_installed("callr")
  session <- callr::r_session$new(
    options = callr::r_session_options(libpath = .libPaths()))
  on.exit(session$close(), add = TRUE)
  total <- session$run(child_setup,
                       list(n = 6000L, p = 4L, k = 5L, radius = 0.5))
  expect_gt(total, 0)

  for (name in names(searches)) {
    progress_file <- tempfile("orlivo-progress-")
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
    unlink(progress_file)
  }
})
