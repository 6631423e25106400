# Faults that only show at the edges: outputs that cannot or must not be
# written, R running out of memory in the middle of a search, query rows whose
# squared norm overflows, conditions raised while polling for interrupts, and
# interrupts during one long pass over the reference. Whatever could crash the
# session or leak from it runs in a child R session.

run_child <- function(fun, args = list()) {
  callr::r(fun, args, libpath = .libPaths())
}

# Descriptors the child holds open on files named `name`.
child_fds <- function(name) {
  links <- Sys.readlink(list.files("/proc/self/fd", full.names = TRUE))
  sum(basename(links) == name, na.rm = TRUE)
}

test_that("read-only and overlapping outputs are refused before writing", {
  skip_on_cran()
  skip_if_not_installed("callr")
  got <- run_child(function() {
    suppressMessages(library(bigmemory))
    d <- tempfile()
    dir.create(d)
    fb <- function(n, p, type, name) {
      filebacked.big.matrix(n, p, type = type, init = 0,
                            backingfile = paste0(name, ".bin"),
                            descriptorfile = paste0(name, ".desc"),
                            backingpath = d)
    }
    ro <- function(m) {
      attach.big.matrix(describe(m), backingpath = d, readonly = TRUE)
    }
    set.seed(3)
    data <- matrix(rnorm(40), 20, 2)
    x <- fb(20, 2, "double", "x")
    x[, ] <- data
    x_again <- attach.big.matrix(describe(x), backingpath = d)
    ro_idx <- ro(fb(20, 2, "integer", "idx"))
    ro_dst <- ro(fb(20, 2, "double", "dst"))
    ro_off <- ro(fb(21, 1, "double", "off"))
    shared <- big.matrix(20, 2, type = "double", shared = TRUE)
    idx5 <- big.matrix(5, 2, type = "integer")
    idx400 <- big.matrix(400, 1, type = "double")
    q <- as.big.matrix(data[1:5, ], shared = TRUE)
    # One shared matrix holding the reference in columns 1:2 and rows
    # 1:20, and a 21-row column that overlaps its second column.
    w <- big.matrix(21, 3, type = "double", shared = TRUE, init = 0)
    w[1:20, 1:2] <- data
    wx <- sub.big.matrix(w, lastRow = 20, lastCol = 2)
    w_off <- sub.big.matrix(w, firstCol = 2, lastCol = 2)
    knn_s <- function(idx, dst) {
      Orlivo:::knn_stream_bigmatrix_impl(x@address, NULL, 1L, NULL, NULL,
                                         idx@address, dst@address, 2L, 7,
                                         TRUE, FALSE)
    }
    cases <- list(
      ro_index = quote(Orlivo::knn_stream_bigmatrix(x, k = 2, xpIndex = ro_idx,
                                                    xpDistance = FALSE)),
      ro_distance = quote(Orlivo::knn_stream_bigmatrix(x, k = 2,
                                                       xpDistance = ro_dst)),
      ro_offset = quote(Orlivo::radius_stream_bigmatrix(x, radius = 1,
                                                        xpOffset = ro_off)),
      native_ro_index = quote(knn_s(ro_idx, ro_dst)),
      native_ro_distance = quote(knn_s(shared, ro_dst)),
      native_ro_offset = quote(Orlivo:::radius_stream_bigmatrix_impl(
        x@address, NULL, 1L, NULL, NULL, idx400@address, NULL,
        ro_off@address, 1e9, 7, FALSE, FALSE, FALSE)),
      reference_as_output = quote(Orlivo::knn_stream_bigmatrix(
        x, k = 2, xpDistance = x)),
      native_reference_attached_again = quote(knn_s(shared, x_again)),
      native_query_as_output = quote(Orlivo:::knn_stream_bigmatrix_impl(
        x@address, NULL, 1L, q@address, NULL, idx5@address, q@address, 2L,
        7, FALSE, FALSE)),
      native_outputs_overlap = quote(knn_s(shared, shared)),
      no_match_offset_on_reference = quote(Orlivo::radius_stream_bigmatrix(
        wx, radius = 0, xpOffset = w_off))
    )
    msgs <- vapply(cases, function(e) {
      tryCatch({
        eval(e)
        "no error"
      }, error = conditionMessage)
    }, "")
    # Views that share a matrix without sharing cells are fine: an output
    # in column 3 of `w` beside the reference, and one in rows 21:40 of `v`
    # below it.
    v <- big.matrix(41, 2, type = "double", shared = TRUE)
    v[1:20, ] <- data
    vx <- sub.big.matrix(v, lastRow = 20)
    vd <- sub.big.matrix(v, firstRow = 21, lastRow = 40)
    vi <- sub.big.matrix(w, lastRow = 20, firstCol = 3, lastCol = 3)
    k1 <- Orlivo::knn_stream_bigmatrix(wx, k = 1, xpIndex = vi)
    k2 <- Orlivo::knn_stream_bigmatrix(vx, k = 2, xpDistance = vd)
    want <- Orlivo::knn_bigmatrix(as.big.matrix(data), k = 2)
    list(msgs = msgs,
         untouched = all(ro_idx[, ] == 0) && all(ro_dst[, ] == 0) &&
           all(ro_off[, ] == 0) && identical(x[, ], data) &&
           identical(w[1:20, 1:2], data) && identical(q[, ], data[1:5, ]),
         views = all(vi[, 1] == want$index[, 1]) &&
           identical(vd[, ], want$distance))
  })
  read_only <- function(arg) {
    paste0("`", arg, "` is a read-only big.matrix")
  }
  shares <- function(arg, with) {
    paste0("`", arg, "` shares storage with `", with, "`")
  }
  expected <- c(
    ro_index = read_only("xpIndex"),
    ro_distance = read_only("xpDistance"),
    ro_offset = read_only("xpOffset"),
    native_ro_index = read_only("xpIndex"),
    native_ro_distance = read_only("xpDistance"),
    native_ro_offset = read_only("xpOffset"),
    reference_as_output = shares("xpDistance", "x"),
    native_reference_attached_again = shares("xpDistance", "x"),
    native_query_as_output = shares("xpDistance", "query"),
    native_outputs_overlap = shares("xpDistance", "xpIndex"),
    no_match_offset_on_reference = shares("xpOffset", "x")
  )
  for (name in names(expected)) {
    expect_match(got$msgs[[name]], expected[[name]], fixed = TRUE,
                 info = name)
  }
  expect_true(got$untouched)
  expect_true(got$views)
})

test_that("a failed R allocation leaks nothing and reports R's error", {
  skip_on_cran()
  skip_if_not_installed("callr")
  got <- run_child(function(child_fds) {
    suppressMessages(library(bigmemory))
    d <- tempfile()
    dir.create(d)
    set.seed(5)
    # File-backed, so the search holds descriptors on x.bin while it runs.
    x <- as.big.matrix(matrix(rnorm(12000), 3000), backingfile = "x.bin",
                       descriptorfile = "x.desc", backingpath = d)
    vcells_mb <- function() gc()[2, 2]
    fds_before <- child_fds("x.bin")
    mem_before <- vcells_mb()
    # Room for one of the two result vectors but not both.
    mem.maxVSize(mem_before + 60)
    searches <- list(
      knn = function() Orlivo::knn_bigmatrix(x, k = 2999, progress = FALSE),
      radius = function() Orlivo::radius_bigmatrix(x, radius = 100,
                                                  progress = FALSE))
    msgs <- character(0)
    fds <- integer(0)
    for (round in 1:3) {
      for (f in searches) {
        msgs <- c(msgs, tryCatch({
          f()
          "no error"
        }, error = conditionMessage))
        fds <- c(fds, child_fds("x.bin"))
      }
    }
    grown <- vcells_mb() - mem_before
    mem.maxVSize(Inf)
    small <- Orlivo::knn_bigmatrix(x, k = 2, progress = FALSE)
    list(msgs = msgs, fds = fds, fds_before = fds_before, grown = grown,
         small_ok = identical(dim(small$index), c(3000L, 2L)),
         fds_after = child_fds("x.bin"))
  }, list(child_fds = child_fds))
  # R's own message, whichever limit was hit.
  for (m in got$msgs) {
    expect_match(m, "vector memory exhausted|cannot allocate vector")
  }
  expect_true(all(got$fds == got$fds_before))
  expect_identical(got$fds_after, got$fds_before)
  # One leaked result vector is 36 MB.
  expect_lt(got$grown, 20)
  expect_true(got$small_ok)
})

test_that("rows whose squared norm overflows are refused on both sides", {
  set.seed(14)
  data <- matrix(rnorm(100), 50)
  x <- bigmemory::as.big.matrix(data)
  big_row <- c(1e160, 0)
  # Finite, but squared norms this large would overflow the sum of two norms.
  near <- bigmemory::as.big.matrix(rbind(data, c(9.7e153, 0)))
  overflows <- function(side) {
    paste(side, "matrix contains a row whose squared norm overflows")
  }
  for (metric in c("euclidean", "sqeuclidean", "cosine")) {
    calls <- list(
      query_knn = quote(knn_bigmatrix(x, query = big_row, k = 3,
                                      metric = metric, progress = FALSE)),
      query_count = quote(count_within_radius(x, query = big_row, radius = 1,
                                              metric = metric,
                                              progress = FALSE)),
      query_radius = quote(radius_bigmatrix(x, query = big_row, radius = 1,
                                            metric = metric,
                                            progress = FALSE)),
      reference_knn = quote(knn_bigmatrix(near, k = 3, metric = metric,
                                          progress = FALSE)),
      reference_prepare = quote(knn_prepare_bigmatrix(near, metric = metric)))
    for (name in names(calls)) {
      side <- if (startsWith(name, "query")) "Query" else "Reference"
      expect_error(eval(calls[[name]]), overflows(side), fixed = TRUE,
                   info = paste(metric, name))
    }
  }
  # Non-finite values keep their own message.
  expect_error(knn_bigmatrix(x, query = c(Inf, 0), k = 3, progress = FALSE),
               "Query matrix contains non-finite values", fixed = TRUE)
  # A prepared cache is held to the same limit.
  cache <- c(rep(1, 49), 1e308)
  expect_error(Orlivo:::count_within_radius_impl(x@address, cache, 1L, NULL,
                                                 NULL, 1, 16, FALSE, FALSE),
               paste("Prepared reference cache contains a row whose squared",
                     "norm overflows"), fixed = TRUE)
})

test_that("a time limit during a search is an error, not an interrupt", {
  skip_on_cran()
  skip_if_not_installed("callr")
  got <- run_child(function(child_fds) {
    suppressMessages(library(bigmemory))
    d <- tempfile()
    dir.create(d)
    set.seed(7)
    # Blocks of 8 rows over 12,000: seconds, far beyond the time limit.
    x <- as.big.matrix(matrix(rnorm(600000), 12000), backingfile = "x.bin",
                       descriptorfile = "x.desc", backingpath = d)
    fds_before <- child_fds("x.bin")
    outcome <- local({
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      on.exit(setTimeLimit())
      tryCatch({
        Orlivo::knn_bigmatrix(x, k = 5, block_size = 8, progress = FALSE)
        "finished"
      }, error = function(e) conditionMessage(e),
      interrupt = function(e) "interrupt")
    })
    list(outcome = outcome, fds_before = fds_before,
         fds_after = child_fds("x.bin"),
         again = identical(
           Orlivo::knn_bigmatrix(x, k = 5, progress = FALSE),
           Orlivo::knn_bigmatrix(x, k = 5, block_size = 8, progress = FALSE)))
  }, list(child_fds = child_fds))
  expect_match(got$outcome, "elapsed time limit", fixed = TRUE)
  expect_identical(got$fds_after, got$fds_before)
  expect_true(got$again)
})

test_that("an interrupt stops a long pass over the reference", {
  skip_on_cran()
  skip_if_not_installed("callr")
  session <- local_r_session()
  # A file-backed reference walked one row per block: one pass over it
  # takes a fraction of a second or more. Fifty query rows make fifty
  # query blocks, so the first progress line shows that the second of
  # fifty passes has begun.
  session$run(function() {
    suppressMessages(library(bigmemory))
    d <- tempfile()
    dir.create(d)
    set.seed(9)
    x <<- filebacked.big.matrix(5e5, 4, type = "double", backingfile = "x.bin",
                                descriptorfile = "x.desc", backingpath = d)
    x[, ] <- rnorm(2e6)
    invisible()
  })
  progress_file <- tempfile("orlivo-progress-")
  on.exit(unlink(progress_file), add = TRUE)
  session$call(function(progress_file) {
    sink(progress_file)
    on.exit(sink())
    tryCatch({
      Orlivo:::knn_bigmatrix_impl(x@address, NULL, 1L, NULL,
                                  matrix(0, 50, 4), 1L, 1, FALSE, TRUE)
      "finished"
    }, interrupt = function(e) "interrupt")
  }, list(progress_file = progress_file))
  deadline <- Sys.time() + 300
  while (!(file.exists(progress_file) && file.size(progress_file) > 0) &&
         Sys.time() < deadline) {
    Sys.sleep(0.02)
  }
  session$interrupt()
  expect_identical(session$poll_process(300000), "ready")
  reply <- session$read()
  expect_null(reply$error)
  expect_identical(reply$result, "interrupt")
})
