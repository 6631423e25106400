# Interrupts of streamed searches running on the workers of a two-worker
# future plan, in a child R session. The child logs every progress update
# (one per query block) to a file; once the search is well under way, with
# chunks still running on the workers, the parent interrupts the child's
# main process (or the child interrupts itself while it waits for a
# worker's reply).
# The call must end as an R interrupt, remove the outputs it created, and
# leave the plan able to give correct results to the next search.

# Child-side functions, run with the child's global environment.
child_setup <- function() {
  suppressMessages(library(bigmemory))
  set.seed(11)
  ref_dir <- tempfile("orlivo-ref-")
  dir.create(ref_dir)
  # A file-backed reference, so that the workers attach it by descriptor.
  x <<- filebacked.big.matrix(12000, 16, type = "double",
                              backingfile = "x.bin", descriptorfile = "x.desc",
                              backingpath = ref_dir)
  x[, ] <- rnorm(12000 * 16)
  out_dir <<- tempfile("orlivo-out-")
  dir.create(out_dir)
  # Expected results of a small search, from the routines themselves.
  qm <<- x[1:700, ] + 0.01
  knn_want <<- Orlivo:::knn_bigmatrix_impl(x@address, NULL, 1L, NULL, qm,
                                           5L, 128, FALSE, FALSE)
  radius_want <<- Orlivo:::radius_bigmatrix_impl(x@address, NULL, 1L, NULL,
                                                 qm, 2.5, 128, FALSE, TRUE,
                                                 FALSE)
  # Chunks of 1024 rows: a self-search is 12 chunks, and the small search
  # above 2 chunks.
  options(progressr.enable = TRUE, Orlivo.chunk_rows = 1024)
  future::plan(future::multisession, workers = 2)
  future::nbrOfWorkers()
}

# With `in_reply`, the child interrupts itself at the worst moment instead:
# after the first progress update, as soon as it next waits for a message
# from a worker, which leaves that message unread unless the plan's workers
# are replaced.
child_search <- function(fun, log_file, in_reply = FALSE) {
  armed <- FALSE
  if (in_reply) {
    suppressMessages(trace(
      "recvResult", where = asNamespace("parallel"), print = FALSE,
      tracer = bquote(if (.(environment())$armed) {
        assign("armed", FALSE, envir = .(environment()))
        tools::pskill(Sys.getpid(), tools::SIGINT)
      })))
    on.exit(suppressMessages(untrace("recvResult",
                                     where = asNamespace("parallel"))))
  }
  tryCatch(progressr::with_progress(withCallingHandlers({
    f <- switch(fun, knn_stream = Orlivo::knn_stream_bigmatrix,
                radius_stream = Orlivo::radius_stream_bigmatrix)
    args <- list(x, block_size = 128, progress = TRUE,
                 backingpath = out_dir, prefix = fun)
    args <- c(args, if (fun == "knn_stream") list(k = 5) else
                      list(radius = 2.5))
    capture.output(do.call(f, args))
    "finished"
  }, progression = function(p) {
    if (identical(p$type, "update")) {
      cat("block\n", file = log_file, append = TRUE)
      armed <<- in_reply
    }
  }), handlers = progressr::handler_void()),
  interrupt = function(e) "interrupt",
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
  session <- local_r_session()
  expect_equal(session$run(child_setup), 2)

  # The parent interrupts the child once the log has `lines` lines: for the
  # streamed radius search, half of its 94 query blocks, so that it is
  # interrupted with its offsets created and matches held in its spool.
  # The last case interrupts itself while it waits for a reply.
  cases <- list(list(fun = "knn_stream", lines = 1, in_reply = FALSE),
                list(fun = "radius_stream", lines = 47, in_reply = FALSE),
                list(fun = "knn_stream", lines = 1, in_reply = TRUE))
  for (case in cases) {
    fun <- case$fun
    info <- paste(fun, if (case$in_reply) "interrupted in a reply")
    log_file <- tempfile("orlivo-chunks-")
    on.exit(unlink(log_file), add = TRUE)
    session$call(child_search, list(fun, log_file, case$in_reply))
    if (!case$in_reply) {
      deadline <- Sys.time() + 120
      logged <- function() {
        if (file.exists(log_file)) length(readLines(log_file)) else 0
      }
      while (logged() < case$lines && Sys.time() < deadline) {
        Sys.sleep(0.02)
      }
      expect_gte(logged(), case$lines)
      session$interrupt()
    }
    expect_identical(session$poll_process(120000), "ready", info = info)
    reply <- session$read()
    expect_null(reply$error, info = info)
    expect_identical(reply$result, "interrupt", info = info)
    expect_identical(session$run(function() list.files(out_dir)),
                     character(0), info = info)
    expect_true(session$run(child_after, list(fun)), info = info)
    session$run(function() unlink(file.path(out_dir, "*")))
  }
})
