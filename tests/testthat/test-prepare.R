# The reference cache: preparation, its validation, and how searches take a
# prepared cache or compute their own. knn() and count() are the routines
# with named arguments (helper-fixtures.R); these searches run in blocks of
# 5 rows.

prepare <- function(b, metric, validate = TRUE) {
  Orlivo:::knn_prepare_bigmatrix_impl(b@address, metric, validate)
}

zero_norm_reference <- paste(
  "Reference matrix contains zero-norm or non-finite rows, which are not",
  "supported for cosine distance")
zero_norm_cache <- paste(
  "Prepared reference cache contains zero-norm rows, which are not",
  "supported for cosine distance")

test_that("preparation returns the row cache with the counts as doubles", {
  x <- make_bm(rbind(c(3, 4), c(0, 1)))
  for (metric in 1:3) {
    res <- prepare(x, metric)
    expected_cache <- if (metric == 3) c(5, 1) else c(25, 1)
    expect_identical(res, list(row_cache = expected_cache, n_ref = 2,
                               n_col = 2))
    expect_identical(names(attributes(res)), "names")
  }
  wide <- make_bm(int_data(7, 3, max = 9), type = "float")
  res <- prepare(wide, 3L)
  expect_identical(res$n_ref, 7)
  expect_identical(res$n_col, 3)
  expect_identical(res$row_cache, sqrt(rowSums(int_data(7, 3, max = 9)^2)))
})

test_that("row norms are summed once in extended precision and may overflow", {
  skip_without_extended_precision()
  tiny <- 2^-27
  rows <- rbind(c(1, tiny, tiny, tiny), c(1e200, 1e200, 0, 0),
                c(1e-200, 1e-200, 0, 0), c(3, 0, 0, 0))
  for (type in c("double", "float")) {
    # every value here is a float, so the narrowing copy loses nothing
    x <- suppressWarnings(make_bm(rows[c(1, 4), ], type = type))
    # 1 + 3 * 2^-54 rounds once to 1 + 2^-52; a double sum would give 1
    expect_identical(prepare(x, 1L)$row_cache, c(1 + 2^-52, 9), info = type)
  }
  x <- make_bm(rows)
  # 2e400 and 2e-400 exist in extended precision; only the rounding to
  # double overflows or underflows. Unvalidated preparation keeps what the
  # rounding gives; validation and searches refuse the overflowing row as
  # such, not as non-finite or zero-norm.
  for (metric in 1:2) {
    expect_identical(prepare(x, metric, validate = FALSE)$row_cache,
                     c(1 + 2^-52, Inf, 0, 9))
  }
  cache <- prepare(x, 1L, validate = FALSE)$row_cache
  for (metric in 1:2) {
    expect_error(count(x, ref_cache = cache, metric = metric, block_size = 5),
                 "Prepared reference cache contains non-finite values",
                 fixed = TRUE)
  }
  overflow <- "Reference matrix contains a row whose squared norm overflows"
  for (metric in 1:3) {
    expect_error(prepare(x, metric), overflow, fixed = TRUE)
    expect_error(count(x, metric = metric, block_size = 5), overflow,
                 fixed = TRUE)
  }
})

test_that("validate stops on bad references, or passes the values through", {
  nan_ref <- make_bm(rbind(c(1, 2), c(NaN, 1), c(2, 2)))
  inf_ref <- make_bm(rbind(c(1, 2), c(Inf, 1), c(2, 2)))
  zero_ref <- make_bm(rbind(c(1, 2), c(0, 0), c(2, 2)))
  non_finite <- "Reference matrix contains non-finite values"
  for (metric in 1:3) {
    expect_error(prepare(nan_ref, metric), non_finite, fixed = TRUE)
    expect_error(prepare(inf_ref, metric), non_finite, fixed = TRUE)
    square_or_root <- if (metric == 3) sqrt else identity
    expect_identical(prepare(nan_ref, metric, FALSE)$row_cache,
                     square_or_root(c(5, NaN, 8)))
    expect_identical(prepare(inf_ref, metric, FALSE)$row_cache,
                     square_or_root(c(5, Inf, 8)))
    expect_identical(prepare(zero_ref, metric, FALSE)$row_cache,
                     square_or_root(c(5, 0, 8)))
    # searches validate whatever they are given or compute
    for (ref in list(nan_ref, inf_ref)) {
      expect_error(count(ref, ref_cache = prepare(ref, metric, FALSE)$row_cache,
                         metric = metric, block_size = 5),
                   "Prepared reference cache contains non-finite values",
                   fixed = TRUE)
      expect_error(count(ref, metric = metric, block_size = 5), non_finite,
                   fixed = TRUE)
    }
  }
  expect_identical(prepare(zero_ref, 1L)$row_cache, c(5, 0, 8))
  expect_error(prepare(zero_ref, 3L), zero_norm_reference, fixed = TRUE)
  expect_error(count(zero_ref, metric = 3L, block_size = 5),
               zero_norm_reference, fixed = TRUE)
  lax <- prepare(zero_ref, 3L, FALSE)$row_cache
  expect_error(count(zero_ref, ref_cache = lax, metric = 3L, block_size = 5),
               zero_norm_cache, fixed = TRUE)
})

test_that("preparation checks the metric before anything else", {
  expect_error(Orlivo:::knn_prepare_bigmatrix_impl("junk", 0L, TRUE),
               "Unsupported metric code", fixed = TRUE)
  expect_error(Orlivo:::knn_prepare_bigmatrix_impl(NULL, 4L, FALSE),
               "Unsupported metric code", fixed = TRUE)
})

test_that("a prepared cache gives the same results as a computed one", {
  set.seed(11)
  data <- matrix(rnorm(30 * 4), 30)
  x <- make_bm(data)
  query <- matrix(rnorm(8 * 4), 8)
  prepared_12 <- prepare(x, 1L)$row_cache
  for (metric in 1:3) {
    cache <- if (metric == 3) prepare(x, 3L)$row_cache else prepared_12
    expect_identical(
      knn(x, query, ref_cache = cache, metric = metric, k = 3L, block_size = 5),
      knn(x, query, metric = metric, k = 3L, block_size = 5))
    expect_identical(
      count(x, ref_cache = cache, metric = metric, radius = 0.8,
            block_size = 5),
      count(x, metric = metric, radius = 0.8, block_size = 5))
  }
  # the cache of metric 1 is the cache of metric 2
  expect_identical(prepare(x, 2L)$row_cache, prepared_12)
  # an integer cache is coerced
  ints <- make_bm(int_data(10, 3, max = 4))
  int_cache <- as.integer(prepare(ints, 1L)$row_cache)
  expect_identical(knn(ints, ref_cache = int_cache, k = 3L, block_size = 5),
                   knn(ints, k = 3L, block_size = 5))
})

test_that("a given cache is checked for type, length and values, in order", {
  x <- make_bm(int_data(4, 2, max = 3, seed = 2) + 1)
  good <- prepare(x, 1L)
  length_error <- "Prepared reference cache has incompatible length"
  negative <- "Prepared reference cache contains negative values"
  non_finite <- "Prepared reference cache contains non-finite values"
  cases <- list(
    list(good, 1L,
         "Not compatible with requested type: [type=list; target=double]."),
    list(c(good$row_cache, 1), 1L, length_error),
    list(c(NaN, NaN, 1), 1L, length_error),
    list(c(1, -1, 1, 1), 1L, negative),
    list(c(1, -1, 1, 1), 2L, negative),
    list(c(1, Inf, 1, 1), 2L, non_finite),
    list(c(1, NA, 1, 1), 1L, non_finite),
    # each entry passes every test before the next entry is looked at
    list(c(1, -1, NaN, 1), 1L, negative),
    list(c(1, NaN, -1, 1), 1L, non_finite),
    list(c(1, 0, NaN, 1), 3L, zero_norm_cache),
    list(c(1, -0, 1, 1), 3L, zero_norm_cache),
    list(c(1, -2, 1, 1), 3L, zero_norm_cache),
    list(c(1, NaN, 0, 1), 3L, non_finite)
  )
  for (case in cases) {
    expect_error(count(x, ref_cache = case[[1]], metric = case[[2]],
                       block_size = 5), case[[3]], fixed = TRUE,
                 info = deparse(case[[1]]))
  }
  # negative zero is a valid squared norm
  cache <- good$row_cache
  cache[2] <- -0
  expect_silent(count(x, ref_cache = cache, block_size = 5))
  # the cache is trusted: its values, not the reference's, decide which pairs
  # are looked at, so a row whose cached norm is far too large is never found
  cache[2] <- 1e6
  expect_identical(count(x, ref_cache = cache, radius = 10, block_size = 5),
                   rep(3L, 4))
  expect_identical(count(x, radius = 10, block_size = 5), rep(4L, 4))
})
