# Interrupts of streamed searches running on the workers of a two-worker
# future plan, in a child R session. The child logs every chunk it has
# collected to a file; once the search is well under way, with chunks still
# running on the workers, the parent interrupts the child's main process.
# The call must end as an R interrupt, remove the outputs it created, and
# leave the plan able to give correct results to the next search.

# Child-side functions, run with the child's global environment.
child_setup <- function() {
  suppressMessages(library(bigmemory))
  set.seed(11)
  ref_dir <- tempfile("orlivo-ref-")
  dir.create(ref_dir)
  # A file-backed reference, so that the workers attach it by descriptor.
  x <<- filebacked.big.matrix(30000, 16, type = "double",
                              backingfile = "x.bin", descriptorfile = "x.desc",
                              backingpath = ref_dir)
  x[, ] <- rnorm(30000 * 16)
  out_dir <<- tempfile("orlivo-out-")
  dir.create(out_dir)
  # Expected results of a small search, from the routines themselves.
  qm <<- x[1:700, ] + 0.01
  knn_want <<- Orlivo:::knn_bigmatrix_impl(x@address, NULL, 1L, NULL, qm,
                                           5L, 128, FALSE, FALSE)
  radius_want <<- Orlivo:::radius_bigmatrix_impl(x@address, NULL, 1L, NULL,
                                                 qm, 2.5, 128, FALSE, TRUE,
                                                 FALSE)
  # Chunks of 1024 rows: a self-search is 30 chunks, and the small search
  # above 2 chunks.
  options(progressr.enable = TRUE, Orlivo.chunk_rows = 1024)
  future::plan(future::multisession, workers = 2)
  future::nbrOfWorkers()
}

child_search <- function(fun, log_file) {
  tryCatch(withCallingHandlers({
    f <- switch(fun, knn_stream = Orlivo::knn_stream_bigmatrix,
                radius_stream = Orlivo::radius_stream_bigmatrix)
    args <- list(x, block_size = 128, progress = TRUE,
                 backingpath = out_dir, prefix = fun)
    args <- c(args, if (fun == "knn_stream") list(k = 5) else
                      list(radius = 2.5))
    capture.output(do.call(f, args))
    "finished"
  }, progression = function(p) {
    if (identical(p$type, "update")) cat("chunk\n", file = log_file,
                                         append = TRUE)
  }), interrupt = function(e) "interrupt",
  error = function(e) paste("error:", conditionMessage(e)))
}

# A search of 700 query rows under the same plan, into outputs with the
# prefix of the interrupted search, read back and compared with the
# routines' own results.
child_after <- function(fun) {
  if (fun == "knn_stream") {
    res <- Orlivo::knn_stream_bigmatrix(x, qm, k = 5, block_size = 128,
                                        progress = FALSE,
                                        backingpath = out_dir, prefix = fun)
    return(identical(res$index[, ], knn_want$index) &&
             identical(res$distance[, ], knn_want$distance))
  }
  res <- Orlivo::radius_stream_bigmatrix(x, qm, radius = 2.5, sort = TRUE,
                                         block_size = 128, progress = FALSE,
                                         backingpath = out_dir, prefix = fun)
  identical(res$index[, 1], radius_want$index) &&
    identical(res$distance[, 1], radius_want$distance) &&
    identical(res$offset[, 1], radius_want$offset)
}

test_that("an interrupt under two workers stops the search cleanly", {
  skip_on_cran()
  skip_if_not_installed("callr")
  session <- callr::r_session$new(
    options = callr::r_session_options(libpath = .libPaths()))
  on.exit(session$close(), add = TRUE)
  expect_equal(session$run(child_setup), 2)

  # Lines in the log before the interrupt: for the streamed radius search,
  # the 30 chunks of the counting pass and one of the writing pass, so that
  # it is interrupted with all its outputs created.
  wait_lines <- c(knn_stream = 1, radius_stream = 31)
  for (fun in names(wait_lines)) {
    log_file <- tempfile("orlivo-chunks-")
    on.exit(unlink(log_file), add = TRUE)
    session$call(child_search, list(fun, log_file))
    deadline <- Sys.time() + 120
    logged <- function() {
      if (file.exists(log_file)) length(readLines(log_file)) else 0
    }
    while (logged() < wait_lines[[fun]] && Sys.time() < deadline) {
      Sys.sleep(0.02)
    }
    expect_gte(logged(), wait_lines[[fun]])
    session$interrupt()
    expect_identical(session$poll_process(120000), "ready", info = fun)
    reply <- session$read()
    expect_null(reply$error, info = fun)
    expect_identical(reply$result, "interrupt", info = fun)
    expect_identical(session$run(function() list.files(out_dir)),
                     character(0), info = fun)
    expect_true(session$run(child_after, list(fun)), info = fun)
    session$run(function() unlink(file.path(out_dir, "*")))
  }
})
