# Euclidean searches on data far from the origin (map coordinates,
# timestamps, offset clouds) give what direct coordinate differences give:
# the same neighbours and matches, and the same distances to a few ulps.

# Squared distances between query rows (rows) and reference rows (columns)
# by direct differences, column by column.
direct_d2 <- function(ref, query) {
  d2 <- 0
  for (c in seq_len(ncol(ref))) d2 <- d2 + outer(query[, c], ref[, c], "-")^2
  d2
}

# The expected results of every search for one query, from direct_d2.
direct_results <- function(ref, query, k, radius, metric, exclude) {
  d2 <- direct_d2(ref, query)
  if (exclude) diag(d2) <- Inf
  report <- if (metric == 1L) sqrt else identity
  threshold <- if (metric == 1L) radius^2 else radius
  nn <- t(apply(d2, 1, function(d) order(d, seq_along(d))[seq_len(k)]))
  matches <- lapply(seq_len(nrow(d2)), function(i) {
    j <- which(d2[i, ] <= threshold)
    j[order(d2[i, j], j)]
  })
  index <- unlist(matches)
  list(knn_index = nn,
       knn_distance = matrix(report(d2[cbind(c(row(nn)), c(nn))]), nrow(nn)),
       count = lengths(matches),
       radius_index = index,
       radius_distance = report(d2[cbind(rep(seq_along(matches),
                                              lengths(matches)), index)]))
}

# Every search of the package on one input, in the layout of
# direct_results(): k-NN and radius search in memory and streamed (each
# must agree with its twin), and the radius count.
orlivo_results <- function(x, query, k, radius, metric, exclude, block) {
  args <- list(x = x, query = query, metric = metric, exclude_self = exclude,
               block_size = block, progress = FALSE)
  nn <- do.call(knn_bigmatrix, c(args, k = k))
  nn_s <- do.call(knn_stream_bigmatrix, c(args, k = k))
  expect_identical(nn_s$index[, ], nn$index)
  expect_identical(nn_s$distance[, ], nn$distance)
  count <- do.call(count_within_radius, c(args, radius = radius))
  rs <- do.call(radius_bigmatrix, c(args, radius = radius, sort = TRUE))
  rs_s <- do.call(radius_stream_bigmatrix, c(args, radius = radius,
                                             sort = TRUE))
  expect_identical(rs$n_match, count)
  expect_identical(as.integer(rs_s$index[, ]), rs$index)
  expect_identical(rs_s$distance[, ], rs$distance)
  expect_identical(rs_s$offset[, ], rs$offset)
  list(knn_index = nn$index, knn_distance = nn$distance, count = count,
       radius_index = rs$index, radius_distance = rs$distance)
}

expect_direct <- function(got, want, info) {
  for (f in c("knn_index", "count", "radius_index")) {
    expect_identical(got[[f]], want[[f]], info = paste(info, f))
  }
  for (f in c("knn_distance", "radius_distance")) {
    expect_equal(got[[f]], want[[f]], tolerance = 1e-13,
                 info = paste(info, f))
  }
}

test_that("data far from the origin gets the results of direct differences", {
  set.seed(15)
  tile <- cbind(500000 + runif(1000, 0, 5), 5000000 + runif(1000, 0, 5))
  tile <- rbind(tile, tile[c(3, 3, 10), ])  # duplicate rows
  stamps <- cbind(1.7e9 + runif(400, 0, 100), rnorm(400), rnorm(400))
  cloud <- matrix(1e6 + rnorm(300 * 32), 300)
  cases <- list(
    # data, k, radius (Euclidean), block sizes
    tile = list(tile, 5L, 0.05, c(100, 4096)),
    timestamps = list(stamps, 4L, 2, c(7, 4096)),
    cloud = list(cloud, 3L, 6.5, c(64, 4096))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    data <- case[[1]]
    x <- bigmemory::as.big.matrix(data)
    for (exclude in c(TRUE, FALSE)) {
      for (metric in 1:2) {
        radius <- if (metric == 1L) case[[3]] else case[[3]]^2
        want <- direct_results(data, data, case[[2]], radius, metric, exclude)
        for (block in case[[4]]) {
          got <- orlivo_results(x, NULL, case[[2]], radius, metric, exclude,
                                block)
          expect_direct(got, want, sprintf("%s exclude %s metric %d block %d",
                                           name, exclude, metric, block))
        }
      }
    }
    # a separate query near the data, as an R matrix
    query <- data[1:40, ] + matrix(runif(40 * ncol(data), -0.01, 0.01), 40)
    want <- direct_results(data, query, case[[2]], case[[3]], 1L, FALSE)
    got <- orlivo_results(x, query, case[[2]], case[[3]], 1L, FALSE, 16)
    expect_direct(got, want, paste(name, "query"))
  }
})

test_that("integers shifted by a constant give identical results and ties", {
  data <- rbind(int_data(60, 3, max = 4, seed = 15), c(1, 1, 1), c(1, 1, 1))
  for (exclude in c(TRUE, FALSE)) {
    for (block in c(7, 4096)) {
      want <- direct_results(data, data, 6L, 2, 1L, exclude)
      plain <- orlivo_results(bigmemory::as.big.matrix(data), NULL, 6L, 2, 1L,
                              exclude, block)
      shifted <- orlivo_results(bigmemory::as.big.matrix(data + 1e9), NULL,
                                6L, 2, 1L, exclude, block)
      expect_identical(plain, want)
      expect_identical(shifted, want)
    }
  }
})

test_that("single-precision products leave every result as double ones do", {
  # Two tight clouds at -1000 and +1000 in every column, on a grid of 2^-8:
  # the shift leaves them where they are, so a float product's rounding
  # (about 1e-6 of the squared norms, 4e6) is far above the distances within
  # a cloud (at most 2e-3, exact, with ties at the radius). Only an error
  # bound that covers that rounding keeps every match.
  data <- rbind(1000 + int_data(40, 4, max = 3, seed = 3) / 256,
                -1000 + int_data(40, 4, max = 3, seed = 4) / 256)
  x <- bigmemory::as.big.matrix(data)
  allowed <- Orlivo:::set_single_products(TRUE)
  on.exit(Orlivo:::set_single_products(allowed), add = TRUE)
  for (single in c(TRUE, FALSE)) {
    Orlivo:::set_single_products(single)
    for (exclude in c(TRUE, FALSE)) {
      want <- direct_results(data, data, 6L, 2 / 256, 1L, exclude)
      for (block in c(16, 4096)) {
        got <- orlivo_results(x, NULL, 6L, 2 / 256, 1L, exclude, block)
        expect_identical(got, want, info = sprintf(
          "single %s exclude %s block %d", single, exclude, block))
      }
    }
  }
})

test_that("a prepared cache carries the shift its searches use", {
  set.seed(16)
  data <- cbind(500000 + runif(300, 0, 5), 5000000 + runif(300, 0, 5))
  x <- bigmemory::as.big.matrix(data)
  prepared <- knn_prepare_bigmatrix(x)
  shift <- attr(prepared$row_cache, "shift")
  expect_length(shift, 2)
  # the cache holds the squared norms of the shifted rows
  expect_equal(c(prepared$row_cache), rowSums(sweep(data, 2, shift)^2),
               tolerance = 1e-12)
  want <- knn_bigmatrix(x, k = 4, progress = FALSE)
  expect_identical(knn_bigmatrix(x, k = 4, prepared = prepared,
                                 progress = FALSE), want)
  # a cache without a shift (made before shifts, or by hand) is taken as
  # unshifted: slower on such data, but just as exact
  unshifted <- prepared
  unshifted$row_cache <- rowSums(data^2)
  expect_identical(knn_bigmatrix(x, k = 4, prepared = unshifted,
                                 progress = FALSE), want)
  expect_identical(count_within_radius(x, radius = 0.1, prepared = unshifted,
                                       progress = FALSE),
                   count_within_radius(x, radius = 0.1, progress = FALSE))
  # data near the origin is not shifted
  near <- bigmemory::as.big.matrix(data - rep(c(500002, 5000002), each = 300))
  expect_null(attr(knn_prepare_bigmatrix(near)$row_cache, "shift"))
  for (bad in list(c(1, NaN), 1, "a")) {
    cache <- prepared$row_cache
    attr(cache, "shift") <- bad
    expect_error(
      Orlivo:::knn_bigmatrix_impl(x@address, cache, 1L, NULL, NULL, 2L, 64,
                                  TRUE, FALSE),
      "Prepared reference cache has an invalid shift", fixed = TRUE)
  }
})

# The examples that broke exactness: rows far from where the shift was
# sampled, squared norms in the subnormal range, and cosine rows whose
# norms underflow.
test_that("rows the shift's sample misses keep their direct distances", {
  x <- matrix(1e6 + (1:1000) / 1000)
  x[2] <- 0.001
  x[3] <- 0.001 + 3e-11
  q <- matrix(0.001 + 3e-11)
  nn <- knn_bigmatrix(x, query = q, k = 2, progress = FALSE)
  expect_identical(nn$index, matrix(c(3L, 2L), 1))
  expect_equal(nn$distance, matrix(c(0, 3e-11), 1), tolerance = 1e-4)
  expect_identical(count_within_radius(x, query = q, radius = 1e-11,
                                       progress = FALSE), 1L)
  expect_identical(radius_bigmatrix(x, radius = 0, progress = FALSE)$
                     n_match[2:3], c(0L, 0L))
})

test_that("subnormal squared norms are decided alike by every search", {
  x <- matrix(4.7e-161)
  q <- matrix(5e-161)
  expect_identical(count_within_radius(x, query = q, radius = 1.6e-162,
                                       progress = FALSE), 0L)
  expect_identical(radius_stream_bigmatrix(x, query = q, radius = 1.6e-162,
                                           progress = FALSE)$n_match, 0L)
  y <- rbind(c(1.5e-156, 5.3e-156), c(1.5e-156, 5.3e-156))
  expect_identical(count_within_radius(y, radius = 0, progress = FALSE),
                   c(1L, 1L))
})

test_that("cosine distances of tiny rows are those of the rows scaled up", {
  x <- rbind(c(1, 0), c(1, 1), c(0, 1), c(-1, 0.5))
  want <- knn_bigmatrix(x, k = 1, metric = "cosine", progress = FALSE)
  expect_equal(want$distance[1], 1 - sqrt(0.5), tolerance = 1e-15)
  for (s in c(1e-160, 1e-170, 1e-300)) {
    got <- knn_bigmatrix(x * s, k = 1, metric = "cosine", progress = FALSE)
    expect_identical(got$index, want$index, info = s)
    expect_equal(got$distance, want$distance, tolerance = 1e-15, info = s)
  }
})

# Adversarial families against the long-double oracle (helper-oracle.R):
# every search agrees with the others and, away from the rounding of the
# bound, with the oracle; k-NN is identical for block sizes 1, 7 and 1024.
test_that("adversarial families are exact against the oracle", {
  set.seed(27)
  outliers <- cbind(1e6 + runif(600), 2e6 + runif(600))
  outliers[c(5, 300), ] <- c(0.25, 0.25 + 1e-9, 1e-3, 1e-3)  # unsampled
  base <- matrix(rnorm(60 * 20), 60)
  parallel <- base[sample(60, 400, TRUE), ] * runif(400, 0.1, 10)
  tiny <- rbind(c(4.7, 1), c(5, 1), c(5.3, 1), c(6, 1), c(9, 1),
                c(5, 1)) * 1e-161
  dup <- rbind(c(1.5, 5.3), c(1.5, 5.3), c(1, 2), c(1, 2.5))
  cos_rows <- rbind(c(1, 0), c(1, 1), c(0, 1), c(-1, 0.5), c(3, 3))
  families <- list(
    # data, query rows, metric, k, radius
    outliers = list(outliers, c(5, 300, 1, 2), 1L, 3L, 1e-8),
    subnormal = list(tiny, 1:6, 1L, 3L, 2e-161),
    duplicates_tiny = list(dup * 1e-156, 1:4, 1L, 2L, 0),
    duplicates_huge = list(dup * 1e150, 1:4, 1L, 2L, 0),
    duplicates_offset = list(dup + 1e9, 1:4, 1L, 2L, 0),
    cosine_tiny = list(cos_rows * 1e-170, 1:5, 3L, 2L, 0.3),
    cosine_huge = list(cos_rows * 1e150, 1:5, 3L, 2L, 0.3),
    parallel_cosine = list(parallel, 1:40, 3L, 10L, 1e-3),
    parallel_euclidean = list(parallel, 1:40, 1L, 10L, 1)
  )
  for (name in names(families)) {
    f <- families[[name]]
    data <- f[[1]]
    query <- data[f[[2]], , drop = FALSE]
    metric <- f[[3]]
    p <- ncol(data)
    x <- bigmemory::as.big.matrix(data)
    runs <- lapply(c(1, 7, 1024), function(block) {
      orlivo_results(x, query, f[[4]], f[[5]], metric, FALSE, block)
    })
    for (run in runs[-1]) expect_identical(run, runs[[1]], info = name)
    got <- runs[[1]]
    truth <- oracle_distances(data, query, metric)
    # How far the engine's distances may lie from the oracle's.
    tol <- if (metric == 3L) {
      matrix((p / 2 + 8) * 2^-53, nrow(truth), ncol(truth))
    } else {
      truth * (p + 8) * 2^-53 + sqrt((p + 1) * 2^-1074)
    }
    for (i in seq_len(nrow(truth))) {
      nn <- got$knn_index[i, ]
      expect_true(all(abs(got$knn_distance[i, ] - truth[i, nn]) <=
                        tol[i, nn]), info = paste(name, i))
      kth <- sort(truth[i, ])[f[[4]]]
      expect_true(all(truth[i, nn] <= kth + 2 * tol[i, nn]),
                  info = paste(name, i))
      j <- if (i == 1) seq_len(got$count[1]) else
        sum(got$count[seq_len(i - 1)]) + seq_len(got$count[i])
      inside <- got$radius_index[j]
      sure_in <- which(truth[i, ] < f[[5]] - tol[i, ])
      sure_out <- which(truth[i, ] > f[[5]] + tol[i, ])
      expect_true(all(sure_in %in% inside), info = paste(name, i))
      expect_false(any(sure_out %in% inside), info = paste(name, i))
    }
  }
})
