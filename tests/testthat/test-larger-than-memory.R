# Searches over references read a block at a time: the reference cache
# filled as each block is first read, and larger query blocks where the
# file is larger than the memory the page cache may take.
# ORLIVO_MEMORY_AVAILABLE (bytes) stands in for a machine whose memory is
# smaller than the test's files.

# Rows near the origin and far from it (the Euclidean searches then
# multiply shifted rows), with a few duplicates and exact ties.
lazy_fixtures <- function() {
  set.seed(33)
  near <- matrix(rnorm(151 * 5), 151, 5)
  near[40, ] <- near[3, ]
  list(near = near, far = near + 1e6, ints = int_data(151, 5, max = 4) + 1)
}

test_that("a search fills the cache that knn_prepare_bigmatrix computes", {
  skip_without_extended_precision()
  fx <- lazy_fixtures()
  for (name in names(fx)) for (type in c("double", "float")) {
    for (kind in c("memory", "filebacked")) for (metric in 1:3) {
      # (Float storage rounds the values: bigmemory warns.)
      x <- suppressWarnings(make_bm(fx[[name]], type = type, kind = kind))
      prepared <- Orlivo:::knn_prepare_bigmatrix_impl(x@address, metric,
                                                      TRUE)$row_cache
      info <- paste(name, type, kind, metric)
      for (block in c(1, 7, 64, 1000)) {
        filled <- Orlivo:::walked_reference_cache(x, metric, block)
        expect_identical(filled, as.vector(prepared), info = info)
      }
      q <- fx[[name]][c(1, 40, 77, 151), ] + 0.25
      want <- knn(x, query_matrix = q, k = 4, metric = metric,
                  ref_cache = prepared, block_size = 1000)
      for (block in c(1, 7, 64)) {
        expect_identical(knn(x, query_matrix = q, k = 4, metric = metric,
                             block_size = block), want, info = info)
      }
    }
  }
})

test_that("a bad row in a later block leaves streamed outputs untouched", {
  set.seed(3)
  m <- matrix(rnorm(200 * 3), 200, 3)
  non_finite <- "Reference matrix contains non-finite values"
  cases <- list(
    list(rows = 150, value = NaN,
         message = paste(non_finite, "(first at reference row 150)")),
    # The first bad row is named, whichever block holds it.
    list(rows = c(180, 90), value = Inf,
         message = paste(non_finite, "(first at reference row 90)")),
    list(rows = 120, value = 1e300,
         message = "Reference matrix contains a row whose squared norm"))
  for (case in cases) {
    bad <- m
    bad[case$rows, 2] <- case$value
    x <- make_bm(bad, kind = "filebacked")
    idx <- sentinel_bm(200, 2, type = "integer")
    dst <- sentinel_bm(200, 2)
    expect_error(knn_stream(x, idx, dst, k = 2, block_size = 8),
                 case$message, fixed = TRUE, info = case$message)
    expect_true(untouched(idx) && untouched(dst), info = case$message)
  }
  # Cosine refuses a row of zeros in the same way.
  zero <- m
  zero[170, ] <- 0
  z <- make_bm(zero, kind = "filebacked")
  idx <- sentinel_bm(200, 2, type = "integer")
  dst <- sentinel_bm(200, 2)
  expect_error(knn_stream(z, idx, dst, k = 2, metric = 3L, block_size = 8),
               "contains zero-norm or non-finite rows", fixed = TRUE)
  expect_true(untouched(idx) && untouched(dst))
})

test_that("a file larger than memory is searched in larger query blocks", {
  set.seed(7)
  m <- matrix(rnorm(900 * 4), 900, 4)
  x <- make_bm(m, kind = "filebacked")
  q <- make_bm(m[seq(1, 900, by = 3), ] + 0.01, kind = "filebacked")
  inmem <- make_bm(m)
  want <- list(
    knn = knn(inmem, query = q, k = 3, block_size = 16),
    count = count(inmem, query = q, radius = 0.3, block_size = 16),
    within = within(inmem, query = q, radius = 0.3, block_size = 16,
                    sort_matches = TRUE))
  searches <- function(progress) list(
    knn = knn(x, query = q, k = 3, block_size = 16, progress = progress),
    count = count(x, query = q, radius = 0.3, block_size = 16,
                  progress = progress),
    within = within(x, query = q, radius = 0.3, block_size = 16,
                    sort_matches = TRUE, progress = progress))
  # Query blocks of 16 rows where the file fits (or the budget is 0); where
  # it does not, of all 300 query rows, or of 5e4 / (24 * (4 + 16)) = 104.
  cases <- list(
    list(memory = NA, budget = NULL, steps = c(rep(16, 18), 12)),
    list(memory = 1, budget = 0, steps = c(rep(16, 18), 12)),
    list(memory = 1, budget = NULL, steps = 300),
    list(memory = 1, budget = 5e4, steps = c(104, 104, 92)))
  for (case in cases) {
    withr::local_envvar(ORLIVO_MEMORY_AVAILABLE = case$memory)
    withr::local_options(Orlivo.query_block_budget = case$budget)
    info <- paste(case$memory, format(case$budget))
    # The query blocks, from the progress lines the searches print.
    printed <- capture.output(got <- searches(TRUE))
    done <- as.numeric(sub(" .*", "", strsplit(
      gsub("Processed ", "", paste(printed, collapse = "")), "\r")[[1]][-1]))
    prev <- c(0, done[-length(done)])
    blocks <- ifelse(done > prev, done - prev, done)  # a new search: from 0
    expect_identical(got, want, info = info)
    expect_identical(blocks, rep(case$steps, 3), info = info)
  }
})

test_that("chunks of a search read from the disk hold its whole query blocks", {
  set.seed(8)
  m <- matrix(rnorm(900 * 4), 900, 4)
  x <- make_bm(m, kind = "filebacked")
  q <- m[seq(1, 900, by = 3), ] + 0.01
  withr::local_envvar(ORLIVO_MEMORY_AVAILABLE = 1)
  withr::local_options(Orlivo.query_block_budget = 5e4)
  a <- list(x = x, query = list(n_query = 300), metric = 3L, block_size = 16)
  # 5e4 / (24 * (4 + 16)) = 104 rows per query block, as in one call.
  withr::with_options(list(Orlivo.chunk_rows = 1), {
    chunks <- Orlivo:::search_chunks(a, NULL, local = TRUE)
    expect_identical(chunks$start, c(1, 105, 209))
    expect_identical(
      knn_bigmatrix(x, query = q, k = 3, metric = "cosine", block_size = 16,
                    progress = FALSE),
      withr::with_options(list(Orlivo.chunk_rows = NULL), knn_bigmatrix(
        x, query = q, k = 3, metric = "cosine", block_size = 16,
        progress = FALSE)))
  })
})

test_that("a bad query block budget is refused by name", {
  x <- make_bm(matrix(rnorm(20), 10, 2))
  for (bad in list(-1, NA_real_, Inf, "1e9", c(1, 2), numeric(0), TRUE)) {
    withr::local_options(Orlivo.query_block_budget = bad)
    expect_error(knn(x, k = 1), paste(
      "Option `Orlivo.query_block_budget` must be a single non-negative",
      "number of bytes"), fixed = TRUE, info = deparse(bad))
  }
  withr::local_options(Orlivo.query_block_budget = 1e9)
  expect_silent(knn(x, k = 1))
})

test_that("a file larger than memory is read from the disk, ahead of use", {
  # Rows of a few stretches of a column's read size, so that stretches are
  # read ahead and the next query block starts again from the first; an odd
  # row count leaves every column at an unaligned file offset.
  set.seed(11)
  n <- 300001
  m0 <- matrix(rnorm(n * 2), n, 2)
  q0 <- m0[seq(1, n, length.out = 40), ] + 0.001
  withr::local_options(Orlivo.query_block_budget = 1000,
                       bigmemory.typecast.warning = FALSE)
  stretches <- function() Orlivo:::disk_stretches_read()
  # Rows far from the origin are searched shifted, from a copy of each
  # stretch.
  cases <- expand.grid(type = c("double", "float"), separated = c(FALSE, TRUE),
                       offset = c(0, 1e6), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    type <- cases$type[i]
    info <- paste(cases[i, ], collapse = " ")
    m <- m0 + cases$offset[i]
    q <- q0 + cases$offset[i]
    x <- make_bm(m, type = type, kind = "filebacked",
                 separated = cases$separated[i])
    inmem <- make_bm(m, type = type)
    searches <- function(ref) list(
      knn = knn(ref, query_matrix = q, k = 3, block_size = 512),
      count = count(ref, query_matrix = q, radius = 0.01, block_size = 512),
      within = within(ref, query_matrix = q, radius = 0.01,
                      block_size = 512, sort_matches = TRUE))
    want <- searches(inmem)
    # Where the file fits in memory, its reads go through the page cache.
    read <- stretches()
    expect_identical(searches(x), want, info = info)
    expect_identical(stretches(), read, info = info)
    got <- withr::with_envvar(c(ORLIVO_MEMORY_AVAILABLE = 1), searches(x))
    expect_identical(got, want, info = info)
    expect_gte(stretches(), read + 3)  # one pass or more per search
    # A value changed through the mapping is read at once.
    x[7, 2] <- 40
    inmem[7, 2] <- 40
    q2 <- rbind(c(m[7, 1], 40), q[1:3, ])
    expect_identical(
      withr::with_envvar(c(ORLIVO_MEMORY_AVAILABLE = 1),
                         knn(x, query_matrix = q2, k = 2, block_size = 512)),
      knn(inmem, query_matrix = q2, k = 2, block_size = 512), info = info)
  }
})
