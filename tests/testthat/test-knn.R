# Exact k nearest neighbours returned to R, checked against the brute-force
# reference of helper-reference.R. knn() is the routine with named
# arguments (helper-fixtures.R).

test_that("results match brute force for every metric and block size", {
  set.seed(21)
  data <- matrix(rnorm(31 * 5), 31)
  query <- matrix(rnorm(23 * 5), 23)
  x <- make_bm(data)
  # 7 divides neither 23 nor 31; 1000 makes one block of each
  for (metric in 1:3) {
    expected <- ref_knn(data, query, k = 5, metric = metric)
    self <- ref_knn(data, k = 4, metric = metric, exclude_self = TRUE)
    for (block_size in c(1, 7, 1000)) {
      info <- paste("metric", metric, "block_size", block_size)
      res <- knn(x, query, k = 5L, metric = metric, block_size = block_size)
      expect_named(res, c("index", "distance", "n_ref", "n_query"))
      expect_identical(res$index, expected$index, info = info)
      expect_equal(res$distance, expected$distance, tolerance = 1e-10,
                   info = info)
      expect_identical(res[c("n_ref", "n_query")],
                       list(n_ref = 31, n_query = 23))
      res <- knn(x, k = 4L, metric = metric, block_size = block_size,
                 exclude_self = TRUE)
      expect_identical(res$index, self$index, info = info)
      expect_equal(res$distance, self$distance, tolerance = 1e-10,
                   info = info)
    }
  }
  # Euclidean is the square root of squared Euclidean, on the same ranking
  e <- knn(x, query, k = 6L, metric = 1L)
  s <- knn(x, query, k = 6L, metric = 2L)
  expect_identical(e$index, s$index)
  expect_identical(e$distance, sqrt(s$distance))
})

test_that("exact ties are broken by reference row", {
  # values 1..3 in 3 columns: many rows tie, and all arithmetic is exact
  data <- int_data(40, 3, max = 2, seed = 2) + 1
  query <- int_data(12, 3, max = 2, seed = 3) + 1
  x <- make_bm(data)
  for (metric in 1:3) {
    for (k in c(1L, 6L)) {
      expected <- ref_knn(data, query, k = k, metric = metric)
      res <- knn(x, query, k = k, metric = metric, block_size = 3)
      expect_identical(res$index, expected$index, info = metric)
      expect_equal(res$distance, expected$distance, tolerance = 1e-12)
    }
  }
  # rows 2 and 3 are both at distance 1 from the query; row 1 is farther
  x <- make_bm(rbind(c(3, 0), c(1, 0), c(0, 1), c(1, 1)))
  q <- matrix(c(0, 0), 1)
  expect_identical(knn(x, q, k = 1L)$index, matrix(2L))
  expect_identical(knn(x, q, k = 2L)$index, matrix(2:3, 1))
  expect_identical(knn(x, q, k = 3L, metric = 2L)$distance,
                   matrix(c(1, 1, 2), 1))
})

test_that("neighbours are ordered on squared distances, not reported ones", {
  # working distances 1 + 2^-52 and 1 both report as 1 under metric 1;
  # the order follows the squared values, not the reported ones
  x <- make_bm(rbind(c(1, 2^-26, 0, 0), c(1, 0, 0, 0)))
  res <- knn(x, matrix(0, 1, 4), k = 2L)
  expect_identical(res$index, matrix(c(2L, 1L), 1))
  expect_identical(res$distance, matrix(c(1, 1), 1))
})

test_that("a row is excluded only when the query is the reference itself", {
  # duplicated rows: an identical second row is a neighbour at distance 0
  data <- rbind(int_data(14, 2, max = 2, seed = 4), c(1, 1), c(1, 1))
  n <- nrow(data)
  x <- make_bm(data, kind = "shared")
  excluded <- ref_knn(data, k = 3, metric = 2, exclude_self = TRUE)
  kept <- ref_knn(data, k = 3, metric = 2)
  queries <- list(
    list(NULL, NULL, excluded),
    list(NULL, x, excluded),
    list(NULL, make_bm(data), kept),
    list(data, NULL, kept),
    list(NULL, bigmemory::sub.big.matrix(x, firstRow = 1, lastRow = n), kept)
  )
  for (i in seq_along(queries)) {
    q <- queries[[i]]
    res <- knn(x, q[[1]], q[[2]], k = 3L, metric = 2L, exclude_self = TRUE)
    expect_identical(res$index, q[[3]]$index, info = i)
    expect_identical(res$distance, q[[3]]$distance, info = i)
  }
  expect_identical(knn(x, k = 3L, metric = 2L)$index, kept$index)
  expect_false(any(knn(x, k = 1L, exclude_self = TRUE)$index == seq_len(n)))

  # every other row with exclusion, every row without
  all_but_self <- knn(x, k = n - 1L, exclude_self = TRUE)$index
  for (i in seq_len(n)) expect_setequal(all_but_self[i, ], seq_len(n)[-i])
  expect_error(knn(x, k = n, exclude_self = TRUE),
               "`k` exceeds the number of available neighbours", fixed = TRUE)
  for (q in list(list(data, NULL), list(NULL, make_bm(data)))) {
    res <- knn(x, q[[1]], q[[2]], k = n, exclude_self = TRUE)
    expect_identical(res$index, ref_knn(data, k = n)$index)
    for (i in seq_len(n)) expect_setequal(res$index[i, ], seq_len(n))
  }
  one <- make_bm(matrix(c(1, 2), 1))
  expect_error(knn(one, exclude_self = TRUE),
               "No neighbours are available with `exclude_self = TRUE`",
               fixed = TRUE)
  expect_identical(knn(one, k = 1L)$index, matrix(1L))
})

test_that("a single query row gives 1 x k matrices", {
  x <- make_bm(int_data(10, 3, max = 5))
  res <- knn(x, matrix(c(1, 2, 3), 1), k = 4L)
  expect_identical(dim(res$index), c(1L, 4L))
  expect_identical(dim(res$distance), c(1L, 4L))
  expect_type(res$index, "integer")
  expect_type(res$distance, "double")
  expect_identical(res$n_query, 1)
})

test_that("argument checks come in order, before any result is allocated", {
  x <- make_bm(int_data(6, 3, max = 4))
  one <- make_bm(matrix(c(1, 2, 3), 1))
  wrong_cols <- matrix(1, 2, 4)
  no_rows <- matrix(0, 0, 4)
  cases <- list(
    list(list(x = "junk", metric = 0L), "Unsupported metric code"),
    list(list(x = one, ref_cache = c(1, 2), block_size = 0, k = 0L),
         "Prepared reference cache has incompatible length"),
    list(list(x = one, block_size = 0, k = 0L, query_matrix = no_rows),
         "`block_size` must be strictly positive"),
    list(list(x = x, query_matrix = no_rows, k = 0L),
         "Query input must have at least one row"),
    list(list(x = x, query_matrix = wrong_cols, k = 0L),
         "Reference and query inputs must have the same number of columns"),
    list(list(x = one, k = 0L, exclude_self = TRUE),
         "`k` must be strictly positive"),
    # settled: a negative k is refused by the driver's check, not by R's
    # allocation of a negative-size result
    list(list(x = x, k = -3L), "`k` must be strictly positive"),
    list(list(x = x, k = NA_integer_), "`k` must be strictly positive"),
    list(list(x = one, k = 2L, exclude_self = TRUE),
         "No neighbours are available with `exclude_self = TRUE`"),
    list(list(x = x, k = 6L, exclude_self = TRUE),
         "`k` exceeds the number of available neighbours"),
    list(list(x = x, k = 7L, query_matrix = matrix(1, 2, 3)),
         "`k` exceeds the number of available neighbours"),
    # a huge k is refused before n_query x k cells are allocated
    list(list(x = x, k = .Machine$integer.max),
         "`k` exceeds the number of available neighbours")
  )
  for (case in cases) {
    expect_error(do.call(knn, case[[1]]), case[[2]], fixed = TRUE,
                 class = "Rcpp::exception", info = case[[2]])
  }
})

test_that("non-finite and zero-norm query rows fail when their block is read", {
  x <- make_bm(int_data(8, 2, max = 4) + 1)
  q <- matrix(c(1, 2, NaN, 1, 1, 1), 3)
  expect_error(knn(x, q, block_size = 1),
               "Query matrix contains non-finite values", fixed = TRUE)
  expect_error(knn(x, rbind(c(1, 1), c(0, 0)), metric = 3L),
               "Cosine distance is undefined for zero-norm query rows",
               fixed = TRUE)
  # zero query rows are fine for the Euclidean metrics
  expect_identical(knn(x, matrix(0, 1, 2), metric = 2L)$distance,
                   matrix(min(rowSums(x[, ]^2))))
  # a tiny query row against norms whose product with its own underflows:
  # the cosine is taken from the scaled rows all the same
  tiny <- matrix(c(2^-500, 0), 1)
  expect_identical(knn(x, tiny, metric = 3L, ref_cache = rep(1e-200, 8)),
                   knn(x, tiny * 2^500, metric = 3L))
})
