# Every routine, every argument, every kind of wrong R value: the call must
# end in an R error with its exact message and never crash the session or
# change the caller's matrices. Values the routines
# legitimately accept in place of a proper one (NA for a flag, odd numbers
# for the block size, a lost pointer for the optional distance output) must
# give the same result as their proper counterpart.
#
# External pointers to objects other than a big.matrix are not passed here:
# the native side cannot tell them apart from a big.matrix, so rejecting them
# is the job of the R functions that call the routines.

test_that("wrong values for every argument of every routine give R errors", {
  # The fixtures cast into integer, float and short storage on purpose.
  loadNamespace("bigmemory")
  old <- options(bigmemory.typecast.warning = FALSE)
  on.exit(options(old), add = TRUE)
  ref <- int_data(8, 2, seed = 11) + 1
  qmat <- int_data(5, 2, seed = 12) + 1
  x <- make_bm(ref)
  q <- make_bm(qmat)
  k <- 2L
  radius <- 2
  total <- length(ref_radius(ref, qmat, radius = radius)$index)
  expect_gt(total, 0)
  knn_idx <- make_bm(matrix(0L, 5, k), type = "integer")
  knn_dst <- make_bm(matrix(0, 5, k))
  r_idx <- make_bm(matrix(0, total, 1))
  r_dst <- make_bm(matrix(0, total, 1))
  r_off <- make_bm(matrix(0L, 6, 1), type = "integer")

  common <- list(x = x@address, ref_cache = NULL, metric = 1L,
                 query = q@address, query_matrix = NULL)
  base <- list(
    knn_prepare_bigmatrix_impl = list(x = x@address, metric = 1L,
                                      validate = TRUE),
    knn_bigmatrix_impl = c(common, list(k = k, block_size = 3,
                                        exclude_self = TRUE,
                                        progress = FALSE)),
    knn_stream_bigmatrix_impl = c(common, list(
      xpIndex = knn_idx@address, xpDistance = knn_dst@address, k = k,
      block_size = 3, exclude_self = TRUE, progress = FALSE)),
    count_within_radius_impl = c(common, list(
      radius = radius, block_size = 3, exclude_self = TRUE,
      progress = FALSE)),
    radius_bigmatrix_impl = c(common, list(
      radius = radius, block_size = 3, exclude_self = TRUE,
      sort_matches = TRUE, progress = FALSE)),
    radius_stream_bigmatrix_impl = c(common, list(
      xpIndex = r_idx@address, xpDistance = r_dst@address,
      xpOffset = r_off@address, radius = radius, block_size = 3,
      exclude_self = TRUE, sort_matches = TRUE, progress = FALSE)))

  # A pointer whose address was lost, as after saving and reloading a
  # workspace, and a big.matrix of an element type no role accepts.
  lost <- unserialize(serialize(make_bm(ref)@address, NULL))
  raws <- bigmemory::big.matrix(nrow(ref), ncol(ref), type = "raw")
  values <- list(
    null = NULL, na = NA, string = "a", list = list(1), s4 = x,
    empty = numeric(0), pair = c(1, 2), lost = lost, nan = NaN,
    negative = -1, infinite = Inf, zero = 0, huge = 2^64,
    raws = raws@address,
    frame = data.frame(a = 1, b = 2),
    prepared = Orlivo:::knn_prepare_bigmatrix_impl(x@address, 1L, TRUE),
    nan_cache = rep(NaN, nrow(ref)), char_matrix = matrix("a", 2, 2),
    no_rows = matrix(numeric(0), 0, 2), wide = matrix(1, 2, 3),
    na_matrix = matrix(NA_real_, 1, 2))

  ptr <- function(type) {
    sprintf("Expecting an external pointer: [type=%s].", type)
  }
  conv <- function(type, target) {
    sprintf("Not compatible with requested type: [type=%s; target=%s].",
            type, target)
  }
  extent <- function(n) sprintf("Expecting a single value: [extent=%i].", n)
  same_as <- function(value) list(value = value)
  # An outcome that depends on the routine: `knn` for the in-memory k-NN,
  # `knn_stream` for the streamed one (which checks its outputs, n_query x
  # k, before the search's own checks) and `radius` for the three radius
  # routines.
  per_routine <- function(knn, knn_stream = knn, radius = knn) {
    structure(list(knn = knn, knn_stream = knn_stream, radius = radius),
              class = "per_routine")
  }
  outcome <- function(want, routine) {
    if (!inherits(want, "per_routine")) return(want)
    switch(routine,
           knn_bigmatrix_impl = want$knn,
           knn_stream_bigmatrix_impl = want$knn_stream,
           want$radius)
  }
  index_dims <- "xpIndex has incompatible dimensions"
  bad_k <- per_routine("`k` must be strictly positive", index_dims)
  # Block sizes that convert to 0 (NA, NaN, negative values, 0): the k-NN
  # routines refuse them and the radius routines take blocks of one row.
  # Infinite and huge ones saturate and take everything in one block.
  no_block <- per_routine("`block_size` must be strictly positive",
                          radius = same_as(1))

  # Expected outcome per argument and value: a message, or a value that
  # must give the same result.
  pointer_cases <- function(name, null_ok = FALSE, lost_ok = FALSE,
                            raws_msg = NULL) {
    cases <- list(na = ptr("logical"), string = ptr("character"),
                  list = ptr("list"), s4 = ptr("S4"), empty = ptr("double"),
                  lost = sprintf("Null big.matrix pointer for `%s`", name))
    if (!null_ok) cases$null <- ptr("NULL")
    if (lost_ok) cases$lost <- same_as(NULL)
    if (!is.null(raws_msg)) cases$raws <- raws_msg
    cases
  }
  scalar_cases <- function(target) {
    list(null = extent(0), string = conv("character", target),
         list = conv("list", target), s4 = conv("S4", target),
         empty = extent(0), pair = extent(2),
         lost = conv("externalptr", target))
  }
  unsupported <- "Unsupported metric code"
  bad_radius <- "`radius` must be a single non-negative finite number"
  expected <- list(
    x = pointer_cases("x", raws_msg = paste(
      "Unsupported reference big.matrix type.",
      "Use a double- or float-based big.matrix.")),
    query = pointer_cases("query", null_ok = TRUE, raws_msg = paste(
      "Unsupported query big.matrix type.",
      "Use a double- or float-based big.matrix.")),
    xpIndex = pointer_cases("xpIndex"),
    xpOffset = pointer_cases("xpOffset"),
    xpDistance = pointer_cases("xpDistance", null_ok = TRUE, lost_ok = TRUE),
    ref_cache = list(
      na = "Prepared reference cache has incompatible length",
      string = conv("character", "double"), list = conv("list", "double"),
      s4 = conv("S4", "double"), lost = conv("externalptr", "double"),
      empty = "Prepared reference cache has incompatible length",
      prepared = conv("list", "double"),
      nan_cache = "Prepared reference cache contains non-finite values"),
    query_matrix = list(
      na = "Not a matrix.", empty = "Not a matrix.",
      string = conv("character", "double"), list = conv("list", "double"),
      s4 = conv("S4", "double"), lost = conv("externalptr", "double"),
      frame = conv("list", "double"),
      char_matrix = conv("character", "double"),
      no_rows = per_routine("Query input must have at least one row",
                            index_dims),
      wide = per_routine(paste("Reference and query inputs must have the",
                               "same number of columns"), index_dims),
      na_matrix = per_routine("Query matrix contains non-finite values",
                              index_dims)),
    metric = c(scalar_cases("integer"), list(
      na = unsupported, nan = unsupported, zero = unsupported,
      negative = unsupported, huge = unsupported)),
    k = c(scalar_cases("integer"), list(
      na = bad_k, nan = bad_k, zero = bad_k, negative = bad_k,
      huge = bad_k)),
    radius = c(scalar_cases("double"), list(
      na = bad_radius, nan = bad_radius, negative = bad_radius,
      infinite = bad_radius)),
    block_size = c(scalar_cases("double"), list(
      na = no_block, nan = no_block, negative = no_block, zero = no_block,
      infinite = same_as(1e6), huge = same_as(1e6))))
  flag_cases <- c(scalar_cases("logical"), list(na = same_as(TRUE)))
  for (flag in c("validate", "exclude_self", "sort_matches", "progress")) {
    expected[[flag]] <- flag_cases
  }

  run <- function(routine, args) {
    fn <- utils::getFromNamespace(routine, "Orlivo")
    result <- NULL
    # Progress lines and R's coercion warnings are not under test here.
    utils::capture.output(
      result <- tryCatch(suppressWarnings(do.call(fn, args)),
                         error = function(e) e))
    result
  }

  for (routine in names(base)) {
    for (arg in names(base[[routine]])) {
      for (label in names(expected[[arg]])) {
        args <- base[[routine]]
        args[arg] <- list(values[[label]])
        got <- run(routine, args)
        want <- outcome(expected[[arg]][[label]], routine)
        info <- paste(routine, arg, label)
        if (is.character(want)) {
          expect_true(inherits(got, "error"), info = info)
          if (inherits(got, "error")) {
            expect_identical(conditionMessage(got), want, info = info)
          }
        } else {
          alt <- base[[routine]]
          alt[arg] <- list(want$value)
          expect_identical(got, run(routine, alt), info = info)
        }
      }
    }
  }

  # None of the failed calls touched the inputs.
  expect_identical(x[, ], ref)
  expect_identical(q[, ], qmat)
})
