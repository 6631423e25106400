# Radius counting and radius search returned to R, checked against the
# brute-force reference of helper-reference.R. count() and within() are the
# routines with named arguments (helper-fixtures.R).

# Integers in -2..2 without zero rows: exact arithmetic, many ties and
# distances exactly on the radius, and valid rows for the cosine distance.
signed_data <- function(n, p, seed) {
  m <- int_data(n, p, max = 4, seed = seed) - 2
  m[rowSums(m^2) == 0, ] <- 1
  m
}

test_that("counts and matches agree with the brute-force reference", {
  data <- signed_data(30, 3, seed = 5)
  query <- signed_data(17, 3, seed = 6)
  x <- make_bm(data)
  radii <- c(2, 5, 0.5)
  for (metric in 1:3) {
    r <- radii[metric]
    for (block_size in c(0, 1, 7, 1000)) {
      for (sort in c(FALSE, TRUE)) {
        info <- paste("metric", metric, "block_size", block_size, "sort", sort)
        cases <- list(
          list(query, FALSE, ref_radius(data, query, r, metric, sort = sort)),
          list(NULL, TRUE, ref_radius(data, data, r, metric,
                                      exclude_self = TRUE, sort = sort))
        )
        for (case in cases) {
          expected <- case[[3]]
          res <- within(x, case[[1]], radius = r, metric = metric,
                        block_size = block_size, exclude_self = case[[2]],
                        sort_matches = sort)
          expect_named(res, c("index", "distance", "offset", "n_match",
                              "n_ref", "n_query"))
          expect_identical(res[c("index", "offset", "n_match")],
                           expected[c("index", "offset", "n_match")],
                           info = info)
          expect_equal(res$distance, expected$distance, tolerance = 1e-12,
                       info = info)
          expect_identical(res$n_ref, 30)
          expect_identical(res$n_query, as.numeric(length(expected$n_match)))
          expect_identical(
            count(x, case[[1]], radius = r, metric = metric,
                  block_size = block_size, exclude_self = case[[2]]),
            expected$n_match, info = info)
        }
      }
    }
  }
})

test_that("the radius is inclusive and exact on exact distances", {
  # squared distances from the origin: 0, 1, 4, 4, 9
  x <- make_bm(rbind(c(0, 0), c(1, 0), c(2, 0), c(0, 2), c(3, 0)))
  origin <- matrix(0, 1, 2)
  cases <- list(
    list(2L, 4, 1:4), list(2L, 3.999, 1:2), list(2L, 9, 1:5),
    list(2L, 0, 1L), list(1L, 2, 1:4), list(1L, 1.999, 1:2),
    list(1L, 3, 1:5), list(1L, 1, 1:2)
  )
  for (case in cases) {
    res <- within(x, origin, radius = case[[2]], metric = case[[1]])
    expect_identical(res$index, case[[3]], info = paste(case[1:2]))
  }
  # cosine distances to (1, 0): 0, 1, 2 and 1 - 1/sqrt(2)
  y <- make_bm(rbind(c(1, 0), c(0, 1), c(-1, 0), c(1, 1)))
  q <- matrix(c(1, 0), 1)
  expect_identical(within(y, q, radius = 0, metric = 3L)$index, 1L)
  expect_identical(within(y, q, radius = 1, metric = 3L)$index, c(1L, 2L, 4L))
  expect_identical(within(y, q, radius = 2, metric = 3L)$index, 1:4)
  expect_identical(within(y, q, radius = 2, metric = 3L)$distance,
                   c(0, 1, 2, 1 - 1 / sqrt(2)))
})

test_that("radius 0 finds identical rows; bad radii fail after the inputs", {
  data <- rbind(int_data(12, 2, max = 2, seed = 8), c(1, 1), c(1, 1))
  x <- make_bm(data)
  for (metric in 1:2) {
    expected <- ref_radius(data, data, 0, metric)
    expect_identical(within(x, radius = 0, metric = metric)[1:4], expected)
    expect_identical(within(x, radius = -0, metric = metric)[1:4], expected)
    expect_identical(count(x, radius = -0, metric = metric), expected$n_match)
    expect_identical(
      count(x, radius = 0, metric = metric, exclude_self = TRUE),
      ref_radius(data, data, 0, metric, exclude_self = TRUE)$n_match)
  }

  radius_error <- "`radius` must be a single non-negative finite number"
  stream <- function(x, query_matrix = NULL, radius, metric = 1L,
                     ref_cache = NULL) {
    radius_stream(x, xpIndex = NULL, xpOffset = NULL,
                  query_matrix = query_matrix, radius = radius,
                  metric = metric, block_size = 4, ref_cache = ref_cache)
  }
  restored <- unserialize(serialize(x@address, NULL))
  for (f in list(count, within, stream)) {
    for (bad in c(-1, -1e-300, NaN, NA, Inf, -Inf)) {
      expect_error(f(x, radius = bad), radius_error, fixed = TRUE,
                   info = bad)
    }
    expect_error(f(x, radius = NaN, metric = 0L), "Unsupported metric code",
                 fixed = TRUE)
    expect_error(f(restored, radius = NaN), "Null big.matrix pointer for `x`",
                 fixed = TRUE)
    expect_error(f(x, radius = NaN, ref_cache = 1),
                 "Prepared reference cache has incompatible length",
                 fixed = TRUE)
    expect_error(f(x, matrix(0, 0, 2), radius = NaN),
                 "Query input must have at least one row", fixed = TRUE)
    expect_error(f(x, matrix(0, 1, 3), radius = NaN),
                 paste("Reference and query inputs must have the same",
                       "number of columns"), fixed = TRUE)
  }
})

test_that("a huge radius takes every pair, even when its square overflows", {
  data <- signed_data(9, 2, seed = 9)
  x <- make_bm(data)
  q <- signed_data(4, 2, seed = 10)
  for (case in list(list(1L, 1e300), list(1L, .Machine$double.xmax),
                    list(2L, 1e300), list(3L, 2))) {
    expect_identical(count(x, q, radius = case[[2]], metric = case[[1]]),
                     rep(9L, 4))
    expect_identical(count(x, radius = case[[2]], metric = case[[1]],
                           exclude_self = TRUE), rep(8L, 9))
    res <- within(x, radius = case[[2]], metric = case[[1]],
                  exclude_self = TRUE)
    expect_identical(res$index, unlist(lapply(1:9, function(i) (1:9)[-i])))
  }
})

test_that("a row is excluded only when the query is the reference itself", {
  data <- rbind(int_data(10, 2, max = 2, seed = 11), c(2, 2), c(2, 2))
  x <- make_bm(data)
  excluded <- ref_radius(data, data, 1, 2L, exclude_self = TRUE)
  kept <- ref_radius(data, data, 1, 2L)
  cases <- list(
    list(NULL, NULL, excluded), list(NULL, x, excluded),
    list(NULL, make_bm(data), kept), list(data, NULL, kept)
  )
  for (i in seq_along(cases)) {
    q <- cases[[i]]
    res <- within(x, q[[1]], q[[2]], metric = 2L, exclude_self = TRUE)
    expect_identical(res[1:4], q[[3]], info = i)
    expect_identical(count(x, q[[1]], q[[2]], metric = 2L,
                           exclude_self = TRUE), q[[3]]$n_match, info = i)
  }
  expect_identical(within(x, metric = 2L)[1:4], kept)
})

test_that("slices come in row order, or sorted on working distances", {
  set.seed(12)
  data <- matrix(rnorm(40 * 3), 40)
  x <- make_bm(data)
  query <- matrix(rnorm(6 * 3), 6)
  for (metric in 1:3) {
    r <- c(1.5, 2, 0.4)[metric]
    plain <- within(x, query, radius = r, metric = metric)
    sorted <- within(x, query, radius = r, metric = metric,
                     sort_matches = TRUE)
    expect_identical(sorted[c("offset", "n_match")],
                     plain[c("offset", "n_match")])
    expect_gt(length(plain$index), 12)
    for (q in 1:6) {
      slice <- seq_len(plain$n_match[q]) + plain$offset[q] - 1
      expect_false(is.unsorted(plain$index[slice], strictly = TRUE))
      o <- order(plain$distance[slice], plain$index[slice])
      expect_identical(sorted$index[slice], plain$index[slice][o])
      expect_identical(sorted$distance[slice], plain$distance[slice][o])
    }
  }
})

test_that("sorted slices follow squared distances, not reported ones", {
  # working distances 1 + 2^-52 and 1 both report as 1 under metric 1;
  # sorting follows the squared values
  y <- make_bm(rbind(c(1, 2^-26, 0, 0), c(1, 0, 0, 0)))
  zero <- matrix(0, 1, 4)
  expect_identical(within(y, zero, radius = 2)$index, 1:2)
  res <- within(y, zero, radius = 2, sort_matches = TRUE)
  expect_identical(res$index, 2:1)
  expect_identical(res$distance, c(1, 1))
})

test_that("no match at all gives empty vectors and offsets of 1", {
  x <- make_bm(rbind(c(0, 0), c(1, 1), c(2, 0)))
  far <- matrix(c(50, 60, 70, 50, 60, 70), 3)
  res <- within(x, far, radius = 3, sort_matches = TRUE)
  expect_identical(res, list(index = integer(0), distance = numeric(0),
                             offset = rep(1, 4), n_match = integer(3),
                             n_ref = 3, n_query = 3))
  expect_identical(count(x, far, radius = 3), integer(3))
  # distinct rows with exclusion and radius 0
  expect_identical(within(x, radius = 0, exclude_self = TRUE)$offset,
                   rep(1, 4))
})

test_that("a reference row holding NaN never matches when a cache is given", {
  clean <- rbind(c(0, 0), c(1, 0), c(0, 1))
  cache <- Orlivo:::knn_prepare_bigmatrix_impl(make_bm(clean)@address, 1L,
                                               TRUE)$row_cache
  dirty <- clean
  dirty[2, 1] <- NaN
  x <- make_bm(dirty)
  q <- rbind(c(0, 0), c(1, 1))
  expect_identical(count(x, q, radius = 10, ref_cache = cache), c(2L, 2L))
  expect_identical(within(x, q, radius = 10, ref_cache = cache)$index,
                   c(1L, 3L, 1L, 3L))
  expect_error(count(x, q, radius = 10),
               "Reference matrix contains non-finite values", fixed = TRUE)
})

test_that("zero-norm and non-finite query rows are refused", {
  x <- make_bm(signed_data(6, 2, seed = 13))
  for (f in list(count, within)) {
    expect_error(f(x, rbind(c(1, 1), c(0, 0)), metric = 3L),
                 "Cosine distance is undefined for zero-norm query rows",
                 fixed = TRUE)
    expect_error(f(x, rbind(c(1, 1), c(NA, 0)), block_size = 1),
                 "Query matrix contains non-finite values", fixed = TRUE)
  }
})
