# Data integrity of caller-supplied outputs when a streamed call fails. Every
# output starts filled with the sentinel -7, a value no routine ever writes
# (indices are positive, distances non-negative, offsets at least 1).

sentinel <- -7
out_bm <- function(rows, cols, type = "double", kind = "memory",
                   separated = FALSE) {
  make_bm(matrix(sentinel, rows, cols), type = type, kind = kind,
          separated = separated)
}
untouched <- function(bm) all(bm[, ] == sentinel)

ref <- int_data(12, 3, seed = 3)
good_query <- int_data(10, 3, seed = 4) + 1L  # no zero rows, for cosine

test_that("a streamed k-NN failing in a later query block keeps the earlier rows and leaves the rest as they were", {
  # The fixtures cast into integer, float and short storage on purpose.
  loadNamespace("bigmemory")
  old <- options(bigmemory.typecast.warning = FALSE)
  on.exit(options(old), add = TRUE)
  # Block size 3: rows 1-6 are finished before the block holding row 8 is
  # read; rows 7-10 must keep the sentinel.
  k <- 4L
  failures <- list(
    list(metric = 1L, dense = FALSE, row = c(NaN, 1, 1),
         msg = "Query matrix contains non-finite values"),
    list(metric = 2L, dense = TRUE, row = c(1L, NA, 1L),
         msg = "Query matrix contains non-finite values"),
    list(metric = 3L, dense = FALSE, row = c(0, 0, 0),
         msg = "Cosine distance is undefined for zero-norm query rows"))
  outputs <- list(
    list(type = "integer", kind = "memory", separated = FALSE),
    list(type = "double", kind = "filebacked", separated = TRUE))
  x <- make_bm(ref)
  for (f in failures) for (o in outputs) {
    info <- paste("metric", f$metric, "dense", f$dense, o$type, o$kind)
    q <- good_query
    q[8, ] <- f$row
    qbm <- if (!f$dense) make_bm(q)
    idx <- out_bm(10, k, o$type, o$kind, o$separated)
    dst <- out_bm(10, k, "double", o$kind, o$separated)
    expect_error(
      Orlivo:::knn_stream_bigmatrix_impl(
        x@address, NULL, f$metric, if (!f$dense) qbm@address,
        if (f$dense) q, idx@address, dst@address, k, 3, FALSE, FALSE),
      f$msg, fixed = TRUE, info = info)
    want <- ref_knn(ref, good_query[1:6, ], k = k, metric = f$metric)
    expect_identical(as.numeric(idx[1:6, ]), as.numeric(want$index),
                     info = info)
    expect_identical(dst[1:6, ], want$distance, info = info)
    expect_true(all(idx[7:10, ] == sentinel) && all(dst[7:10, ] == sentinel),
                info = info)
  }
})

test_that("a streamed radius search whose query fails writes nothing", {
  # The fixtures cast into integer, float and short storage on purpose.
  loadNamespace("bigmemory")
  old <- options(bigmemory.typecast.warning = FALSE)
  on.exit(options(old), add = TRUE)
  # The counting pass reads every query row before any output is touched,
  # so a bad row in a later block stops the call with all outputs intact.
  x <- make_bm(ref)
  want <- ref_radius(ref, good_query, radius = 2, metric = 1)
  for (metric in c(1L, 3L)) {
    q <- good_query
    q[8, ] <- if (metric == 1L) c(1, Inf, 1) else 0
    qbm <- make_bm(q)
    idx <- out_bm(length(want$index), 1, "integer")
    dst <- out_bm(length(want$index), 1)
    off <- out_bm(11, 1)
    expect_error(
      Orlivo:::radius_stream_bigmatrix_impl(
        x@address, NULL, metric, qbm@address, NULL, idx@address,
        dst@address, off@address, 2, 3, FALSE, FALSE, FALSE),
      if (metric == 1L) "Query matrix contains non-finite values" else
        "Cosine distance is undefined for zero-norm query rows",
      fixed = TRUE, info = metric)
    expect_true(untouched(idx) && untouched(dst) && untouched(off),
                info = metric)
  }
})

test_that("a call whose checks fail leaves every output untouched", {
  # The fixtures cast into integer, float and short storage on purpose.
  loadNamespace("bigmemory")
  old <- options(bigmemory.typecast.warning = FALSE)
  on.exit(options(old), add = TRUE)
  n <- nrow(ref)
  x <- make_bm(ref)
  k <- 2L
  radius <- 2
  total <- length(ref_radius(ref, radius = radius, exclude_self = TRUE)$index)
  expect_gt(total, 0)
  # Each case gives the outputs as (rows, cols, type); NA means the argument
  # is R NULL and "null" an external pointer whose address was lost (as
  # after saving and reloading a workspace).
  o <- function(rows, cols = 1, type = "double") list(rows, cols, type)
  knn_cases <- list(
    list(idx = o(n, k, "integer"), dst = o(n, k + 1),
         msg = "xpDistance has incompatible dimensions"),
    list(idx = o(n, k, "integer"), dst = o(n, k, "float"),
         msg = "`xpDistance` big.matrix must store doubles"),
    list(idx = o(k, n, "integer"), dst = o(n, k),
         msg = "xpIndex has incompatible dimensions"),
    list(idx = o(n, k, "float"), dst = o(n, k),
         msg = "xpIndex big.matrix must store integers or doubles"),
    list(idx = o(n, k, "short"), dst = o(n, k),
         msg = "xpIndex big.matrix must store integers or doubles"),
    list(idx = "null", dst = o(n, k),
         msg = "Null big.matrix pointer for `xpIndex`"),
    list(idx = o(n, n), dst = o(n, n), k = n,
         msg = "`k` exceeds the number of available neighbours"))
  radius_cases <- list(
    list(idx = o(total + 1), dst = o(total), off = o(n + 1),
         msg = "xpIndex has incompatible dimensions"),
    list(idx = o(total, 2), dst = o(total), off = o(n + 1),
         msg = "xpIndex has incompatible dimensions"),
    list(idx = o(total, 1, "float"), dst = o(total), off = o(n + 1),
         msg = "xpIndex big.matrix must store integers or doubles"),
    list(idx = o(total), dst = o(total - 1), off = o(n + 1),
         msg = "xpDistance has incompatible dimensions"),
    list(idx = o(total), dst = o(total, 1, "integer"), off = o(n + 1),
         msg = "`xpDistance` big.matrix must store doubles"),
    list(idx = o(total), dst = o(total), off = o(n),
         msg = "xpOffset has incompatible dimensions"),
    list(idx = o(total, 1, "integer"), dst = o(total),
         off = o(n + 1, 1, "float"),
         msg = "xpOffset big.matrix must store integers or doubles"),
    list(idx = o(total), dst = o(total), off = NA,
         msg = "Expecting an external pointer: [type=NULL]."),
    list(idx = o(total), dst = o(total), off = "null",
         msg = "Null big.matrix pointer for `xpOffset`"))

  # Builds the outputs of a case: the big.matrix objects to inspect and the
  # pointers to pass.
  build <- function(shape) {
    if (identical(shape, NA)) return(list(bm = NULL, ptr = NULL))
    if (identical(shape, "null")) {
      lost <- unserialize(serialize(out_bm(2, 2)@address, NULL))
      return(list(bm = NULL, ptr = lost))
    }
    bm <- out_bm(shape[[1]], shape[[2]], shape[[3]])
    list(bm = bm, ptr = bm@address)
  }
  all_untouched <- function(outs) {
    all(vapply(outs, function(b) is.null(b$bm) || untouched(b$bm), NA))
  }

  for (case in knn_cases) {
    outs <- lapply(case[c("idx", "dst")], build)
    kk <- if (is.null(case$k)) k else case$k
    expect_error(
      Orlivo:::knn_stream_bigmatrix_impl(
        x@address, NULL, 1L, NULL, NULL, outs$idx$ptr, outs$dst$ptr, kk, 5,
        TRUE, FALSE),
      case$msg, fixed = TRUE)
    expect_true(all_untouched(outs), info = case$msg)
  }
  for (case in radius_cases) {
    outs <- lapply(case[c("idx", "dst", "off")], build)
    expect_error(
      Orlivo:::radius_stream_bigmatrix_impl(
        x@address, NULL, 1L, NULL, NULL, outs$idx$ptr, outs$dst$ptr,
        outs$off$ptr, radius, 5, TRUE, TRUE, FALSE),
      case$msg, fixed = TRUE)
    expect_true(all_untouched(outs), info = case$msg)
  }

  # A failure before any output is looked at: a reference the cosine metric
  # cannot use.
  zero_ref <- ref
  zero_ref[5, ] <- 0
  z <- make_bm(zero_ref)
  idx <- out_bm(n, k, "integer")
  dst <- out_bm(n, k)
  expect_error(
    Orlivo:::knn_stream_bigmatrix_impl(z@address, NULL, 3L, NULL, NULL,
                                       idx@address, dst@address, k, 5, TRUE,
                                       FALSE),
    "Reference matrix contains zero-norm or non-finite rows", fixed = TRUE)
  expect_true(untouched(idx) && untouched(dst))
})
