# Searches under a future plan of two workers must give what the sequential
# call gives, bit for bit. Every expectation is computed first under the
# sequential plan; the two-worker plan is then started once for the file.

# Small integer data: many exact ties, and rows 2 to 4 repeat row 1.
ref_data <- int_data(300, 5, max = 4L, seed = 7L) + 1
ref_data[2:4, ] <- rep(ref_data[1, ], each = 3)
query_data <- int_data(150, 5, max = 4L, seed = 8L) + 1
query_data[150, ] <- ref_data[1, ]
refs <- list(filebacked = make_bm(ref_data, kind = "filebacked"),
             shared = make_bm(ref_data, kind = "shared"))
queries <- list(shared = make_bm(query_data, kind = "shared"),
                float = suppressWarnings(make_bm(query_data, type = "float",
                                                 kind = "filebacked")))

# Everything a result holds, as plain R values (streamed outputs read back).
plain <- function(res) {
  if (inherits(res, c("orlivo_knn_stream", "orlivo_radius_stream"))) {
    res[c("index", "distance", "offset")] <- lapply(
      res[c("index", "distance", "offset")],
      function(m) if (!is.null(m)) m[, ])
  }
  unclass(res)
}

out_dir <- tempfile("orlivo-par-")
dir.create(out_dir)
run_id <- 0
search <- function(fun, x, query = NULL, query_rows = NULL, metric = 1L,
                   block_size = 64, progress = FALSE, ...) {
  run_id <<- run_id + 1
  stream <- fun %in% c("knn_stream", "radius_stream")
  args <- c(list(x, query = query, metric = metric, block_size = block_size,
                 progress = progress, query_rows = query_rows),
            if (stream) {
              list(backingpath = out_dir, prefix = paste0("r", run_id))
            },
            if (fun %in% c("knn", "knn_stream")) list(k = 5)
            else if (!"radius" %in% names(list(...)))
              list(radius = c(1.5, 4, 0.01)[metric]),
            list(...))
  f <- switch(fun, knn = knn_bigmatrix, knn_stream = knn_stream_bigmatrix,
              count = count_within_radius, radius = radius_bigmatrix,
              radius_stream = radius_stream_bigmatrix)
  plain(do.call(f, args))
}

# Functions x reference storage x query kinds, the metric and options
# varying along the table.
funs <- c("knn", "knn_stream", "count", "radius", "radius_stream")
kinds <- c("self", "matrix", "bigmatrix", "rows")
cases <- list()
for (storage in names(refs)) for (kind in kinds) for (fun in funs) {
  i <- length(cases)
  cases[[paste(fun, storage, kind)]] <- local({
    fun <- fun
    x <- refs[[storage]]
    query <- switch(kind, self = NULL, matrix = query_data,
                    bigmatrix = queries[[1 + i %% 2]], rows = NULL)
    query_rows <- if (kind == "rows") c(37, 251)
    metric <- 1L + i %% 3L
    extra <- if (fun %in% c("radius", "radius_stream")) list(sort = i %% 2 == 0)
    if (kind == "self" && i %% 4 == 0) extra$exclude_self <- FALSE
    function() do.call(search, c(list(fun, x, query, query_rows, metric),
                                 extra))
  })
}
cases[["knn prepared cosine"]] <- function() {
  search("knn", refs$shared, metric = 3L,
         prepared = knn_prepare_bigmatrix(refs$shared, "cosine"))
}
# A low-dimension index kept in the prepared object: the workers get its
# pointer empty and build their own.
spatial <- make_bm(int_data(3000, 2, max = 40L, seed = 12), kind = "shared")
spatial_prepared <- knn_prepare_bigmatrix(spatial)
cases[["knn prepared spatial"]] <- function() {
  search("knn", spatial, prepared = spatial_prepared)
}
cases[["radius prepared spatial"]] <- function() {
  search("radius", spatial, radius = 1, prepared = spatial_prepared)
}
# Random data, where products round: 70 columns.
set.seed(9)
noisy <- make_bm(matrix(rnorm(250 * 70), 250, 70), kind = "shared")
cases[["noisy knn"]] <- function() search("knn", noisy, block_size = 48)
cases[["noisy radius"]] <- function() {
  search("radius", noisy, metric = 3L, radius = 0.8, block_size = 48)
}
# Blocks of more reference rows than the workers take for Euclidean
# searches (see set_reference_block_cap): 300 here, 256 there.
set.seed(10)
wide <- make_bm(matrix(rnorm(700 * 6), 700, 6), kind = "shared")
cases[["capped knn"]] <- function() search("knn", wide, block_size = 300)
cases[["capped radius_stream"]] <- function() {
  search("radius_stream", wide, radius = 1.2, block_size = 300, sort = TRUE)
}
# Three query rows in blocks of one row.
cases[["tiny knn"]] <- function() {
  search("knn", refs$shared, query_data[1:3, ], block_size = 1)
}
cases[["tiny radius_stream"]] <- function() {
  search("radius_stream", refs$filebacked, query_rows = c(2, 4),
         block_size = 1)
}
# Chunk results spilled by this process: a budget of 5 matches.
cases[["spilled radius_stream"]] <- function() {
  withr::local_options(Orlivo.radius_stream_budget = 60)
  search("radius_stream", refs$shared, query_data, sort = TRUE)
}
# A self-search in three batches of rows, into the outputs of the first.
cases[["batches"]] <- function() {
  x <- refs$filebacked
  first <- knn_stream_bigmatrix(x, k = 5, block_size = 64, progress = FALSE,
                                query_rows = c(1, 100))
  for (rows in list(c(101, 250), c(251, 300))) {
    knn_stream_bigmatrix(x, k = 5, block_size = 64, progress = FALSE,
                         query_rows = rows, xpIndex = first$index,
                         xpDistance = first$distance)
  }
  list(first$index[, ], first$distance[, ])
}
cases[["unshared"]] <- function() search("count", refs$shared, metric = 3L)
# The first failing chunk decides the error, as the first failing block does
# in the sequential call.
bad_query <- query_data
bad_query[c(70, 120), 2] <- NA
cases[["error"]] <- function() {
  tryCatch(search("knn", refs$shared, bad_query),
           error = function(e) list(class(e), conditionMessage(e)))
}
# Caller-supplied outputs keep the rows written before the error: the
# blocks before the failing one, or with one block per chunk the chunks.
cases[["partial stream"]] <- function() {
  withr::local_options(Orlivo.chunk_rows = 64)
  index <- bigmemory::big.matrix(150, 5, type = "integer", init = 0,
                                 shared = FALSE)
  e <- tryCatch(knn_stream_bigmatrix(refs$filebacked, bad_query, k = 5,
                                     xpIndex = index, xpDistance = FALSE,
                                     block_size = 64, progress = FALSE),
                error = conditionMessage)
  list(e, index[, ])
}

future::plan(future::sequential)
expected <- lapply(cases, function(case) case())
future::plan(future::multisession, workers = 2)
withr::defer(future::plan(future::sequential), testthat::teardown_env())

test_that("every search under two workers equals the sequential call", {
  for (name in names(cases)) {
    expect_identical(cases[[name]](), expected[[name]], label = name)
  }
  # A worker error keeps the class the sequential call gives it.
  expect_true("Rcpp::exception" %in% expected$error[[1]])
  expect_identical(expected$batches,
                   unname(search("knn", refs$filebacked)[1:2]))
  expect_true(any(expected[["partial stream"]][[2]][1:64, ] != 0))
  expect_true(all(expected[["partial stream"]][[2]][65:150, ] == 0))
})

test_that("chunk edges do not change the results", {
  # One block per chunk, three blocks per chunk (the last chunk partial),
  # and, for the tiny cases, one row per chunk.
  for (rows in c(1, 130)) {
    withr::local_options(Orlivo.chunk_rows = rows)
    for (name in c("knn filebacked self", "radius_stream filebacked self",
                   "count filebacked matrix", "knn_stream shared rows",
                   "tiny knn", "tiny radius_stream")) {
      expect_identical(cases[[name]](), expected[[name]],
                       label = paste(name, rows))
    }
  }
})

test_that("the workers search with the caller's query block budget", {
  # Read by the native searches on the worker, so it must travel there.
  withr::local_options(Orlivo.query_block_budget = -1)
  expect_error(knn_bigmatrix(refs$filebacked, k = 2, block_size = 64,
                             progress = FALSE),
               "Option `Orlivo.query_block_budget` must be", fixed = TRUE)
})

test_that("Euclidean chunks split the rows evenly, cosine ones by blocks", {
  chunks <- function(metric, n = 1000, block_size = 64) {
    a <- list(x = refs$shared, query = list(n_query = n), metric = metric,
              block_size = block_size)
    Orlivo:::search_chunks(a, NULL)[c("start", "end")]
  }
  even <- list(start = c(1, 501), end = c(500, 1000))
  expect_identical(chunks(1L), even)
  expect_identical(chunks(2L), even)
  # 16 blocks, the last one partial: 8 blocks each.
  expect_identical(chunks(3L), list(start = c(1, 513), end = c(512, 1000)))
  expect_identical(chunks(1L, n = 3, block_size = 1),
                   list(start = c(1, 2), end = c(1, 3)))
})

test_that("a reference the workers cannot attach is refused or searched here", {
  unshared <- make_bm(ref_data, kind = "memory")
  expect_warning(res <- search("count", unshared, metric = 3L),
                 class = "orlivo_not_shareable_warning")
  expect_identical(res, expected$unshared)
  # An R matrix is copied into unshared memory; the warning says so.
  expect_warning(res <- search("count", ref_data, metric = 3L),
                 "^The reference is an R matrix",
                 class = "orlivo_not_shareable_warning")
  expect_identical(res, expected$unshared)

  # A file-backed reference whose file the workers cannot open: the error
  # names the worker's host and the path.
  gone <- make_bm(ref_data, kind = "filebacked")
  path <- file.path(bigmemory::dir.name(gone), bigmemory::file.name(gone))
  unlink(path)
  err <- expect_error(search("knn", gone), class = "orlivo_worker_error")
  expect_match(conditionMessage(err), Sys.info()[["nodename"]], fixed = TRUE)
  expect_match(conditionMessage(err), path, fixed = TRUE)
})

test_that("progress goes through progressr under several workers", {
  withr::local_options(progressr.enable = TRUE)
  # Two chunks of 150 rows, each reported by query blocks of 64 rows.
  got <- progress_steps(search("count", refs$shared, progress = TRUE))
  expect_identical(sort(got$steps), c(22, 22, 64, 64, 64, 64))
  expect_identical(got$value, search("count", refs$shared))
  # Cosine chunks are whole blocks: 2 and 3 of them.
  got <- progress_steps(search("knn", refs$shared, metric = 3L,
                               progress = TRUE))
  expect_identical(sort(got$steps), c(44, 64, 64, 64, 64))
  expect_identical(got$value, search("knn", refs$shared, metric = 3L))
})

test_that("query_rows is checked", {
  for (rows in list(c(0, 5), c(5, 4), c(1, 301), 2, c(1.5, 3), "a")) {
    expect_error(search("knn", refs$shared, query_rows = rows),
                 class = "orlivo_argument_error", label = deparse(rows))
  }
  expect_error(search("count", refs$shared, query_data, query_rows = c(1, 2)),
               class = "orlivo_argument_error")
})

test_that("PSOCK workers give the same results; a lost one a clear error", {
  future::plan(future::cluster, workers = rep("localhost", 4))
  # More workers than query rows.
  for (name in c("tiny knn", "radius_stream shared bigmatrix")) {
    expect_identical(cases[[name]](), expected[[name]], label = name)
  }
  cl <- parallelly::makeClusterPSOCK(2)
  on.exit({
    try(parallel::stopCluster(cl[2]), silent = TRUE)
    for (node in cl) try(close(node$con), silent = TRUE)
  })
  future::plan(future::cluster, workers = cl)
  tools::pskill(parallel::clusterCall(cl[1], Sys.getpid)[[1]])
  Sys.sleep(0.5)
  expect_error(search("knn", refs$shared), class = "orlivo_worker_lost")
  future::plan(future::sequential)
})

test_that("loading leaves socketOptions as it is", {
  got <- callr::r(function() {
    before <- getOption("socketOptions")
    loadNamespace("Orlivo")
    list(before, getOption("socketOptions"))
  }, libpath = .libPaths())
  expect_identical(got, list(NULL, NULL))
})

test_that("capped reference blocks, as on workers, change no result", {
  # The cap, set in this process: Euclidean searches take reference blocks
  # of at most that many rows, cosine ones keep the block size. Rows that
  # are not multiplied in place (a file, floats) are still read a whole
  # block at a time, and each capped block is found within those.
  set.seed(11)
  data <- matrix(rnorm(260 * 4), 260)
  data[201:260, ] <- data[1:60, ]
  query <- data[c(1, 50, 150, 230), ] + 0.01
  xs <- list(make_bm(data), make_bm(data, kind = "filebacked"),
             suppressWarnings(make_bm(data, type = "float")))
  run <- function(metric) lapply(xs, run_one, metric = metric)
  run_one <- function(x, metric) {
    list(knn(x, query, k = 7L, metric = metric, block_size = 50),
         knn(x, k = 100L, metric = metric, block_size = 200,
             exclude_self = TRUE),
         count(x, query, radius = 1, metric = metric, block_size = 50),
         within(x, query, radius = 1, metric = metric, block_size = 50,
                sort_matches = TRUE))
  }
  expected <- lapply(1:3, run)
  old <- Orlivo:::set_reference_block_cap(16)
  on.exit(Orlivo:::set_reference_block_cap(old))
  expect_identical(old, 0)
  expect_identical(lapply(1:3, run), expected)
  expect_identical(Orlivo:::set_reference_block_cap(16), 16)
  expect_error(Orlivo:::set_reference_block_cap(-1), "`rows` must be")
})
