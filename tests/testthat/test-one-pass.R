# The in-memory radius search gathers its matches in one pass, while the
# streamed search counts first and writes in a second pass: both must give
# the same result, equal to the brute-force reference. And the k-NN
# selection must give the reference's neighbours and order for every k up
# to n_ref.

addr <- function(b) if (methods::is(b, "big.matrix")) b@address else b

within <- function(x, query_matrix = NULL, query = NULL, radius, metric,
                   block_size, exclude_self, sort_matches) {
  Orlivo:::radius_bigmatrix_impl(addr(x), NULL, metric, addr(query),
                                 query_matrix, radius, block_size,
                                 exclude_self, sort_matches, FALSE)
}

# The streamed search into outputs of the size `expected` gives, read back
# in the in-memory layout.
streamed <- function(x, query_matrix = NULL, query = NULL, radius, metric,
                     block_size, exclude_self, sort_matches, total) {
  n_query <- if (!is.null(query_matrix)) nrow(query_matrix) else
    if (!is.null(query)) nrow(query) else nrow(x)
  index <- bigmemory::big.matrix(total, 1, type = "integer", init = -1)
  distance <- bigmemory::big.matrix(total, 1, type = "double", init = -1)
  offset <- bigmemory::big.matrix(n_query + 1, 1, type = "double", init = -1)
  res <- Orlivo:::radius_stream_bigmatrix_impl(
    addr(x), NULL, metric, addr(query), query_matrix, index@address,
    distance@address, offset@address, radius, block_size, exclude_self,
    sort_matches, FALSE)
  list(index = index[, 1], distance = distance[, 1], offset = offset[, 1],
       n_match = res$n_match, n_ref = res$n_ref, n_query = res$n_query)
}

test_that("one pass equals the streamed search and the reference", {
  # Integer data in 1..3 with rows far from all others: exact distances,
  # many of them exactly on the radius, query rows without any match, and
  # no zero rows (which the cosine distance refuses).
  data <- rbind(int_data(17, 3, max = 2, seed = 4) + 1, c(40, 40, 40))
  queries <- rbind(int_data(6, 3, max = 2, seed = 5) + 1, c(-30, 1, 1),
                   c(3, 3, 3))
  storage.mode(data) <- "integer"  # float storage then takes it silently
  storages <- list(list(type = "double", kind = "memory"),
                   list(type = "float", kind = "memory"),
                   list(type = "double", kind = "shared"),
                   list(type = "double", kind = "filebacked",
                        separated = TRUE),
                   list(type = "float", kind = "filebacked"))
  for (s in storages) {
    x <- do.call(make_bm, c(list(data), s))
    query_kinds <- list(self = list(), matrix = list(query_matrix = queries),
                        big.matrix = list(query = make_bm(queries)))
    for (qk in names(query_kinds)) {
      q <- if (qk == "self") data else queries
      for (metric in 1:3) {
        # Radius 2 is reached exactly (squared distances 4 or 2); cosine
        # distances of these rows are small, so cosine has its own radius.
        radius <- if (metric == 3) 0.2 else 2
        for (exclude_self in c(FALSE, TRUE)) for (sort in c(FALSE, TRUE)) {
          # Cosine distances of integer data round, so only the two
          # searches are compared exactly there; the reference is checked
          # on the Euclidean metrics.
          expected <- if (metric < 3) {
            ref_radius(data, q, radius, metric,
                       exclude_self = exclude_self && qk == "self",
                       sort = sort)
          }
          for (block_size in c(1, 4, 100)) {
            info <- paste(s$type, s$kind, qk, metric, exclude_self, sort,
                          block_size)
            args <- c(list(x = x, radius = radius, metric = metric,
                           block_size = block_size,
                           exclude_self = exclude_self,
                           sort_matches = sort), query_kinds[[qk]])
            got <- do.call(within, args)
            expect_identical(
              got, do.call(streamed, c(args, total = length(got$index))),
              info = info)
            if (!is.null(expected)) {
              expect_identical(got[1:4], expected, info = info)
            }
          }
        }
      }
    }
  }
})

test_that("one pass keeps rows with many matches and rows with none", {
  # Dense rows (every reference row) between empty rows, in one query block
  # and across many: the result grows through several storage chunks.
  data <- int_data(5000, 2, max = 9, seed = 8)
  queries <- rbind(c(99, 99), c(4, 5), c(99, 99), c(5, 4), c(4, 4))
  x <- make_bm(data)
  for (block_size in c(3, 1024, 5000)) {
    got <- within(x, queries, radius = 10, metric = 1L,
                  block_size = block_size, exclude_self = FALSE,
                  sort_matches = TRUE)
    expect_identical(got$n_match, c(0L, 5000L, 0L, 5000L, 5000L))
    expect_identical(got$offset, c(1, 1, 5001, 5001, 10001, 15001))
    expect_identical(got[1:4], ref_radius(data, queries, 10, sort = TRUE))
  }
})

test_that("a query block with a million matches keeps every row's order", {
  # A block's matches are staged 2^16 at a time and moved to a list per
  # query row whenever the staging fills: 1,100 x 1,000 pairs, nearly all
  # within the radius, in one block (the staging fills many times, each
  # row's matches spread over many of its fills) and in blocks of 7 rows
  # (it never fills), sorted and not, and a self-search.
  set.seed(17)
  data <- matrix(runif(1100 * 2), 1100)
  x <- make_bm(data)
  query <- data[1:1000, ] + 0.001
  for (sort in c(FALSE, TRUE)) {
    expected <- ref_radius(data, query, 1.3, sort = sort)
    self <- ref_radius(data, data, 1.3, exclude_self = TRUE, sort = sort)
    expect_gt(length(expected$index), 2^20)
    for (block_size in c(7, 1100)) {
      info <- paste(sort, block_size)
      got <- list(
        within(x, query, radius = 1.3, metric = 1L, block_size = block_size,
               exclude_self = FALSE, sort_matches = sort),
        within(x, radius = 1.3, metric = 1L, block_size = block_size,
               exclude_self = TRUE, sort_matches = sort))
      for (i in 1:2) {
        want <- list(expected, self)[[i]]
        expect_identical(got[[i]][c("index", "offset", "n_match")],
                         want[c("index", "offset", "n_match")], info = info)
        # The search shifts the rows, which may move the last bit.
        expect_equal(got[[i]]$distance, want$distance, tolerance = 1e-14,
                     info = info)
      }
    }
  }
})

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
        got <- Orlivo:::knn_bigmatrix_impl(x@address, NULL, 2L, NULL, case$q,
                                           as.integer(k), block_size,
                                           case$self, FALSE)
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
    got <- Orlivo:::knn_bigmatrix_impl(x@address, NULL, 1L, NULL, NULL, k,
                                       37, TRUE, FALSE)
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
      got <- Orlivo:::knn_bigmatrix_impl(x@address, NULL, 1L, NULL, query, k,
                                         block_size, FALSE, FALSE)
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
          got <- Orlivo:::knn_bigmatrix_impl(x@address, NULL, 1L, NULL, query,
                                             k, block_size, FALSE, FALSE)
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
    got <- Orlivo:::knn_bigmatrix_impl(x@address, NULL, 1L, NULL, query, k,
                                       2000, FALSE, FALSE)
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
    small <- Orlivo:::knn_bigmatrix_impl(x@address, NULL, 1L, NULL, query,
                                         64L, 512, FALSE, FALSE)
    large <- Orlivo:::knn_bigmatrix_impl(x@address, NULL, 1L, NULL, query,
                                         300L, 512, FALSE, FALSE)
    expect_identical(large$index[, 1:64], small$index, info = p)
    expect_identical(large$distance[, 1:64], small$distance, info = p)
  }
})
