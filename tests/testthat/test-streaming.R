# Results streamed into caller-supplied big.matrix outputs: the same cells as
# the in-memory results, in every storage layout, and nothing outside them.
# The streamed searches run in blocks of 3 rows. What outputs hold when a
# call fails is in test-output-integrity.R.

as_double_matrix <- function(m) {
  storage.mode(m) <- "double"
  m
}

test_that("streamed k-NN outputs hold the in-memory result cell by cell", {
  set.seed(31)
  data <- matrix(rnorm(25 * 4), 25)
  query <- matrix(rnorm(11 * 4), 11)
  x <- make_bm(data)
  for (metric in 1:3) {
    for (self in c(FALSE, TRUE)) {
      q <- if (self) NULL else query
      mem <- knn(x, q, k = 4L, metric = metric, block_size = 3,
                 exclude_self = self)
      n_query <- nrow(mem$index)
      for (type in c("integer", "double")) {
        expected_index <- if (type == "integer") mem$index else
          as_double_matrix(mem$index)
        info <- paste(metric, self, type)
        xi <- sentinel_bm(n_query, 4, type)
        xd <- sentinel_bm(n_query, 4, "double")
        res <- knn_stream(x, xi, xd, q, k = 4L, metric = metric,
                          block_size = 3, exclude_self = self)
        expect_identical(res, list(n_ref = 25, n_query = as.numeric(n_query)))
        expect_identical(xi[, ], expected_index, info = info)
        expect_identical(xd[, ], mem$distance, info = info)
        # without a distance output only the index is written
        xi <- sentinel_bm(n_query, 4, type)
        xd <- sentinel_bm(n_query, 4, "double")
        knn_stream(x, xi, NULL, q, k = 4L, metric = metric, block_size = 3,
                   exclude_self = self)
        expect_identical(xi[, ], expected_index, info = info)
        # a distance output whose pointer lost its address counts as none
        knn_stream(x, xi, null_ptr(xd), q, k = 4L, metric = metric,
                   block_size = 3, exclude_self = self)
        expect_true(untouched(xd))
      }
    }
  }
})

test_that("streamed k-NN outputs of every storage layout get the same cells", {
  data <- int_data(20, 3, max = 5, seed = 32)
  x <- make_bm(data)
  mem <- knn(x, k = 3L, block_size = 3, exclude_self = TRUE)
  n <- 20
  # views with row offset 3 and column offset 2 in larger parents
  index_parent <- sentinel_bm(n + 5, 6, "integer", "shared")
  distance_parent <- sentinel_bm(n + 5, 6, "double", "shared",
                                 separated = TRUE)
  view_of <- function(b) {
    bigmemory::sub.big.matrix(b, firstRow = 4, lastRow = n + 3, firstCol = 3,
                              lastCol = 5)
  }
  xi <- view_of(index_parent)
  xd <- view_of(distance_parent)
  knn_stream(x, xi, xd, k = 3L, block_size = 3, exclude_self = TRUE)
  expect_identical(index_parent[4:(n + 3), 3:5], mem$index)
  expect_identical(distance_parent[4:(n + 3), 3:5], mem$distance)
  index_parent[4:(n + 3), 3:5] <- as.integer(sentinel)
  distance_parent[4:(n + 3), 3:5] <- sentinel
  expect_true(untouched(index_parent))
  expect_true(untouched(distance_parent))

  layouts <- list(
    list(sentinel_bm(n, 3, "integer", separated = TRUE),
         sentinel_bm(n, 3, "double", separated = TRUE)),
    list(sentinel_bm(n, 3, "double", "shared"),
         sentinel_bm(n, 3, "double", "shared")),
    list(sentinel_bm(n, 3, "double", "filebacked"),
         sentinel_bm(n, 3, "double", "filebacked", separated = TRUE))
  )
  for (layout in layouts) {
    knn_stream(x, layout[[1]], layout[[2]], k = 3L, block_size = 3,
               exclude_self = TRUE)
    expect_identical(as_double_matrix(layout[[1]][, ]),
                     as_double_matrix(mem$index))
    expect_identical(layout[[2]][, ], mem$distance)
  }
})

test_that("streamed radius outputs hold the in-memory result", {
  data <- int_data(24, 3, max = 4, seed = 36) - 2
  data[rowSums(data^2) == 0, ] <- 1
  x <- make_bm(data)
  query <- data[c(3, 9, 1, 20, 5), ] + c(1, 0, 0, 0, -1)
  query[rowSums(query^2) == 0, ] <- 2
  for (metric in 1:3) {
    r <- c(2, 3, 0.4)[metric]
    for (self in c(FALSE, TRUE)) {
      q <- if (self) NULL else query
      for (sort in c(FALSE, TRUE)) {
        mem <- within(x, q, radius = r, metric = metric, block_size = 3,
                      exclude_self = self, sort_matches = sort)
        total <- length(mem$index)
        n_query <- length(mem$n_match)
        expect_gt(total, n_query)
        for (index_type in c("integer", "double")) {
          for (offset_type in c("double", "integer")) {
            info <- paste(metric, self, sort, index_type, offset_type)
            xi <- sentinel_bm(total, 1, index_type)
            xd <- sentinel_bm(total, 1, "double")
            xo <- sentinel_bm(n_query + 1, 1, offset_type)
            res <- radius_stream(x, xi, xd, xo, q, radius = r,
                                 metric = metric, block_size = 3,
                                 exclude_self = self, sort_matches = sort)
            expect_identical(res, mem[c("n_match", "n_ref", "n_query")])
            expect_identical(as.double(xi[, 1]), as.double(mem$index),
                             info = info)
            expect_identical(as.double(xo[, 1]), mem$offset, info = info)
            expect_identical(xd[, 1], mem$distance, info = info)
            expect_identical(typeof(xi[, 1]), index_type)
          }
        }
        # without distances, or with a distance pointer that lost its address
        for (xd in list(NULL, null_ptr(sentinel_bm(total, 1)))) {
          xi <- sentinel_bm(total, 1, "integer")
          xo <- sentinel_bm(n_query + 1, 1, "integer")
          radius_stream(x, xi, xd, xo, q, radius = r, metric = metric,
                        block_size = 3, exclude_self = self,
                        sort_matches = sort)
          expect_identical(xi[, 1], mem$index)
          expect_identical(xo[, 1], as.integer(mem$offset))
        }
      }
    }
  }

  # separated outputs and views with row offset 2
  mem <- within(x, radius = 2, block_size = 3, sort_matches = TRUE)
  total <- length(mem$index)
  parent <- sentinel_bm(total + 4, 2, "double", "shared")
  xi <- bigmemory::sub.big.matrix(parent, firstRow = 3, lastRow = total + 2,
                                  firstCol = 2, lastCol = 2)
  xo <- sentinel_bm(25, 1, "integer", separated = TRUE)
  xd <- sentinel_bm(total, 1, "double", separated = TRUE)
  radius_stream(x, xi, xd, xo, radius = 2, block_size = 3,
                sort_matches = TRUE)
  expect_identical(parent[3:(total + 2), 2], as.double(mem$index))
  expect_identical(xo[, 1], as.integer(mem$offset))
  expect_identical(xd[, 1], mem$distance)
  parent[3:(total + 2), 2] <- sentinel
  expect_true(untouched(parent))
})

# The streamed radius search walks the reference once and keeps its matches
# in a spool (memory up to a budget, the rest in a temporary file) until
# the outputs are sized or checked; then it copies them in order.
test_that("spooled radius matches reach the outputs whole, spilled or not", {
  # Exact integers: squared distances exactly on the radius. The last query
  # row lies far from every reference row and has no match.
  data <- int_data(24, 3, max = 4, seed = 36) - 2
  query <- rbind(data[c(2, 5, 11, 17, 23), ], c(40, 40, 40))
  x <- make_bm(data)
  spill_dir <- local_dir()
  spool <- function(sort, budget, keep = TRUE) {
    Orlivo:::radius_spool_impl(
      x@address, NULL, 2L, NULL, query, 5, 4, FALSE, sort, FALSE,
      Orlivo:::radius_spool_new_impl(nrow(x), budget, spill_dir, keep))
  }
  for (sort in c(FALSE, TRUE)) {
    mem <- within(x, query, radius = 5, metric = 2L, block_size = 4,
                  sort_matches = sort)
    total <- length(mem$index)
    expect_gt(sum(mem$distance == 5), 5)
    expect_identical(mem$n_match[6], 0L)
    # Budgets in bytes (12 a match with distances, 4 without) and the parts
    # they spill: none, one, and one every 5 matches.
    cases <- list(list(12 * total, TRUE, 0),
                  list(12 * (total - 1), TRUE, 1),
                  list(12 * 5 + 11, TRUE, ceiling(total / 5) - 1),
                  list(4 * 5, FALSE, ceiling(total / 5) - 1))
    for (case in cases) {
      info <- paste(sort, case[[1]], case[[2]])
      sp <- spool(sort, case[[1]], case[[2]])
      expect_identical(sp$spills, case[[3]], info = info)
      expect_identical(sp$n_match, mem$n_match, info = info)
      xi <- sentinel_bm(total, 1, "integer")
      xd <- if (case[[2]]) sentinel_bm(total, 1, "double")
      xo <- sentinel_bm(7, 1, "double")
      expect_identical(
        Orlivo:::radius_spool_write_impl(sp$spool, xi@address, addr(xd),
                                         xo@address),
        mem$n_match, info = info)
      expect_identical(xi[, 1], mem$index, info = info)
      expect_identical(xo[, 1], mem$offset, info = info)
      if (case[[2]]) expect_identical(xd[, 1], mem$distance, info = info)
    }
  }
  # Outputs of the wrong size are refused after spilling, with nothing
  # written; a released spool is refused.
  sp <- spool(TRUE, 12 * 5)
  xi <- sentinel_bm(total + 1, 1, "integer")
  xo <- sentinel_bm(7, 1, "double")
  expect_error(Orlivo:::radius_spool_write_impl(sp$spool, xi@address, NULL,
                                                xo@address),
               "xpIndex has incompatible dimensions", fixed = TRUE)
  expect_true(untouched(xi) && untouched(xo))
  Orlivo:::radius_spool_release_impl(sp$spool)
  expect_error(Orlivo:::radius_spool_write_impl(
    sp$spool, sentinel_bm(total, 1, "integer")@address, NULL, xo@address),
    "`spool` has been released", fixed = TRUE)
  # The temporary file never shows in its directory.
  expect_length(list.files(spill_dir, all.files = TRUE, no.. = TRUE), 0)
})

test_that("radius_stream_bigmatrix() spills past its budget, same result", {
  data <- int_data(40, 3, max = 4, seed = 38) - 2
  x <- make_bm(data)
  query <- rbind(data[1:12, ], c(40, 40, 40))
  dir <- local_dir()
  for (sort in c(FALSE, TRUE)) {
    mem <- radius_bigmatrix(x, query, radius = 2, sort = sort,
                            block_size = 5, progress = FALSE)
    total <- length(mem$index)
    withr::local_options(Orlivo.radius_stream_budget = 12 * 7)
    prefix <- paste0("s", sort)
    created <- radius_stream_bigmatrix(x, query, radius = 2, sort = sort,
                                       block_size = 5, backingpath = dir,
                                       prefix = prefix, progress = FALSE)
    xi <- sentinel_bm(total, 1, "double")
    xo <- sentinel_bm(14, 1, "integer")
    supplied <- radius_stream_bigmatrix(x, query, radius = 2, sort = sort,
                                        block_size = 5, xpIndex = xi,
                                        xpDistance = FALSE, xpOffset = xo,
                                        progress = FALSE)
    expect_identical(created$index[, 1], mem$index)
    expect_identical(created$distance[, 1], mem$distance)
    expect_identical(created$offset[, 1], mem$offset)
    expect_identical(created$n_match, mem$n_match)
    expect_identical(xi[, 1], as.double(mem$index))
    expect_identical(xo[, 1], as.integer(mem$offset))
    expect_identical(supplied$n_match, mem$n_match)
  }
  # Only the outputs and their records are left in `backingpath`.
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  paste0(rep(c("sFALSE", "sTRUE"), each = 7), "_",
                         c("index.bin", "index.desc", "distance.bin",
                           "distance.desc", "offset.bin", "offset.desc",
                           "result.dcf")))
  # Nothing within the radius: the caller's xpIndex cannot fit, and no
  # distance output is created for it.
  expect_error(radius_stream_bigmatrix(x, query + 100, radius = 1,
                                       xpIndex = sentinel_bm(1, 1, "integer"),
                                       backingpath = dir, prefix = "none",
                                       progress = FALSE),
               paste("xpIndex has incompatible dimensions (it is 1 x 1,",
                     "the search needs 0 x 1)"), fixed = TRUE)
  expect_false(any(startsWith(list.files(dir), "none")))
  for (bad in list(-1, NA_real_, "1e6", c(1, 2), Inf)) {
    withr::local_options(Orlivo.radius_stream_budget = bad)
    expect_error(radius_stream_bigmatrix(x, radius = 1, progress = FALSE),
                 "`options(Orlivo.radius_stream_budget)` must be",
                 fixed = TRUE, class = "orlivo_argument_error")
  }
})
