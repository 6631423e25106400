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
