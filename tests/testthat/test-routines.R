# The R face of the native library: the routine table, the conversion of
# scalar arguments (last parameter first) and the R conditions that carry
# every failure.

routines <- list(
  prepare = Orlivo:::knn_prepare_bigmatrix_impl,
  knn = Orlivo:::knn_bigmatrix_impl,
  knn_stream = Orlivo:::knn_stream_bigmatrix_impl,
  count = Orlivo:::count_within_radius_impl,
  radius = Orlivo:::radius_bigmatrix_impl,
  radius_stream = Orlivo:::radius_stream_bigmatrix_impl
)

# Valid arguments for every routine on a small reference, so that a case
# only has to name the arguments it spoils.
valid_args <- function() {
  ref <- make_bm(int_data(6, 2, max = 9))
  x <- ref@address
  list(
    prepare = list(x = x, metric = 1L, validate = TRUE),
    knn = list(x = x, ref_cache = NULL, metric = 1L, query = NULL,
               query_matrix = NULL, k = 1L, block_size = 4,
               exclude_self = TRUE, progress = FALSE),
    knn_stream = list(x = x, ref_cache = NULL, metric = 1L, query = NULL,
                      query_matrix = NULL, xpIndex = NULL, xpDistance = NULL,
                      k = 1L, block_size = 4, exclude_self = TRUE,
                      progress = FALSE),
    count = list(x = x, ref_cache = NULL, metric = 1L, query = NULL,
                 query_matrix = NULL, radius = 1, block_size = 4,
                 exclude_self = TRUE, progress = FALSE),
    radius = list(x = x, ref_cache = NULL, metric = 1L, query = NULL,
                  query_matrix = NULL, radius = 1, block_size = 4,
                  exclude_self = TRUE, sort_matches = FALSE,
                  progress = FALSE),
    radius_stream = list(x = x, ref_cache = NULL, metric = 1L, query = NULL,
                         query_matrix = NULL, xpIndex = NULL,
                         xpDistance = NULL, xpOffset = NULL, radius = 1,
                         block_size = 4, exclude_self = TRUE,
                         sort_matches = FALSE, progress = FALSE),
    keep = ref
  )
}

call_routine <- function(args, routine, ...) {
  a <- args[[routine]]
  over <- list(...)
  a[names(over)] <- over
  do.call(routines[[routine]], a)
}

test_that("the routines are registered with their argument counts only", {
  dll <- getLoadedDLLs()[["Orlivo"]]
  expect_false(unclass(dll)$dynamicLookup)
  reg <- getDLLRegisteredRoutines(dll)
  counts <- vapply(reg$.Call, function(r) r$numParameters, integer(1))
  # The six searches, the internal routine that runs one distance scan
  # for the tests, the one that caps the reference blocks of workers, the
  # one that switches single-precision products, the one that sets when
  # spatial indexes are used, the one that builds the spatial index kept
  # by a prepared reference, the two that reserve an output's file and
  # write rows into an output, the one that builds shared-nearest-neighbour
  # graphs, the five of the streamed radius search in steps, the one that
  # returns the reference cache a search fills and the one that counts what
  # the searches did (disk stretches, index builds), both for the tests,
  # and the one that gives a search's query block, for its chunks.
  expected <- c(`_Orlivo_count_within_radius_impl` = 9L,
                `_Orlivo_euclidean_scan_impl` = 10L,
                `_Orlivo_knn_bigmatrix_impl` = 9L,
                `_Orlivo_knn_prepare_bigmatrix_impl` = 3L,
                `_Orlivo_knn_stream_bigmatrix_impl` = 11L,
                `_Orlivo_planned_query_block_impl` = 3L,
                `_Orlivo_prepare_spatial_index_impl` = 2L,
                `_Orlivo_radius_bigmatrix_impl` = 10L,
                `_Orlivo_radius_spool_append_impl` = 4L,
                `_Orlivo_radius_spool_impl` = 11L,
                `_Orlivo_radius_spool_new_impl` = 4L,
                `_Orlivo_radius_spool_release_impl` = 1L,
                `_Orlivo_radius_spool_write_impl` = 4L,
                `_Orlivo_radius_stream_bigmatrix_impl` = 13L,
                `_Orlivo_reserve_output_impl` = 2L,
                `_Orlivo_search_counts` = 0L,
                `_Orlivo_set_reference_block_cap` = 1L,
                `_Orlivo_set_single_products` = 1L,
                `_Orlivo_set_spatial_index` = 1L,
                `_Orlivo_snn_graph_impl` = 3L,
                `_Orlivo_walked_reference_cache_impl` = 3L,
                `_Orlivo_write_output_rows_impl` = 4L)
  expect_identical(counts[order(names(counts))], expected)
  expect_length(reg$.C, 0)
  expect_length(reg$.Fortran, 0)
  expect_length(reg$.External, 0)
})

# Scalars are converted last parameter first.
test_that("bad scalars fail with Rcpp's conversion errors, in order", {
  args <- valid_args()
  conv <- function(type, target) {
    sprintf("Not compatible with requested type: [type=%s; target=%s].",
            type, target)
  }
  cases <- list(
    list("knn", list(k = c(5, 6)), "Expecting a single value: [extent=2]."),
    list("knn", list(k = NULL), "Expecting a single value: [extent=0]."),
    list("prepare", list(metric = "1"), conv("character", "integer")),
    # progress is converted before k
    list("knn", list(k = c(5, 6), progress = c(TRUE, TRUE, TRUE)),
         "Expecting a single value: [extent=3]."),
    list("knn", list(metric = "a", k = list(1)), conv("list", "integer")),
    list("prepare", list(metric = "x", validate = c(TRUE, FALSE)),
         "Expecting a single value: [extent=2]."),
    list("knn_stream", list(exclude_self = "yes"),
         conv("character", "logical")),
    list("count", list(radius = "1"), conv("character", "double")),
    # block_size comes after radius, so it is converted first
    list("count", list(radius = "1", block_size = c(1, 2)),
         "Expecting a single value: [extent=2]."),
    list("radius", list(metric = c(1, 2), progress = NULL),
         "Expecting a single value: [extent=0]."),
    list("radius", list(sort_matches = list(TRUE)),
         conv("list", "logical")),
    list("radius_stream", list(block_size = "4"),
         conv("character", "double")),
    # scalars are converted before any SEXP argument is looked at
    list("prepare", list(x = "junk", metric = 1:2),
         "Expecting a single value: [extent=2]."),
    list("radius_stream", list(x = NULL, radius = NA_character_),
         "Not compatible with requested type: [type=character; target=double].")
  )
  for (case in cases) {
    expect_error(do.call(call_routine, c(list(args, case[[1]]), case[[2]])),
                 case[[3]], fixed = TRUE, class = "Rcpp::not_compatible")
  }
})

test_that("scalars reach the operations with R's coercions", {
  ref <- make_bm(rbind(c(3, 4), c(0, 1)))
  prep <- function(metric, validate = TRUE) {
    Orlivo:::knn_prepare_bigmatrix_impl(ref@address, metric, validate)$row_cache
  }
  # doubles are truncated towards zero
  expect_identical(prep(2.9), c(25, 1))
  expect_identical(prep(3.9), c(5, 1))
  expect_identical(prep(TRUE), c(25, 1))
  for (bad in list(NA, NA_integer_, 0L, 4L, -1L, 0.5)) {
    expect_error(prep(bad), "Unsupported metric code", fixed = TRUE,
                 class = "Rcpp::exception")
  }
  # out of the integer range: NA with R's warning
  expect_warning(expect_error(prep(1e10), "Unsupported metric code",
                              fixed = TRUE))

  # a flag is true unless it is 0 (NA counts as true)
  bad_ref <- make_bm(rbind(c(1, NaN), c(0, 1)))
  for (flag in list(TRUE, NA, 7L, 7.5)) {
    expect_error(
      Orlivo:::knn_prepare_bigmatrix_impl(bad_ref@address, 1L, flag),
      "Reference matrix contains non-finite values", fixed = TRUE)
  }
  for (flag in list(FALSE, 0L, 0)) {
    expect_identical(
      Orlivo:::knn_prepare_bigmatrix_impl(bad_ref@address, 1L, flag)$row_cache,
      c(NaN, 1))
  }

  data <- int_data(12, 3, max = 4)
  x <- make_bm(data)
  count_sq <- function(radius, block_size = 4) {
    count(x, radius = radius, metric = 2L, block_size = block_size)
  }
  expect_identical(count_sq(2L), count_sq(2))
  expect_identical(count_sq(TRUE), count_sq(1))

  knn_self <- function(block_size, k = 3L) {
    knn(x, k = k, block_size = block_size, exclude_self = TRUE)
  }
  expected <- knn_self(4)
  expect_identical(knn_self(3.7), expected)
  expect_identical(knn_self(1e6), expected)
  expect_identical(knn_self(4L), expected)
  expect_identical(knn_self(3, k = 3.9), expected)
  # block sizes of 2^63 and above are bounds like any other
  expect_identical(knn_self(2^63), expected)
  expect_identical(knn_self(1.8e19), expected)
  expect_identical(count_sq(1, block_size = 2^63), count_sq(1))
  # 0.9 truncates to 0, which the k-NN driver refuses
  expect_error(knn_self(0.9), "`block_size` must be strictly positive",
               fixed = TRUE)
})

# R conditions of the exception's class, with the caller's call.
test_that("failures are R conditions that name the caller", {
  f <- function() Orlivo:::knn_prepare_bigmatrix_impl(NULL, 0L, TRUE)
  cnd <- tryCatch(f(), error = identity)
  expect_identical(class(cnd),
                   c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_named(cnd, c("message", "call", "cppstack"))
  expect_identical(conditionMessage(cnd), "Unsupported metric code")
  expect_identical(conditionCall(cnd),
                   quote(Orlivo:::knn_prepare_bigmatrix_impl(NULL, 0L, TRUE)))

  ref <- make_bm(int_data(5, 2))
  g <- function(xp) {
    Orlivo:::count_within_radius_impl(
      x = xp, ref_cache = NULL, metric = 1L, query = NULL,
      query_matrix = NULL, radius = -1, block_size = 2, exclude_self = FALSE,
      progress = FALSE)
  }
  cnd <- tryCatch(g(ref@address), error = identity)
  expect_identical(class(cnd),
                   c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cnd),
                   "`radius` must be a single non-negative finite number")
  expect_identical(conditionCall(cnd), body(g)[[2]])

  cnd <- tryCatch(g(NULL), error = identity)
  expect_identical(class(cnd), c("Rcpp::not_compatible", "C++Error", "error",
                                 "condition"))
  expect_identical(conditionMessage(cnd),
                   "Expecting an external pointer: [type=NULL].")

  cnd <- tryCatch(knn(ref, query_matrix = 1:5, block_size = 2),
                  error = identity)
  expect_identical(class(cnd), c("Rcpp::not_a_matrix", "C++Error", "error",
                                 "condition"))
  expect_identical(conditionMessage(cnd), "Not a matrix.")
})
