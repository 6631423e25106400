# The user-facing R functions: argument handling, metric names, descriptors,
# query forms, prepared caches, created outputs and result helpers. The
# native routines (called with named arguments through knn() and count(),
# helper-fixtures.R) are the oracle: the R layer must hand them the right
# arguments and pass their results on unchanged. The R functions' default
# block size is 1024.

# Small integer data: exact arithmetic, many ties, rows 1 and 2 duplicated.
fixture <- function(n = 30, p = 4) {
  m <- int_data(n, p, max = 3L, seed = 7L)
  m[2, ] <- m[1, ]
  m
}

# Row counts as the user-facing functions give them (integers), also for
# the routines' results (doubles).
knn_parts <- function(res) {
  Orlivo:::with_row_counts(unclass(res)[c("index", "distance", "n_ref",
                                          "n_query")])
}
radius_parts <- function(res) {
  Orlivo:::with_row_counts(unclass(res)[c("index", "distance", "offset",
                                          "n_match", "n_ref", "n_query")])
}

test_that("metric names, prefixes and codes reach the routines as codes", {
  m <- fixture()
  x <- make_bm(m)
  cases <- list(list("euclidean", 1L), list("sqeuclidean", 2L),
                list("cosine", 3L), list("sq", 2L), list("cos", 3L),
                list(2, 2L), list(3L, 3L))
  for (case in cases) {
    got <- knn_bigmatrix(x, k = 4, metric = case[[1]], progress = FALSE)
    want <- knn(x, k = 4L, metric = case[[2]], block_size = 1024,
                exclude_self = TRUE)
    expect_identical(knn_parts(got), knn_parts(want),
                     info = format(case[[1]]))
    n <- count_within_radius(x, radius = 1, metric = case[[1]],
                             progress = FALSE)
    expect_identical(n, count(x, radius = 1, metric = case[[2]],
                              block_size = 1024, exclude_self = TRUE))
  }
  # The untouched default is Euclidean.
  expect_identical(knn_parts(knn_bigmatrix(x, k = 2, progress = FALSE)),
                   knn_parts(knn_bigmatrix(x, k = 2, metric = "euclidean",
                                           progress = FALSE)))
  for (bad in list("manhattan", "", 4, 0, NA, c("euclidean", "cosine"),
                   list(1))) {
    expect_error(knn_bigmatrix(x, k = 2, metric = bad),
                 "`metric` must be one of", class = "orlivo_argument_error")
  }
})

test_that("argument checks name the argument and run before the routines", {
  m <- fixture()
  x <- make_bm(m)
  xi <- bigmemory::big.matrix(nrow(m), ncol(m), type = "raw")
  not_raw <- function(arg) {
    paste0("`", arg, "` must store double, float, integer, short or char ",
           "values, not raw")
  }
  wide <- matrix(0, 2, ncol(m) + 1)   # the routine would refuse its width
  cases <- list(
    list(quote(knn_bigmatrix(list(1, 2), k = 2)),
         "`x` must be a numeric matrix, a data.frame of numeric columns"),
    list(quote(count_within_radius(xi, radius = 1)),
         not_raw("x")),
    list(quote(knn_prepare_bigmatrix(xi)),
         not_raw("x")),
    list(quote(knn_bigmatrix(x, query = xi, k = 2)),
         not_raw("query")),
    list(quote(knn_bigmatrix(x, query = matrix("a", 2, 4), k = 2)),
         "`query` must be a numeric matrix"),
    list(quote(knn_bigmatrix(x, query = list(1, 2), k = 2)),
         "`query` must be a numeric matrix"),
    list(quote(knn_bigmatrix(x, query = data.frame(a = 1, b = "z"), k = 2)),
         "`query` must be a data.frame of numeric columns; not numeric: b"),
    list(quote(knn_bigmatrix(x, query = wide, k = 0)),
         "`k` must be a single positive whole number"),
    list(quote(knn_bigmatrix(x, k = 2.5)),
         "`k` must be a single positive whole number"),
    list(quote(knn_bigmatrix(x, k = c(1, 2))),
         "`k` must be a single positive whole number"),
    list(quote(knn_stream_bigmatrix(x, k = NA)),
         "`k` must be a single positive whole number"),
    list(quote(knn_bigmatrix(x, k = "3")),
         "`k` must be a single positive whole number"),
    list(quote(knn_bigmatrix(x, k = 3e9)), "`k` must be at most 2147483647"),
    list(quote(count_within_radius(x, query = wide, radius = -1)),
         "`radius` must be a single non-negative finite number"),
    list(quote(radius_bigmatrix(x, radius = Inf)),
         "`radius` must be a single non-negative finite number"),
    list(quote(radius_stream_bigmatrix(x, radius = NA_real_)),
         "`radius` must be a single non-negative finite number"),
    list(quote(count_within_radius(x, radius = c(1, 2))),
         "`radius` must be a single non-negative finite number"),
    list(quote(knn_bigmatrix(x, k = 2, block_size = 0)),
         "`block_size` must be a single positive whole number"),
    list(quote(radius_bigmatrix(x, radius = 1, block_size = 1.5)),
         "`block_size` must be a single positive whole number"),
    list(quote(knn_bigmatrix(x, k = 2, progress = NA)),
         "`progress` must be TRUE or FALSE"),
    list(quote(knn_bigmatrix(x, k = 2, exclude_self = "yes")),
         "`exclude_self` must be TRUE or FALSE"),
    list(quote(radius_bigmatrix(x, radius = 1, sort = 1)),
         "`sort` must be TRUE or FALSE"),
    list(quote(knn_prepare_bigmatrix(x, validate = NULL)),
         "`validate` must be TRUE or FALSE"),
    list(quote(knn_bigmatrix(x, k = 2, prepared = list(row_cache = 1))),
         "`prepared` must be the result of knn_prepare_bigmatrix()"),
    list(quote(knn_stream_bigmatrix(x, k = 2, xpIndex = matrix(0L, 30, 2))),
         "`xpIndex` must be a big.matrix or a big.matrix.descriptor"),
    list(quote(radius_stream_bigmatrix(x, radius = 1, xpOffset = 1:31)),
         "`xpOffset` must be a big.matrix or a big.matrix.descriptor"),
    list(quote(knn_stream_bigmatrix(x, k = 2, index_type = "float")),
         "`index_type` must be \"integer\" or \"double\""),
    list(quote(knn_stream_bigmatrix(x, k = 2,
                                    backingpath = file.path(tempdir(), "no"))),
         "`backingpath` must be the path of an existing directory"),
    list(quote(radius_stream_bigmatrix(x, radius = 1, backingpath = tempdir(),
                                       prefix = "")),
         "`prefix` must be a single non-empty string")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                        class = "orlivo_argument_error")
    # The user sees the function they called.
    expect_identical(conditionCall(err)[[1]], case[[1]][[1]])
  }
})

test_that("what only the routines judge keeps their messages", {
  m <- fixture()
  x <- make_bm(m)
  cases <- list(
    list(quote(knn_bigmatrix(x, query = matrix(0, 2, 5), k = 2)),
         "Reference and query inputs must have the same number of columns"),
    list(quote(knn_bigmatrix(x, k = 30)),
         "`k` exceeds the number of available neighbours"),
    list(quote(count_within_radius(x, query = matrix(c(NA, 1, 1, 1), 1),
                                   radius = 1)),
         "Query matrix contains non-finite values"),
    list(quote(knn_stream_bigmatrix(x, query = m[0, ], k = 1)),
         "Query input must have at least one row"),
    list(quote(knn_stream_bigmatrix(
      x, k = 2, xpIndex = bigmemory::big.matrix(30, 3, type = "integer"))),
      "xpIndex has incompatible dimensions"),
    list(quote(knn_stream_bigmatrix(
      x, k = 2, xpDistance = bigmemory::big.matrix(30, 2, type = "float"))),
      "`xpDistance` big.matrix must store doubles"),
    list(quote(radius_stream_bigmatrix(
      x, radius = 1, xpIndex = bigmemory::big.matrix(1, 1, type = "integer"))),
      "xpIndex has incompatible dimensions"),
    list(quote(radius_stream_bigmatrix(
      x, radius = 1, xpOffset = bigmemory::big.matrix(30, 1))),
      "xpOffset has incompatible dimensions")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("descriptors are attached, and self-search is recognised", {
  m <- fixture()
  x <- make_bm(m)
  want_self <- knn_parts(knn_bigmatrix(x, k = 3, progress = FALSE))
  want_other <- knn_parts(knn_bigmatrix(x, k = 3, exclude_self = FALSE,
                                        progress = FALSE))
  expect_false(identical(want_self, want_other))
  for (kind in c("shared", "filebacked")) {
    xs <- make_bm(m, kind = kind)
    d <- bigmemory::describe(xs)
    expect_identical(knn_parts(knn_bigmatrix(d, k = 3, progress = FALSE)),
                     want_self, info = kind)
    # An identical descriptor describes the reference itself.
    expect_identical(knn_parts(knn_bigmatrix(d, query = d, k = 3,
                                             progress = FALSE)),
                     want_self, info = kind)
    # The same big.matrix object as `x` is the reference itself too.
    expect_identical(knn_parts(knn_bigmatrix(xs, query = xs, k = 3,
                                             progress = FALSE)),
                     want_self, info = kind)
    # A descriptor attached anew is another matrix: nothing is excluded.
    expect_identical(knn_parts(knn_bigmatrix(xs, query = d, k = 3,
                                             progress = FALSE)),
                     want_other, info = kind)
    expect_identical(knn_prepare_bigmatrix(d)$row_cache,
                     knn_prepare_bigmatrix(x)$row_cache)
    expect_identical(radius_parts(radius_bigmatrix(d, radius = 2,
                                                   progress = FALSE)),
                     radius_parts(radius_bigmatrix(x, radius = 2,
                                                   progress = FALSE)))
  }
})

test_that("every query form gives the routine's result for the same rows", {
  m <- fixture()
  x <- make_bm(m)
  qi <- m[c(3, 1, 9), ]
  qm <- qi * 1
  qm[, 1] <- qm[, 1] + 0.5
  want <- knn(x, qm, k = 4L, block_size = 1024, exclude_self = TRUE)
  mixed <- as.data.frame(qi)   # integer columns ...
  mixed[[1]] <- qm[, 1]        # ... and a double one
  # The descriptor's shared segment lives as long as this object does.
  shared <- make_bm(qm, kind = "shared")
  forms <- list(matrix = qm, data.frame = as.data.frame(qm),
                mixed_columns = mixed,
                big.matrix = make_bm(qm),
                float_big.matrix = suppressWarnings(make_bm(qm,
                                                            type = "float")),
                descriptor = bigmemory::describe(shared))
  for (name in names(forms)) {
    got <- knn_bigmatrix(x, query = forms[[name]], k = 4, progress = FALSE)
    expect_identical(knn_parts(got), knn_parts(want), info = name)
  }
  # An integer matrix and a plain vector (one query row).
  mi <- m[4:5, ]
  expect_true(is.integer(mi))
  expect_identical(
    knn_parts(knn_bigmatrix(x, query = mi, k = 2, progress = FALSE)),
    knn_parts(knn(x, mi * 1, k = 2L, block_size = 1024,
                  exclude_self = TRUE)))
  expect_identical(
    radius_parts(radius_bigmatrix(x, query = m[6, ], radius = 2,
                                  progress = FALSE)),
    radius_parts(radius_bigmatrix(x, query = m[6, , drop = FALSE], radius = 2,
                                  progress = FALSE)))
})

test_that("prepared caches are used for their metric and reference only", {
  m <- fixture()
  m[m[, 1] == 0 & m[, 2] == 0 & m[, 3] == 0 & m[, 4] == 0, 1] <- 1
  x <- make_bm(m)
  eu <- knn_prepare_bigmatrix(x)
  cs <- knn_prepare_bigmatrix(x, metric = "cosine")
  expect_s3_class(cs, "orlivo_prepared")
  expect_identical(cs$row_cache, Orlivo:::knn_prepare_bigmatrix_impl(
    x = x@address, metric = 3L, validate = TRUE)$row_cache)

  # Same results with and without the cache; the Euclidean cache serves
  # squared Euclidean searches, and a missing metric follows the cache.
  plain <- knn_bigmatrix(x, k = 3, metric = "sqeuclidean", progress = FALSE)
  expect_identical(knn_bigmatrix(x, k = 3, metric = "sqeuclidean",
                                 prepared = eu, progress = FALSE), plain)
  expect_identical(knn_bigmatrix(x, k = 3, prepared = cs, progress = FALSE),
                   knn_bigmatrix(x, k = 3, metric = "cosine",
                                 progress = FALSE))
  expect_identical(
    radius_parts(radius_bigmatrix(x, radius = 0.2, prepared = cs,
                                  progress = FALSE)),
    radius_parts(radius_bigmatrix(x, radius = 0.2, metric = 3,
                                  progress = FALSE)))

  msg <- "`prepared` was made for metric"
  expect_error(knn_bigmatrix(x, k = 3, metric = "euclidean", prepared = cs),
               msg, class = "orlivo_argument_error")
  expect_error(count_within_radius(x, radius = 1, metric = "cosine",
                                   prepared = eu),
               msg, class = "orlivo_argument_error")
  other_rows <- knn_prepare_bigmatrix(make_bm(m[-1, ]))
  other_cols <- knn_prepare_bigmatrix(make_bm(m[, -1]))
  for (p in list(other_rows, other_cols)) {
    expect_error(radius_stream_bigmatrix(x, radius = 1, prepared = p),
                 "`prepared` was made for a reference of", fixed = TRUE,
                 class = "orlivo_argument_error")
  }

  # Unvalidated caches reach the routine, which judges their values.
  z <- make_bm(rbind(m, 0))
  lax <- knn_prepare_bigmatrix(z, metric = "cosine", validate = FALSE)
  expect_error(knn_bigmatrix(z, k = 1, prepared = lax),
               "Prepared reference cache contains zero-norm rows", fixed = TRUE)
})

# Created or supplied outputs, filled like the in-memory search.
test_that("streamed k-NN fills its outputs like the in-memory search", {
  m <- fixture()
  x <- make_bm(m)
  q <- m[1:7, ] + 0.25
  want <- knn_bigmatrix(x, query = q, k = 5, metric = "sqeuclidean",
                        progress = FALSE)

  mem <- knn_stream_bigmatrix(x, query = q, k = 5, metric = 2, block_size = 3,
                              progress = FALSE)
  expect_s3_class(mem, "orlivo_knn_stream")
  expect_false(bigmemory::is.filebacked(mem$index))
  expect_identical(bigmemory::typeof(mem$index), "integer")
  expect_identical(mem$index[, ], want$index)
  expect_identical(mem$distance[, ], want$distance)
  expect_identical(c(mem$n_ref, mem$n_query), c(want$n_ref, want$n_query))

  dir <- local_dir()
  fb <- knn_stream_bigmatrix(x, query = q, k = 5, metric = 2,
                             index_type = "double", backingpath = dir,
                             prefix = "nn", progress = FALSE)
  expect_setequal(list.files(dir), c("nn_index.bin", "nn_index.desc",
                                     "nn_distance.bin", "nn_distance.desc",
                                     "nn_result.dcf"))
  back <- bigmemory::attach.big.matrix(file.path(dir, "nn_index.desc"))
  expect_identical(bigmemory::typeof(back), "double")
  expect_identical(back[, ], want$index * 1)
  dist <- bigmemory::attach.big.matrix(file.path(dir, "nn_distance.desc"))
  expect_identical(dist[, ], want$distance)

  # Existing files are never overwritten; a failed call removes what it made.
  expect_error(knn_stream_bigmatrix(x, k = 2, backingpath = dir,
                                    prefix = "nn"),
               "`backingpath` already holds nn_index.bin", fixed = TRUE,
               class = "orlivo_argument_error")
  expect_identical(back[, ], want$index * 1)
  expect_error(knn_stream_bigmatrix(x, k = 40, backingpath = dir,
                                    prefix = "big", progress = FALSE),
               "`k` exceeds the number of available neighbours", fixed = TRUE)
  expect_false(any(startsWith(list.files(dir), "big_")))

  # Supplied outputs (a descriptor among them) are written and returned;
  # xpDistance = FALSE writes no distances.
  idx <- bigmemory::big.matrix(7, 5, type = "integer", shared = TRUE)
  got <- knn_stream_bigmatrix(x, query = q, k = 5, metric = 2,
                              xpIndex = bigmemory::describe(idx),
                              xpDistance = FALSE, progress = FALSE)
  expect_identical(idx[, ], want$index)
  expect_null(got$distance)
  expect_identical(got$index[, ], want$index)
})

test_that("streamed radius search sizes its outputs by counting first", {
  m <- fixture()
  x <- make_bm(m)
  for (sorted in c(FALSE, TRUE)) {
    want <- radius_bigmatrix(x, radius = 2, sort = sorted, progress = FALSE)
    got <- radius_stream_bigmatrix(x, radius = 2, sort = sorted,
                                   block_size = 4, progress = FALSE)
    expect_s3_class(got, "orlivo_radius_stream")
    expect_identical(got$index[, 1], want$index)
    expect_identical(got$distance[, 1], want$distance)
    expect_identical(got$offset[, 1], want$offset)
    expect_identical(unclass(got)[c("n_match", "n_ref", "n_query")],
                     unclass(want)[c("n_match", "n_ref", "n_query")])
  }

  want <- radius_bigmatrix(x, radius = 2, progress = FALSE)
  dir <- local_dir()
  fb <- radius_stream_bigmatrix(x, radius = 2, xpDistance = FALSE,
                                backingpath = dir, progress = FALSE)
  expect_setequal(list.files(dir), c("radius_index.bin", "radius_index.desc",
                                     "radius_offset.bin",
                                     "radius_offset.desc",
                                     "radius_result.dcf"))
  expect_null(fb$distance)
  expect_identical(fb$index[, 1], want$index)

  # Outputs sized by the caller from counts it has: no counting here.
  n <- count_within_radius(x, radius = 2, progress = FALSE)
  total <- sum(n)
  idx <- bigmemory::big.matrix(total, 1, type = "double")
  off <- bigmemory::big.matrix(nrow(m) + 1, 1, type = "integer")
  sup <- radius_stream_bigmatrix(x, radius = 2, xpIndex = idx, xpOffset = off,
                                 progress = FALSE)
  expect_identical(idx[, 1], want$index * 1)
  expect_identical(off[, 1], as.integer(want$offset))
  expect_identical(sup$distance[, 1], want$distance)
  expect_identical(sup$n_match, n)
})

test_that("a streamed radius search without any match still succeeds", {
  m <- unique(fixture())
  x <- make_bm(m)
  dir <- local_dir()
  res <- radius_stream_bigmatrix(x, radius = 0.5, backingpath = dir,
                                 progress = FALSE)
  expect_null(res$index)
  expect_null(res$distance)
  expect_identical(res$offset[, 1], rep(1, nrow(m) + 1))
  expect_identical(res$n_match, integer(nrow(m)))
  expect_identical(c(res$n_ref, res$n_query), c(nrow(m), nrow(m)))
  expect_setequal(list.files(dir), c("radius_offset.bin",
                                     "radius_offset.desc",
                                     "radius_result.dcf"))
  expect_identical(dim(as_sparse_matrix(res)), c(nrow(m), nrow(m)))
  expect_identical(nrow(query_matches(res, 3)), 0L)

  # A caller's integer offset output is filled too; a distance output cannot
  # have the 0 rows the result needs.
  off <- bigmemory::big.matrix(nrow(m) + 1, 1, type = "integer", init = 9L)
  radius_stream_bigmatrix(x, radius = 0.5, xpOffset = off, progress = FALSE)
  expect_identical(off[, 1], rep(1L, nrow(m) + 1))
  expect_error(radius_stream_bigmatrix(x, radius = 0.5,
                                       xpDistance = bigmemory::big.matrix(1, 1),
                                       progress = FALSE),
               "xpDistance has incompatible dimensions", fixed = TRUE)
  expect_error(radius_stream_bigmatrix(
    x, radius = 0.5, xpOffset = bigmemory::big.matrix(nrow(m), 1),
    progress = FALSE), "xpOffset has incompatible dimensions", fixed = TRUE)
})

test_that("sparse matrices hold every match, explicit zeros included", {
  m <- fixture()   # rows 1 and 2 are equal: their distance is 0
  x <- make_bm(m)
  q <- m[1:6, ]
  r <- radius_bigmatrix(x, query = q, radius = 2, progress = FALSE)
  g <- as_sparse_matrix(r)
  expect_s4_class(g, "dgCMatrix")
  expect_identical(dim(g), c(6L, nrow(m)))
  expect_identical(length(g@x), length(r$index))
  expect_true(any(g@x == 0))
  i <- rep(seq_len(6), r$n_match)
  expect_identical(g[cbind(i, r$index)], r$distance)
  expect_identical(tabulate(g@i + 1L, 6L), r$n_match)

  nn <- knn_bigmatrix(x, query = q, k = 3, progress = FALSE)
  gk <- as_sparse_matrix(nn)
  expect_identical(length(gk@x), 6L * 3L)
  expect_identical(gk[cbind(rep(1:6, 3), as.vector(nn$index))],
                   as.vector(nn$distance))
  expect_identical(gk[1, 2], 0)   # query row 1 finds its duplicate, row 2

  expect_identical(as_sparse_matrix(knn_stream_bigmatrix(
    x, query = q, k = 3, progress = FALSE)), gk)
  expect_identical(as_sparse_matrix(radius_stream_bigmatrix(
    x, query = q, radius = 2, progress = FALSE)), g)
  expect_error(as_sparse_matrix(radius_stream_bigmatrix(
    x, query = q, radius = 2, xpDistance = FALSE, progress = FALSE)),
    "has no distances")
  expect_error(as_sparse_matrix(list(index = 1)), "must be a result of",
               class = "orlivo_argument_error")
})

test_that("query_matches() and as.list() give each query row's slice", {
  m <- fixture()
  x <- make_bm(m)
  r <- radius_bigmatrix(x, radius = 2, sort = TRUE, progress = FALSE)
  rows <- as.list(r)
  expect_length(rows, nrow(m))
  for (i in c(1, 2, 15, nrow(m))) {
    slice <- seq_len(r$n_match[i]) + r$offset[i] - 1
    want <- data.frame(index = r$index[slice], distance = r$distance[slice])
    expect_identical(rows[[i]], want)
    expect_identical(query_matches(r, i), want)
  }
  rs <- radius_stream_bigmatrix(x, radius = 2, sort = TRUE, progress = FALSE)
  expect_identical(as.list(rs), rows)
  expect_identical(query_matches(rs, 17), rows[[17]])

  nn <- knn_bigmatrix(x, k = 4, progress = FALSE)
  kl <- as.list(nn)
  expect_identical(kl[[9]], data.frame(index = nn$index[9, ],
                                       distance = nn$distance[9, ]))
  ks <- knn_stream_bigmatrix(x, k = 4, progress = FALSE)
  expect_identical(query_matches(ks, 9), kl[[9]])
  expect_identical(as.list(ks), kl)
  for (bad in list(0, nrow(m) + 1, 1.5, c(1, 2), NA)) {
    expect_error(query_matches(nn, bad), "`i` must be a single whole number",
                 class = "orlivo_argument_error")
  }
})

test_that("results print a summary and the first rows", {
  m <- fixture()
  x <- make_bm(m)
  expect_output(print(knn_prepare_bigmatrix(x, "cosine")),
                "metric \"cosine\": 30 rows x 4 columns")
  expect_output(print(knn_bigmatrix(x, k = 2, progress = FALSE)),
                "2-nearest neighbours \\(euclidean\\) of 30 query rows")
  r <- radius_bigmatrix(x, radius = 2, progress = FALSE)
  expect_output(print(r), sprintf("%d matches for 30 query rows",
                                  length(r$index)))
  dir <- local_dir()
  expect_output(print(knn_stream_bigmatrix(x, k = 2, backingpath = dir,
                                           progress = FALSE)),
                "file-backed.*knn_index.bin")
  expect_output(print(radius_stream_bigmatrix(x, radius = 0.1,
                                              exclude_self = TRUE,
                                              progress = FALSE)),
                "offset: +31 x 1 double big.matrix \\(in memory\\)")
})
