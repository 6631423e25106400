# Failures that used to kill R: outputs on a filesystem without room for
# them (bigmemory creates their files sparse, and a store into a page that
# cannot be backed raises SIGBUS), an output file cut short during a
# search, a worker process killed mid-search, and a time limit under a
# future plan. Each runs in a child R session, which such a fault kills
# instead of the test process; each child then runs another search to show
# that its session and its plan go on.

# A 1 MiB tmpfs mounted for the test (needs root, as CI runs), unmounted
# when the calling test ends.
small_filesystem <- function(env = parent.frame()) {
  if (Sys.info()[["sysname"]] != "Linux" ||
      !identical(system2("id", "-u", stdout = TRUE), "0")) {
    skip("mounting a small tmpfs needs root on Linux")
  }
  dir <- tempfile("orlivo-smallfs-")
  dir.create(dir)
  status <- system2("mount", c("-t", "tmpfs", "-o", "size=1M", "tmpfs", dir),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0) {
    unlink(dir, recursive = TRUE)
    skip("could not mount a tmpfs (mount needs CAP_SYS_ADMIN)")
  }
  withr::defer({
    system2("umount", dir)
    unlink(dir, recursive = TRUE)
  }, envir = env)
  dir
}

# Runs `fun` in a child R session with Orlivo loaded; a child killed by a
# signal fails the test with what it printed.
in_child <- function(fun, args = list(), timeout = 300) {
  callr::r(function(fun, args) {
    suppressMessages(library(bigmemory))
    library(Orlivo)
    do.call(fun, args)
  }, list(fun = fun, args = args), timeout = timeout,
  env = c(callr::rcmd_safe_env(), R_LIBS = Sys.getenv("R_LIBS"),
          R_LIBS_USER = Sys.getenv("R_LIBS_USER")))
}

test_that("outputs that do not fit their filesystem fail before writing", {
  fs <- small_filesystem()
  res <- in_child(function(fs) {
    set.seed(3)
    x <- as.big.matrix(matrix(rnorm(8000 * 2), 8000), shared = TRUE)
    caught <- function(expr) {
      tryCatch({
        expr
        "no error"
      }, orlivo_output_error = function(e) conditionMessage(e),
      error = function(e) paste("other error:", conditionMessage(e)))
    }
    # A caller's output, sized for the search but sparse on the small disk.
    own <- filebacked.big.matrix(8000, 40, type = "double",
                                 backingfile = "own.bin",
                                 descriptorfile = "own.desc",
                                 backingpath = fs)
    cases <- list(
      # index (8000 x 20 ints) fits, the distances do not
      knn_created = function() knn_stream_bigmatrix(
        x, k = 20, backingpath = fs, prefix = "knn", progress = FALSE),
      # sized after counting: about 640,000 matches
      radius_created = function() radius_stream_bigmatrix(
        x, radius = 0.2, backingpath = fs, prefix = "rad", progress = FALSE),
      knn_caller = function() knn_stream_bigmatrix(
        x, k = 40, xpIndex = own, xpDistance = FALSE, progress = FALSE),
      knn_plan = function() {
        future::plan(future::multisession, workers = 2)
        on.exit(future::plan(future::sequential))
        knn_stream_bigmatrix(x, k = 20, backingpath = fs, prefix = "par",
                             block_size = 1000, progress = FALSE)
      },
      radius_plan = function() {
        future::plan(future::multisession, workers = 2)
        on.exit(future::plan(future::sequential))
        radius_stream_bigmatrix(x, radius = 0.2, backingpath = fs,
                                prefix = "rpar", block_size = 1000,
                                progress = FALSE)
      })
    messages <- lapply(cases, function(f) caught(f()))
    left <- sort(list.files(fs))
    rm(own)
    invisible(gc())
    unlink(file.path(fs, c("own.bin", "own.desc")))
    # The session goes on, and a result that fits is written in full.
    ok <- knn_stream_bigmatrix(x, k = 3, backingpath = fs, prefix = "fits",
                               progress = FALSE)
    list(messages = messages, left = left,
         ok = identical(ok$index[, ], knn_bigmatrix(x, k = 3)$index) &&
           identical(ok$distance[, ], knn_bigmatrix(x, k = 3)$distance))
  }, list(fs = fs))
  want <- c(knn_created = "xpDistance", radius_created = "xpIndex",
            knn_caller = "xpIndex", knn_plan = "xpDistance",
            radius_plan = "xpIndex")
  for (case in names(want)) {
    expect_match(res$messages[[case]], paste0(
      "^Not enough space for `", want[[case]], "`: its file ",
      ".*bin needs [0-9]+ bytes, and its filesystem has [0-9]+ bytes free$"),
      info = case)
  }
  # Created files are removed; the caller's output stays.
  expect_identical(res$left, c("own.bin", "own.desc"))
  expect_true(res$ok)
})

test_that("an output file cut short during a search is an error", {
  out_dir <- tempfile("orlivo-cut-")
  dir.create(out_dir)
  on.exit(unlink(out_dir, recursive = TRUE), add = TRUE)
  child <- callr::r_bg(function(out_dir) {
    suppressMessages(library(bigmemory))
    library(Orlivo)
    set.seed(5)
    x <- as.big.matrix(matrix(rnorm(30000 * 8), 30000))
    index <- filebacked.big.matrix(30000, 5, type = "integer",
                                   backingfile = "index.bin",
                                   descriptorfile = "index.desc",
                                   backingpath = out_dir)
    res <- tryCatch(
      knn_stream_bigmatrix(x, k = 5, xpIndex = index, xpDistance = FALSE,
                           block_size = 500, progress = TRUE),
      error = function(e) e)
    # A search after it, into memory, gives the right answer.
    again <- knn_stream_bigmatrix(x, query = x[1:50, ], k = 5,
                                  progress = FALSE)
    list(class = class(res), message = conditionMessage(res),
         again = identical(again$index[, ],
                           knn_bigmatrix(x, x[1:50, ], k = 5)$index))
  }, list(out_dir = out_dir), stdout = log <- tempfile(), stderr = "2>&1",
  env = c(callr::rcmd_safe_env(), R_LIBS = Sys.getenv("R_LIBS"),
          R_LIBS_USER = Sys.getenv("R_LIBS_USER")))
  on.exit(child$kill(), add = TRUE)
  # Cut the file to nothing once the first query block is done.
  while (child$is_alive() &&
         !any(grepl("Processed", readLines(log, warn = FALSE)))) {
    Sys.sleep(0.05)
  }
  file.create(file.path(out_dir, "index.bin"))
  child$wait(300000)
  expect_identical(child$get_exit_status(), 0L)
  res <- child$get_result()
  expect_true("orlivo_output_error" %in% res$class)
  expect_match(res$message,
               "index.bin of `xpIndex` was cut short to 0 bytes during")
  expect_true(res$again)
})

test_that("a lost worker or a time limit leaves the plan usable", {
  skip_on_cran()
  res <- in_child(function() {
    set.seed(7)
    dir <- tempfile("orlivo-lost-")
    dir.create(dir)
    x <- as.big.matrix(matrix(rnorm(60000 * 8), 60000), shared = TRUE)
    future::plan(future::multisession, workers = 2)
    q <- x[1:1500, ]
    want <- knn_bigmatrix(x, q, k = 5)
    fine <- function() {
      identical(future::value(future::future(1 + 1)), 2) &&
        identical(knn_bigmatrix(x, q, k = 5)$index, want$index)
    }
    # Kill a worker once it is busy with its chunk (a search of seconds).
    pid <- future::value(future::future(Sys.getpid()))
    killer <- callr::r_bg(function(pid) {
      h <- ps::ps_handle(pid)
      start <- ps::ps_cpu_times(h)[["user"]]
      while (ps::ps_cpu_times(h)[["user"]] - start < 0.5) Sys.sleep(0.05)
      tools::pskill(pid, tools::SIGKILL)
    }, list(pid = pid))
    lost <- tryCatch(
      knn_stream_bigmatrix(x, k = 5, backingpath = dir, prefix = "lost",
                           progress = FALSE),
      error = function(e) e)
    killer$wait(30000)
    killer$kill()
    after_lost <- fine()
    files <- list.files(dir)
    # A search of 10^10 pairs, many times the limit on any machine, so that
    # the limit is reached while the workers hold their chunks.
    y <- as.big.matrix(matrix(rnorm(100000 * 16), 100000), shared = TRUE)
    limit <- local({
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      on.exit(setTimeLimit())
      tryCatch(knn_bigmatrix(y, k = 5, progress = FALSE),
               error = function(e) e)
    })
    list(lost = class(lost), lost_message = conditionMessage(lost),
         after_lost = after_lost, files = files,
         limit = class(limit), limit_message = conditionMessage(limit),
         after_limit = fine())
  })
  expect_identical(res$lost[[1]], "orlivo_worker_lost")
  expect_match(res$lost_message, "chunk [12] of 2 \\(query rows [0-9]+ to")
  expect_true(res$after_lost)
  expect_length(res$files, 0)
  expect_identical(res$limit, c("simpleError", "error", "condition"))
  expect_identical(res$limit_message, "reached elapsed time limit")
  expect_true(res$after_limit)
})
