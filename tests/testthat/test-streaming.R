# Results streamed into caller-supplied big.matrix outputs: the same cells as
# the in-memory results, the output checks before any write, and the rows
# that stay written when a later query block fails.

addr <- function(b) if (methods::is(b, "big.matrix")) b@address else b

knn <- function(x, query_matrix = NULL, k = 1L, metric = 1L,
                exclude_self = FALSE) {
  Orlivo:::knn_bigmatrix_impl(addr(x), NULL, metric, NULL, query_matrix, k,
                              3, exclude_self, FALSE)
}

knn_stream <- function(x, xpIndex, xpDistance = NULL, query_matrix = NULL,
                       query = NULL, k = 1L, metric = 1L, block_size = 3,
                       exclude_self = FALSE, progress = FALSE) {
  Orlivo:::knn_stream_bigmatrix_impl(addr(x), NULL, metric, addr(query),
                                     query_matrix, addr(xpIndex),
                                     addr(xpDistance), k, block_size,
                                     exclude_self, progress)
}

within <- function(x, query_matrix = NULL, radius = 1, metric = 1L,
                   exclude_self = FALSE, sort_matches = FALSE) {
  Orlivo:::radius_bigmatrix_impl(addr(x), NULL, metric, NULL, query_matrix,
                                 radius, 3, exclude_self, sort_matches, FALSE)
}

radius_stream <- function(x, xpIndex, xpDistance = NULL, xpOffset,
                          query_matrix = NULL, radius = 1, metric = 1L,
                          block_size = 3, exclude_self = FALSE,
                          sort_matches = FALSE, progress = FALSE) {
  Orlivo:::radius_stream_bigmatrix_impl(addr(x), NULL, metric, NULL,
                                        query_matrix, addr(xpIndex),
                                        addr(xpDistance), addr(xpOffset),
                                        radius, block_size, exclude_self,
                                        sort_matches, progress)
}

# An output prefilled with a sentinel, so that unwritten cells show.
out <- function(nrow, ncol, type = "integer", init = -5, ...) {
  bigmemory::big.matrix(nrow, ncol, type = type, init = init, ...)
}

untouched <- function(b, init = -5) all(b[, , drop = FALSE] == init)

null_ptr <- function(b) unserialize(serialize(b@address, NULL))

as_double_matrix <- function(m) {
  storage.mode(m) <- "double"
  m
}

test_that("streamed k-NN outputs hold the in-memory result cell by cell", {
  set.seed(31)
  data <- matrix(rnorm(25 * 4), 25)
  query <- matrix(rnorm(11 * 4), 11)
  x <- make_bm(data)
  for (metric in 1:3) {
    for (self in c(FALSE, TRUE)) {
      q <- if (self) NULL else query
      mem <- knn(x, q, k = 4L, metric = metric, exclude_self = self)
      n_query <- nrow(mem$index)
      for (type in c("integer", "double")) {
        expected_index <- if (type == "integer") mem$index else
          as_double_matrix(mem$index)
        info <- paste(metric, self, type)
        xi <- out(n_query, 4, type)
        xd <- out(n_query, 4, "double")
        res <- knn_stream(x, xi, xd, q, k = 4L, metric = metric,
                          exclude_self = self)
        expect_identical(res, list(n_ref = 25, n_query = as.numeric(n_query)))
        expect_identical(xi[, ], expected_index, info = info)
        expect_identical(xd[, ], mem$distance, info = info)
        # without a distance output only the index is written
        xi <- out(n_query, 4, type)
        xd <- out(n_query, 4, "double")
        knn_stream(x, xi, NULL, q, k = 4L, metric = metric,
                   exclude_self = self)
        expect_identical(xi[, ], expected_index, info = info)
        # a distance output whose pointer lost its address counts as none
        knn_stream(x, xi, null_ptr(xd), q, k = 4L, metric = metric,
                   exclude_self = self)
        expect_true(untouched(xd))
      }
    }
  }
})

test_that("streamed k-NN outputs of every storage layout get the same cells", {
  data <- int_data(20, 3, max = 5, seed = 32)
  x <- make_bm(data)
  mem <- knn(x, k = 3L, exclude_self = TRUE)
  n <- 20
  # views with row offset 3 and column offset 2 in larger parents
  index_parent <- out(n + 5, 6, "integer", shared = TRUE)
  distance_parent <- out(n + 5, 6, "double", separated = TRUE, shared = TRUE)
  view_of <- function(b) {
    bigmemory::sub.big.matrix(b, firstRow = 4, lastRow = n + 3, firstCol = 3,
                              lastCol = 5)
  }
  xi <- view_of(index_parent)
  xd <- view_of(distance_parent)
  knn_stream(x, xi, xd, k = 3L, exclude_self = TRUE)
  expect_identical(index_parent[4:(n + 3), 3:5], mem$index)
  expect_identical(distance_parent[4:(n + 3), 3:5], mem$distance)
  index_parent[4:(n + 3), 3:5] <- -5L
  distance_parent[4:(n + 3), 3:5] <- -5
  expect_true(untouched(index_parent))
  expect_true(untouched(distance_parent))

  dir <- tempfile("orlivo-out-")
  dir.create(dir)
  layouts <- list(
    list(out(n, 3, "integer", separated = TRUE),
         out(n, 3, "double", separated = TRUE)),
    list(out(n, 3, "double", shared = TRUE), out(n, 3, "double", shared = TRUE)),
    list(out(n, 3, "double", backingfile = "i.bin", descriptorfile = "i.desc",
             backingpath = dir),
         out(n, 3, "double", separated = TRUE, backingfile = "d.bin",
             descriptorfile = "d.desc", backingpath = dir))
  )
  for (layout in layouts) {
    knn_stream(x, layout[[1]], layout[[2]], k = 3L, exclude_self = TRUE)
    expect_identical(as_double_matrix(layout[[1]][, ]),
                     as_double_matrix(mem$index))
    expect_identical(layout[[2]][, ], mem$distance)
  }
})

test_that("the streamed k-NN checks its outputs in order before writing anything", {
  x <- make_bm(int_data(8, 2, max = 4, seed = 33))
  gi <- out(8, 2)
  gd <- out(8, 2, "double")
  ptr_error <- function(type) {
    sprintf("Expecting an external pointer: [type=%s].", type)
  }
  index_dims <- "xpIndex has incompatible dimensions"
  cases <- list(
    list(list(NULL, gd), ptr_error("NULL")),
    list(list(gi, 5), ptr_error("double")),
    list(list(NULL, 5), ptr_error("NULL")),
    # both pointers are taken before either address is looked at
    list(list(null_ptr(gi), 5), ptr_error("double")),
    list(list(null_ptr(gi), gd), "Null big.matrix pointer for `xpIndex`"),
    list(list(out(2, 8), gd), index_dims),
    list(list(out(8, 3), gd), index_dims),
    list(list(out(8, 2, "float"), gd),
         "xpIndex big.matrix must store integers or doubles"),
    list(list(out(8, 2, "short"), gd),
         "xpIndex big.matrix must store integers or doubles"),
    list(list(gi, out(7, 2, "double")), "xpDistance has incompatible dimensions"),
    list(list(gi, out(8, 2, "integer")),
         "`xpDistance` big.matrix must store doubles"),
    list(list(gi, out(8, 2, "float")),
         "`xpDistance` big.matrix must store doubles"),
    list(list(out(2, 8), out(8, 2, "integer")), index_dims),
    list(list(out(8, 2, "float"), out(7, 2, "double")),
         "xpIndex big.matrix must store integers or doubles"),
    list(list(gi, out(7, 2, "integer")), "xpDistance has incompatible dimensions"),
    # k below 1 shows as a mismatch with the index output
    list(list(gi, gd, k = 0L), index_dims),
    # the outputs are checked before the driver's own checks and before
    # the first query block is read
    list(list(out(2, 8), gd, block_size = 0), index_dims),
    list(list(NULL, gd, query_matrix = matrix(NaN, 8, 2)), ptr_error("NULL")),
    list(list(out(8, 9), out(8, 9, "double"), k = 9L),
         "`k` exceeds the number of available neighbours"),
    list(list(out(8, 2), gd, block_size = 0),
         "`block_size` must be strictly positive")
  )
  for (case in cases) {
    args <- c(list(x), case[[1]])
    names(args)[1:3] <- c("x", "xpIndex", "xpDistance")
    if (is.null(args$k)) args$k <- 2L
    expect_error(do.call(knn_stream, args), case[[2]], fixed = TRUE,
                 info = case[[2]])
    for (b in case[[1]][1:2]) {
      if (methods::is(b, "big.matrix")) expect_true(untouched(b))
    }
  }
  expect_true(untouched(gi) && untouched(gd))
  # the reference is bound before any output is looked at
  expect_error(knn_stream("junk", NULL, 5, k = 2L),
               ptr_error("character"), fixed = TRUE)
})

test_that("rows of finished query blocks stay written when a later block fails", {
  x <- make_bm(int_data(10, 2, max = 4, seed = 34) + 1)
  query <- int_data(9, 2, max = 4, seed = 35) + 1
  nan_query <- query
  nan_query[7, 2] <- NaN
  zero_query <- query
  zero_query[8, ] <- 0
  cases <- list(
    list(nan_query, 1L, "Query matrix contains non-finite values"),
    list(zero_query, 3L,
         "Cosine distance is undefined for zero-norm query rows")
  )
  for (case in cases) {
    # blocks of 3: rows 1-6 are finished before the block of rows 7-9 fails
    mem <- knn(x, query[1:6, ], k = 2L, metric = case[[2]])
    for (type in c("integer", "double")) {
      xi <- out(9, 2, type)
      xd <- out(9, 2, "double")
      expect_error(knn_stream(x, xi, xd, case[[1]], k = 2L,
                              metric = case[[2]]),
                   case[[3]], fixed = TRUE)
      expect_identical(as_double_matrix(xi[1:6, ]),
                       as_double_matrix(mem$index))
      expect_identical(xd[1:6, ], mem$distance)
      expect_true(all(xi[7:9, ] == -5) && all(xd[7:9, ] == -5))
    }
  }
  # the same through a query big.matrix
  xi <- out(9, 2)
  expect_error(knn_stream(x, xi, query = make_bm(nan_query), k = 2L,
                          block_size = 2),
               "Query matrix contains non-finite values", fixed = TRUE)
  expect_identical(xi[1:6, ], knn(x, query[1:6, ], k = 2L)$index)
  expect_true(all(xi[7:9, ] == -5))
})

test_that("streamed radius outputs hold the in-memory result", {
  data <- int_data(24, 3, max = 4, seed = 36) - 2
  data[rowSums(data^2) == 0, ] <- 1
  x <- make_bm(data)
  query <- data[c(3, 9, 1, 20, 5), ] + c(1, 0, 0, 0, -1)
  query[rowSums(query^2) == 0, ] <- 2
  for (metric in 1:3) {
    r <- c(2, 3, 0.4)[metric]
    for (self in c(FALSE, TRUE)) {
      q <- if (self) NULL else query
      for (sort in c(FALSE, TRUE)) {
        mem <- within(x, q, r, metric, exclude_self = self,
                      sort_matches = sort)
        total <- length(mem$index)
        n_query <- length(mem$n_match)
        expect_gt(total, n_query)
        for (index_type in c("integer", "double")) {
          for (offset_type in c("double", "integer")) {
            info <- paste(metric, self, sort, index_type, offset_type)
            xi <- out(total, 1, index_type)
            xd <- out(total, 1, "double")
            xo <- out(n_query + 1, 1, offset_type)
            res <- radius_stream(x, xi, xd, xo, q, r, metric,
                                 exclude_self = self, sort_matches = sort)
            expect_identical(res, mem[c("n_match", "n_ref", "n_query")])
            expect_identical(as.double(xi[, 1]), as.double(mem$index),
                             info = info)
            expect_identical(as.double(xo[, 1]), mem$offset, info = info)
            expect_identical(xd[, 1], mem$distance, info = info)
            expect_identical(typeof(xi[, 1]), index_type)
          }
        }
        # without distances, or with a distance pointer that lost its address
        for (xd in list(NULL, null_ptr(out(total, 1, "double")))) {
          xi <- out(total, 1)
          xo <- out(n_query + 1, 1)
          radius_stream(x, xi, xd, xo, q, r, metric, exclude_self = self,
                        sort_matches = sort)
          expect_identical(xi[, 1], mem$index)
          expect_identical(xo[, 1], as.integer(mem$offset))
        }
      }
    }
  }

  # separated outputs and views with row offset 2
  mem <- within(x, radius = 2, sort_matches = TRUE)
  total <- length(mem$index)
  parent <- out(total + 4, 2, "double", shared = TRUE)
  xi <- bigmemory::sub.big.matrix(parent, firstRow = 3, lastRow = total + 2,
                                  firstCol = 2, lastCol = 2)
  xo <- out(25, 1, separated = TRUE)
  xd <- out(total, 1, "double", separated = TRUE)
  radius_stream(x, xi, xd, xo, radius = 2, sort_matches = TRUE)
  expect_identical(parent[3:(total + 2), 2], as.double(mem$index))
  expect_identical(xo[, 1], as.integer(mem$offset))
  expect_identical(xd[, 1], mem$distance)
  parent[3:(total + 2), 2] <- -5
  expect_true(untouched(parent))
})

test_that("streamed radius outputs are checked after the first pass, before any write", {
  data <- int_data(9, 2, max = 3, seed = 37)
  x <- make_bm(data)
  mem <- within(x, radius = 1)
  total <- length(mem$index)
  gi <- out(total, 1)
  gd <- out(total, 1, "double")
  go <- out(10, 1)
  ptr_error <- function(type) {
    sprintf("Expecting an external pointer: [type=%s].", type)
  }
  index_dims <- "xpIndex has incompatible dimensions"
  cases <- list(
    list(list(out(total + 1, 1), gd, go), index_dims),
    list(list(out(total, 2), gd, go), index_dims),
    list(list(NULL, gd, go), ptr_error("NULL")),
    list(list(gi, "a", go), ptr_error("character")),
    list(list(gi, gd, NULL), ptr_error("NULL")),
    list(list(null_ptr(gi), gd, go), "Null big.matrix pointer for `xpIndex`"),
    list(list(out(total, 1, "float"), gd, go),
         "xpIndex big.matrix must store integers or doubles"),
    list(list(gi, out(total - 1, 1, "double"), go),
         "xpDistance has incompatible dimensions"),
    list(list(gi, out(total, 1, "float"), go),
         "`xpDistance` big.matrix must store doubles"),
    list(list(gi, out(total, 1, "integer"), go),
         "`xpDistance` big.matrix must store doubles"),
    list(list(gi, gd, out(9, 1)), "xpOffset has incompatible dimensions"),
    list(list(gi, gd, out(10, 2)), "xpOffset has incompatible dimensions"),
    list(list(gi, gd, null_ptr(go)), "Null big.matrix pointer for `xpOffset`"),
    list(list(gi, gd, out(10, 1, "short")),
         "xpOffset big.matrix must store integers or doubles"),
    # every pointer is taken before any output is checked
    list(list(out(total + 1, 1), "a", go), ptr_error("character")),
    list(list(out(total + 1, 1), gd, NULL), ptr_error("NULL")),
    # then xpIndex, xpDistance and xpOffset, in that order
    list(list(out(total, 1, "float"), out(total - 1, 1, "double"), go),
         "xpIndex big.matrix must store integers or doubles"),
    list(list(gi, out(total - 1, 1, "float"), out(9, 1)),
         "xpDistance has incompatible dimensions"),
    list(list(gi, out(total, 1, "float"), out(9, 1)),
         "`xpDistance` big.matrix must store doubles"),
    # the first pass comes before every output check
    list(list(NULL, NULL, NULL, radius = NaN),
         "`radius` must be a single non-negative finite number"),
    list(list(NULL, NULL, NULL, query_matrix = matrix(c(1, NA), 1)),
         "Query matrix contains non-finite values"),
    # no match at all needs index and distance outputs of 0 rows
    list(list(out(1, 1), out(1, 1, "double"), go, radius = 0,
              query_matrix = data + 100), index_dims)
  )
  for (case in cases) {
    args <- c(list(x), case[[1]])
    names(args)[1:4] <- c("x", "xpIndex", "xpDistance", "xpOffset")
    expect_error(do.call(radius_stream, args), case[[2]], fixed = TRUE,
                 info = case[[2]])
    for (b in case[[1]][1:3]) {
      if (methods::is(b, "big.matrix")) expect_true(untouched(b))
    }
  }
  expect_true(untouched(gi) && untouched(gd) && untouched(go))
})

test_that("streamed searches print the progress line of their writing pass", {
  x <- make_bm(int_data(10, 2, max = 4, seed = 38))
  line <- paste0("\rProcessed 4 / 10 query rows",
                 "\rProcessed 8 / 10 query rows",
                 "\rProcessed 10 / 10 query rows")
  for (progress in c(TRUE, FALSE)) {
    expected <- if (progress) line else character(0)
    xi <- out(10, 2)
    expect_identical(
      capture.output(res <- knn_stream(x, xi, k = 2L, block_size = 4,
                                       exclude_self = TRUE,
                                       progress = progress)),
      expected)
    total <- length(within(x, radius = 2)$index)
    xi <- out(total, 1)
    xo <- out(11, 1)
    expect_identical(
      capture.output(res <- radius_stream(x, xi, NULL, xo, radius = 2,
                                          block_size = 4,
                                          progress = progress)),
      expected)
  }
})
