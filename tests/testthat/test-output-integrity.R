# What caller-supplied outputs hold when a streamed call fails. Every output
# starts filled with the sentinel (helper-fixtures.R): a call whose checks
# fail writes nothing, and a k-NN that fails in a later query block keeps
# the rows of the blocks it finished and leaves the rest as they were.

ref <- int_data(12, 3, seed = 3)
good_query <- int_data(10, 3, seed = 4) + 1L  # no zero rows, for cosine
non_finite <- "Query matrix contains non-finite values"
zero_norm <- "Cosine distance is undefined for zero-norm query rows"

test_that("a failing streamed k-NN keeps the rows of finished query blocks", {
  # The fixtures cast into integer, float and short storage on purpose.
  loadNamespace("bigmemory")
  old <- options(bigmemory.typecast.warning = FALSE)
  on.exit(options(old), add = TRUE)
  k <- 4L
  # Query row `row` becomes `value`; the blocks before the one holding it
  # are finished: rows 1-6 in blocks of 3 or 2, none in a first block of 4.
  failures <- list(
    list(metric = 1L, dense = FALSE, row = 8, value = c(NaN, 1, 1),
         block = 3, msg = non_finite),
    list(metric = 2L, dense = TRUE, row = 8, value = c(1L, NA, 1L),
         block = 3, msg = non_finite),
    list(metric = 3L, dense = FALSE, row = 8, value = c(0, 0, 0),
         block = 3, msg = zero_norm),
    list(metric = 1L, dense = TRUE, row = 7, value = c(1, NaN, 1),
         block = 3, msg = non_finite),
    list(metric = 3L, dense = TRUE, row = 8, value = c(0, 0, 0),
         block = 3, msg = zero_norm),
    list(metric = 1L, dense = FALSE, row = 7, value = c(2, NaN, 1),
         block = 2, msg = non_finite),
    list(metric = 2L, dense = TRUE, row = 2, value = c(Inf, 1, 1),
         block = 4, msg = non_finite))
  outputs <- list(
    list(index = "integer", kind = "memory", separated = FALSE,
         distance = TRUE),
    list(index = "double", kind = "filebacked", separated = TRUE,
         distance = TRUE),
    list(index = "double", kind = "memory", separated = FALSE,
         distance = TRUE),
    list(index = "integer", kind = "memory", separated = FALSE,
         distance = FALSE))
  x <- make_bm(ref)
  for (f in failures) for (o in outputs) {
    info <- paste("metric", f$metric, "dense", f$dense, "row", f$row,
                  "block", f$block, o$index, o$kind, "distance", o$distance)
    q <- good_query
    q[f$row, ] <- f$value
    idx <- sentinel_bm(10, k, o$index, o$kind, o$separated)
    dst <- if (o$distance) {
      sentinel_bm(10, k, "double", o$kind, o$separated)
    }
    expect_error(
      knn_stream(x, xpIndex = idx, xpDistance = dst,
                 query_matrix = if (f$dense) q,
                 query = if (!f$dense) make_bm(q), k = k, metric = f$metric,
                 block_size = f$block),
      f$msg, fixed = TRUE, info = info)
    done <- seq_len((f$row - 1) %/% f$block * f$block)
    rest <- setdiff(seq_len(10), done)
    if (length(done) > 0) {
      want <- ref_knn(ref, good_query[done, ], k = k, metric = f$metric)
      expect_identical(as.numeric(idx[done, ]), as.numeric(want$index),
                       info = info)
      if (o$distance) {
        expect_identical(dst[done, , drop = FALSE], want$distance,
                         info = info)
      }
    }
    expect_true(all(idx[rest, ] == sentinel), info = info)
    if (o$distance) expect_true(all(dst[rest, ] == sentinel), info = info)
  }
})

test_that("a streamed radius search whose query fails writes nothing", {
  # The counting pass reads every query row before any output is touched,
  # so a bad row in a later block stops the call with all outputs intact.
  x <- make_bm(ref)
  want <- ref_radius(ref, good_query, radius = 2, metric = 1)
  for (metric in c(1L, 3L)) {
    q <- good_query
    q[8, ] <- if (metric == 1L) c(1, Inf, 1) else 0
    idx <- sentinel_bm(length(want$index), 1, "integer")
    dst <- sentinel_bm(length(want$index), 1)
    off <- sentinel_bm(11, 1)
    expect_error(
      radius_stream(x, xpIndex = idx, xpDistance = dst, xpOffset = off,
                    query = make_bm(q), radius = 2, metric = metric,
                    block_size = 3),
      if (metric == 1L) non_finite else zero_norm, fixed = TRUE,
      info = metric)
    expect_true(untouched(idx) && untouched(dst) && untouched(off),
                info = metric)
  }
})

test_that("a streamed k-NN checks everything in order before any write", {
  # The fixtures cast into integer, float and short storage on purpose.
  loadNamespace("bigmemory")
  old <- options(bigmemory.typecast.warning = FALSE)
  on.exit(options(old), add = TRUE)
  x <- make_bm(int_data(8, 2, max = 4, seed = 33))
  out <- function(nrow, ncol, type = "integer") sentinel_bm(nrow, ncol, type)
  gi <- out(8, 2)
  gd <- out(8, 2, "double")
  zero_ref <- make_bm(rbind(int_data(7, 2, max = 4, seed = 33), 0))
  ptr_error <- function(type) {
    sprintf("Expecting an external pointer: [type=%s].", type)
  }
  index_dims <- "xpIndex has incompatible dimensions"
  distance_dims <- "xpDistance has incompatible dimensions"
  index_type <- "xpIndex big.matrix must store integers or doubles"
  distance_type <- "`xpDistance` big.matrix must store doubles"
  # Each case: the outputs, the arguments that differ from x, k = 2, blocks
  # of 3 and no self exclusion, and the message.
  cases <- list(
    list(list(NULL, gd), ptr_error("NULL")),
    list(list(gi, 5), ptr_error("double")),
    list(list(NULL, 5), ptr_error("NULL")),
    # both pointers are taken before either address is looked at
    list(list(null_ptr(gi), 5), ptr_error("double")),
    list(list(null_ptr(gi), gd), "Null big.matrix pointer for `xpIndex`"),
    list(list(out(2, 8), gd), index_dims),
    list(list(out(8, 3), gd), index_dims),
    list(list(out(8, 2, "float"), gd), index_type),
    list(list(out(8, 2, "short"), gd), index_type),
    list(list(gi, out(7, 2, "double")), distance_dims),
    list(list(gi, out(8, 3, "double")), distance_dims),
    list(list(gi, out(8, 2, "integer")), distance_type),
    list(list(gi, out(8, 2, "float")), distance_type),
    list(list(out(2, 8), out(8, 2, "integer")), index_dims),
    list(list(out(8, 2, "float"), out(7, 2, "double")), index_type),
    list(list(gi, out(7, 2, "integer")), distance_dims),
    # k below 1 shows as a mismatch with the index output
    list(list(gi, gd, k = 0L), index_dims),
    # the outputs are checked before the driver's own checks and before
    # the first query block is read
    list(list(out(2, 8), gd, block_size = 0), index_dims),
    list(list(NULL, gd, query_matrix = matrix(NaN, 8, 2)), ptr_error("NULL")),
    list(list(out(8, 9), out(8, 9, "double"), k = 9L),
         "`k` exceeds the number of available neighbours"),
    list(list(out(8, 8), out(8, 8, "double"), k = 8L, exclude_self = TRUE),
         "`k` exceeds the number of available neighbours"),
    list(list(out(8, 2), gd, block_size = 0),
         "`block_size` must be strictly positive"),
    # the reference is bound and checked before any output is looked at
    list(list(NULL, 5, x = "junk"), ptr_error("character")),
    list(list(gi, gd, x = zero_ref, metric = 3L),
         paste("Reference matrix contains zero-norm or non-finite rows,",
               "which are not supported for cosine distance"))
  )
  for (case in cases) {
    args <- utils::modifyList(
      list(x = x, k = 2L, block_size = 3),
      c(list(xpIndex = case[[1]][[1]], xpDistance = case[[1]][[2]]),
        case[[1]][-(1:2)]), keep.null = TRUE)
    expect_error(do.call(knn_stream, args), case[[2]], fixed = TRUE,
                 info = case[[2]])
    for (b in case[[1]][1:2]) {
      if (methods::is(b, "big.matrix")) expect_true(untouched(b))
    }
  }
  expect_true(untouched(gi) && untouched(gd))
})

test_that("streamed radius outputs are checked after the first pass", {
  x <- make_bm(int_data(9, 2, max = 3, seed = 37))
  data <- x[, ]
  total <- length(within(x, radius = 1, block_size = 3)$index)
  out <- function(nrow, ncol, type = "integer") sentinel_bm(nrow, ncol, type)
  gi <- out(total, 1)
  gd <- out(total, 1, "double")
  go <- out(10, 1)
  ptr_error <- function(type) {
    sprintf("Expecting an external pointer: [type=%s].", type)
  }
  index_dims <- "xpIndex has incompatible dimensions"
  index_type <- "xpIndex big.matrix must store integers or doubles"
  distance_dims <- "xpDistance has incompatible dimensions"
  distance_type <- "`xpDistance` big.matrix must store doubles"
  offset_dims <- "xpOffset has incompatible dimensions"
  offset_type <- "xpOffset big.matrix must store integers or doubles"
  # Each case: the outputs, the arguments that differ from x, radius 1,
  # blocks of 3 and no self exclusion, and the message.
  cases <- list(
    list(list(out(total + 1, 1), gd, go), index_dims),
    list(list(out(total, 2), gd, go), index_dims),
    list(list(NULL, gd, go), ptr_error("NULL")),
    list(list(gi, "a", go), ptr_error("character")),
    list(list(gi, gd, NULL), ptr_error("NULL")),
    list(list(null_ptr(gi), gd, go), "Null big.matrix pointer for `xpIndex`"),
    list(list(out(total, 1, "float"), gd, go), index_type),
    list(list(gi, out(total - 1, 1, "double"), go), distance_dims),
    list(list(gi, out(total, 1, "float"), go), distance_type),
    list(list(gi, out(total, 1, "integer"), go), distance_type),
    list(list(gi, gd, out(9, 1)), offset_dims),
    list(list(gi, gd, out(10, 2)), offset_dims),
    list(list(gi, gd, null_ptr(go)), "Null big.matrix pointer for `xpOffset`"),
    list(list(gi, gd, out(10, 1, "short")), offset_type),
    list(list(gi, gd, out(10, 1, "float")), offset_type),
    # every pointer is taken before any output is checked
    list(list(out(total + 1, 1), "a", go), ptr_error("character")),
    list(list(out(total + 1, 1), gd, NULL), ptr_error("NULL")),
    # then xpIndex, xpDistance and xpOffset, in that order
    list(list(out(total, 1, "float"), out(total - 1, 1, "double"), go),
         index_type),
    list(list(gi, out(total - 1, 1, "float"), out(9, 1)), distance_dims),
    list(list(gi, out(total, 1, "float"), out(9, 1)), distance_type),
    # the first pass comes before every output check
    list(list(NULL, NULL, NULL, radius = NaN),
         "`radius` must be a single non-negative finite number"),
    list(list(NULL, NULL, NULL, query_matrix = matrix(c(1, NA), 1)),
         non_finite),
    # no match at all needs index and distance outputs of 0 rows
    list(list(out(1, 1), out(1, 1, "double"), go, radius = 0,
              query_matrix = data + 100), index_dims)
  )
  for (case in cases) {
    args <- utils::modifyList(
      list(x = x, radius = 1, block_size = 3),
      c(list(xpIndex = case[[1]][[1]], xpDistance = case[[1]][[2]],
             xpOffset = case[[1]][[3]]), case[[1]][-(1:3)]),
      keep.null = TRUE)
    expect_error(do.call(radius_stream, args), case[[2]], fixed = TRUE,
                 info = case[[2]])
    for (b in case[[1]][1:3]) {
      if (methods::is(b, "big.matrix")) expect_true(untouched(b))
    }
  }
  expect_true(untouched(gi) && untouched(gd) && untouched(go))
})
