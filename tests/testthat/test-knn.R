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

# The k-NN selection: candidate buffers cut back to the k best, sorted
# slots for small k, and the bound taken from a sample of the reference for
# large k must all give the reference's neighbours in its order.

test_that("k-NN takes every k up to n_ref, ties by reference row", {
  # 0..1 data in two columns: four distinct points, so nearly every
  # distance ties with many others.
  data <- int_data(23, 2, max = 1, seed = 9)
  queries <- int_data(5, 2, max = 2, seed = 10)
  x <- make_bm(data)
  n <- nrow(data)
  cases <- list(list(q = NULL, self = TRUE, k = c(n - 1, n - 2, 1)),
                list(q = NULL, self = FALSE, k = c(n, n - 1)),
                list(q = queries, self = FALSE, k = c(n, n - 1, 2)))
  for (case in cases) {
    ref_q <- if (is.null(case$q)) data else case$q
    for (k in case$k) {
      expected <- ref_knn(data, ref_q, k, metric = 2,
                          exclude_self = case$self)
      for (block_size in c(1, 2, 5, n - 1, n, 1000)) {
        got <- knn(x, query_matrix = case$q, k = as.integer(k), metric = 2L,
                   block_size = block_size, exclude_self = case$self)
        expect_identical(got[c("index", "distance")], expected,
                         info = paste(case$self, k, block_size))
      }
    }
  }
})

test_that("k-NN selections keep the reference's order for every k", {
  # Random distances with duplicated rows, so that many candidates enter
  # and exact ties meet at the k-th.
  set.seed(12)
  base <- matrix(sample(0:6, 120 * 3, replace = TRUE), 120)
  data <- rbind(base, base[1:40, ])
  x <- make_bm(data)
  for (k in c(1L, 3L, 16L, 63L, 64L, 65L, 158L, 159L)) {
    expected <- ref_knn(data, data, k, metric = 1, exclude_self = TRUE)
    got <- knn(x, k = k, metric = 1L, block_size = 37, exclude_self = TRUE)
    expect_identical(got[c("index", "distance")], expected, info = k)
  }
  # The same rows from the farthest to the nearest of the query points:
  # every candidate improves on the k-th, so each row's candidate buffer
  # fills and is cut back to k many times, with ties at the cut.
  far_first <- data[order(-rowSums(data^2)), ]
  x <- make_bm(far_first)
  query <- rbind(c(0, 0, 0), c(0, 0, 1), c(0.5, 0, 0))
  for (k in c(1L, 2L, 5L, 40L, 100L, 160L)) {
    expected <- ref_knn(far_first, query, k, metric = 1)
    for (block_size in c(7, 64)) {
      got <- knn(x, query_matrix = query, k = k, metric = 1L,
                 block_size = block_size)
      expect_identical(got[c("index", "distance")], expected,
                       info = paste(k, block_size))
    }
  }
})

test_that("large k: the selections of big candidate buffers stay exact", {
  # Buffers of 2k candidates with k in the hundreds: fine-grained values
  # (few ties: the k-th best's bucket holds few candidates; multiples of
  # 2^-10, so that every distance is exact) and a coarse grid (ties
  # everywhere, buckets full of equal ranks), each in the reference's order
  # and from the farthest row to the nearest, so that the buffers are cut
  # back many times.
  set.seed(13)
  grid <- matrix(sample(0:4, 1300 * 2, replace = TRUE), 1300)
  smooth <- matrix(round(rnorm(1300 * 3) * 1024) / 1024, 1300)
  for (data in list(grid, smooth)) {
    query <- data[c(1, 650, 1300), ] + 0.25
    for (rows in list(seq_len(nrow(data)), order(-rowSums(data^2)))) {
      ref <- data[rows, ]
      x <- make_bm(ref)
      for (k in c(257L, 700L, 1299L)) {
        expected <- ref_knn(ref, query, k, metric = 1)
        for (block_size in c(97, 2000)) {
          got <- knn(x, query_matrix = query, k = k, metric = 1L,
                     block_size = block_size)
          expect_identical(got[c("index", "distance")], expected,
                           info = paste(ncol(data), k, block_size))
        }
      }
    }
  }
  # A buffer whose ranks are far from evenly spread: every tenth row is
  # near the query and the others come nearer row by row from far away, so
  # all of them enter in order, and with k = 640 (1280 slots) the k-th best
  # lies at the edge between the near rows' few buckets and the far ones.
  i <- seq_len(1400) - 1
  ref <- matrix(ifelse(i %% 10 == 0, i / 1024, 1000 - i / 64))
  x <- make_bm(ref)
  query <- matrix(0)
  for (k in c(640L, 641L)) {
    got <- knn(x, query_matrix = query, k = k, metric = 1L, block_size = 2000)
    expect_identical(got[c("index", "distance")],
                     ref_knn(ref, query, k, metric = 1), info = k)
  }
})

test_that("large k: a bound taken from a sample of the reference stays exact", {
  # With k > 64 and at least 8k reference rows, each query block is first
  # measured against a sample of the reference (runs of 8 rows at even
  # steps), and only rows within the distance of the sample's rank-th
  # nearest enter the buffers; a row left with fewer than k is walked
  # again without that bound.
  #
  # 2100 rows, blocks of 300 rows or more: a sample of 256 rows, one run of
  # 8 every 65 rows, and a bound at the sample's 31st nearest (k = 100),
  # with or without the query's own row.
  # Those rows lie around the query points and the rest far away, so the
  # bound holds about 31 rows (62 with the duplicates of rows 9 to 16 of
  # each run) and every query row near them is walked again: for Euclidean
  # distances only those rows, for cosine ones the whole block.
  n <- 2100
  k <- 100L
  sampled <- rep(0:31 * 65, each = 8) + 1:8
  set.seed(15)
  data <- matrix(rnorm(n * 3, sd = 3), n)
  data[sampled, ] <- matrix(4, length(sampled), 3) +
    rnorm(length(sampled) * 3, sd = 0.01)
  data[sampled + 8, ] <- data[sampled, ]
  query <- rbind(matrix(4, 4, 3) + rnorm(12, sd = 0.01),
                 matrix(rnorm(6, sd = 3), 2))
  x <- make_bm(data)
  # Rows 1 to 8 are sampled, near and duplicated; 9 to 70 are not.
  rows <- c(1, 70)
  metric_name <- c("euclidean", "sqeuclidean", "cosine")
  for (metric in c(1L, 3L)) {
    expected <- ref_knn(data, query, k, metric = metric)
    self <- ref_distances(data, data[rows[1]:rows[2], ], metric)
    self[cbind(seq_len(nrow(self)), rows[1]:rows[2])] <- Inf
    self_index <- t(apply(self, 1, function(d) order(d)[seq_len(k)]))
    for (block_size in c(300, 512, 2100)) {
      info <- paste(metric, block_size)
      got <- knn(x, query, k = k, metric = metric, block_size = block_size)
      expect_identical(got$index, expected$index, info = info)
      expect_equal(got$distance, expected$distance, tolerance = 1e-12,
                   info = info)
      got <- knn_bigmatrix(x, k = k, metric = metric_name[metric],
                           block_size = block_size, query_rows = rows,
                           progress = FALSE)
      expect_identical(got$index, self_index, info = info)
    }
  }
  # The sample read from a file and from float storage.
  for (store in list(c("double", "filebacked"), c("float", "memory"))) {
    x <- suppressWarnings(make_bm(data, type = store[1], kind = store[2]))
    got <- knn(x, query, k = k, block_size = 512)
    expect_identical(got$index, ref_knn(x[, ], query, k)$index, info = store)
  }
  # Where the sample holds the rows' neighbours no more densely than the
  # rest (the bound holds), on data with ties everywhere, in the
  # reference's order and from the farthest row to the nearest.
  grid <- int_data(2400, 2, max = 4, seed = 16)
  query <- grid[c(1, 1200, 2400), ] + 0.25
  for (ref in list(grid, grid[order(-rowSums(grid^2)), ])) {
    x <- make_bm(ref)
    for (k in c(65L, 257L)) {
      got <- knn(x, query, k = k, block_size = 1024)
      expect_identical(got[c("index", "distance")],
                       ref_knn(ref, query, k, metric = 1), info = k)
    }
  }
})

test_that("k-NN distances do not depend on the selection that keeps them", {
  # Rows far from the origin, so that the direct distances round: k <= 64
  # and larger k take them by different code (one at a time, or a batch at
  # a time with wider registers), which must do the same operations.
  set.seed(14)
  for (p in c(5, 37)) {
    data <- matrix(rnorm(3000 * p, mean = 1e3), ncol = p)
    query <- matrix(rnorm(40 * p, mean = 1e3), ncol = p)
    x <- make_bm(data)
    small <- knn(x, query_matrix = query, k = 64L, metric = 1L,
                 block_size = 512)
    large <- knn(x, query_matrix = query, k = 300L, metric = 1L,
                 block_size = 512)
    expect_identical(large$index[, 1:64], small$index, info = p)
    expect_identical(large$distance[, 1:64], small$distance, info = p)
  }
})
