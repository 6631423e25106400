# Results of a batch of the reference's rows (`query_rows`): what they say
# they hold, how readers number and refuse rows, the adapters that need a
# whole self-search, and combining batches into the whole result.

# Small integer data with ties; rows 1 and 2 duplicated.
batch_fixture <- function() {
  m <- int_data(24, 3, max = 3L, seed = 5L)
  m[2, ] <- m[1, ]
  m
}

batch_search <- function(fun, x, rows = NULL, ...) {
  switch(fun,
    knn = knn_bigmatrix(x, k = 3, query_rows = rows, progress = FALSE, ...),
    knn_stream = knn_stream_bigmatrix(x, k = 3, query_rows = rows,
                                      progress = FALSE, ...),
    radius = radius_bigmatrix(x, radius = 1.5, query_rows = rows,
                              progress = FALSE, ...),
    radius_stream = radius_stream_bigmatrix(x, radius = 1.5, query_rows = rows,
                                            progress = FALSE, ...))
}

test_that("batch readers use the reference's row numbers, refuse other rows", {
  x <- make_bm(batch_fixture())
  rows <- c(6, 11)
  for (fun in c("knn", "knn_stream", "radius", "radius_stream")) {
    whole <- batch_search(fun, x)
    b <- batch_search(fun, x, rows)
    edges <- as.data.frame(whole)
    want <- edges[edges$query >= 6 & edges$query <= 11, ]
    rownames(want) <- NULL
    expect_identical(as.data.frame(b), want, info = fun)
    expect_identical(query_matches(b, 8), query_matches(whole, 8), info = fun)
    expect_identical(as.list(b), stats::setNames(as.list(whole)[6:11], 6:11),
                     info = fun)
    g <- as_sparse_matrix(b)
    expect_identical(dim(g), c(24L, 24L), info = fun)
    expect_identical(g[6:11, ], as_sparse_matrix(whole)[6:11, ], info = fun)
    expect_identical(Matrix::nnzero(g[-(6:11), ]), 0L, info = fun)
    for (i in c(5, 12)) {
      expect_error(query_matches(b, i),
                   "from 6 to 11: the result is a batch of `query_rows`",
                   fixed = TRUE, class = "orlivo_argument_error", info = fun)
    }
    shown <- utils::capture.output(print(b))
    expect_true(any(grepl("query rows 6 to 11 (the reference's rows)", shown,
                          fixed = TRUE)), info = fun)
  }
  # The first query rows shown are the batch's, under their own numbers.
  shown <- utils::capture.output(print(batch_search("knn", x, rows)))
  expect_true(any(startsWith(shown, "[6,]")))
  shown <- utils::capture.output(print(batch_search("radius", x, rows)))
  expect_true(any(startsWith(shown, "  query row 6:")))
})

test_that("a streamed k-NN batch leaves NA outside it; its record keeps it", {
  dir <- local_dir()
  x <- make_bm(batch_fixture())
  b <- knn_stream_bigmatrix(x, k = 3, query_rows = c(6, 11), backingpath = dir,
                            prefix = "b", progress = FALSE)
  whole <- knn_bigmatrix(x, k = 3, progress = FALSE)
  for (part in c("index", "distance")) {
    expect_true(all(is.na(b[[part]][-(6:11), ])), info = part)
    expect_identical(b[[part]][6:11, ], whole[[part]][6:11, ], info = part)
  }
  r <- radius_stream_bigmatrix(x, radius = 1.5, query_rows = c(20, 24),
                               backingpath = dir, prefix = "r",
                               progress = FALSE)
  for (made in list(b, r)) {
    prefix <- if (inherits(made, "orlivo_knn_stream")) "b" else "r"
    back <- attach_result(prefix, dir)
    info <- c("query_rows", "self_search", "exclude_self")
    expect_identical(attributes(back)[info], attributes(made)[info])
    expect_identical(as.data.frame(back), as.data.frame(made))
  }
  # A record that names rows the outputs cannot hold is refused.
  path <- file.path(dir, "r_result.dcf")
  writeLines(sub("^query_rows: .*", "query_rows: 19 24", readLines(path)),
             path)
  expect_error(attach_result("r", dir), "does not match the outputs",
               class = "orlivo_result_error")
})

test_that("the dbscan objects are made of whole self-searches only", {
  skip_if_not_installed("dbscan")
  m <- batch_fixture()
  x <- make_bm(m)
  refused <- list(
    list(knn_bigmatrix(x, k = 3, query_rows = c(1, 12), progress = FALSE),
         "is a batch of `query_rows` holding the query rows 1 to 12 of 24"),
    list(knn_stream_bigmatrix(x, k = 3, query_rows = c(13, 24),
                              progress = FALSE),
         "combine the batches of a whole self-search with rbind_results()"),
    list(knn_bigmatrix(x, query = m, k = 3, progress = FALSE),
         "`x` must be a self-search (no `query`)"),
    list(knn_bigmatrix(x, k = 3, exclude_self = FALSE, progress = FALSE),
         "`exclude_self = FALSE`"),
    list(radius_bigmatrix(x, radius = 1, query_rows = c(2, 24),
                          progress = FALSE),
         "holding the query rows 2 to 24 of 24"),
    list(radius_bigmatrix(x, query = x, radius = 1, exclude_self = FALSE,
                          progress = FALSE),
         "`exclude_self = FALSE`")
  )
  for (case in refused) {
    adapt <- if (inherits(case[[1]], c("orlivo_knn", "orlivo_knn_stream"))) {
      as_kNN
    } else {
      as_frNN
    }
    expect_error(adapt(case[[1]]), case[[2]], fixed = TRUE,
                 class = "orlivo_argument_error")
  }
  # A batch of every row is the whole self-search.
  all_rows <- knn_stream_bigmatrix(x, k = 3, query_rows = c(1, 24),
                                   progress = FALSE)
  expect_identical(as_kNN(all_rows), as_kNN(knn_bigmatrix(x, k = 3,
                                                          progress = FALSE)))
})

test_that("rbind_results() puts batches together as the whole search", {
  x <- make_bm(batch_fixture())
  tiles <- list(c(13, 24), c(1, 5), c(6, 12))
  for (fun in c("knn", "radius", "radius_stream")) {
    parts <- lapply(tiles, function(rows) batch_search(fun, x, rows))
    whole <- batch_search(sub("_stream", "", fun), x)
    expect_identical(rbind_results(parts), whole, info = fun)
    expect_identical(do.call(rbind_results, parts), whole, info = fun)
  }
  # Streamed k-NN batches: into one set of outputs they stay streamed, each
  # into its own they are read into memory, also mixed with in-memory ones.
  first <- batch_search("knn_stream", x, tiles[[1]])
  shared <- c(list(first), lapply(tiles[-1], function(rows) {
    batch_search("knn_stream", x, rows, xpIndex = first$index,
                 xpDistance = first$distance)
  }))
  combined <- rbind_results(shared)
  expect_s3_class(combined, "orlivo_knn_stream")
  expect_identical(combined$index[, ], batch_search("knn", x)$index)
  expect_identical(attr(combined, "query_rows"), "all")
  mixed <- list(batch_search("knn_stream", x, tiles[[1]]),
                batch_search("knn", x, tiles[[2]]),
                batch_search("knn_stream", x, tiles[[3]]))
  expect_identical(rbind_results(mixed), batch_search("knn", x))

  refused <- list(
    list(parts[-2], "exactly once: rows 1 to 5 are missing"),
    list(c(parts, parts[1]), "exactly once: rows 13 to 24 are in two batches"),
    list(list(batch_search("radius", x, c(1, 10)),
              batch_search("radius", x, c(12, 24))),
         "exactly once: rows 11 to 11 are missing"),
    list(list(batch_search("radius", x)), "batches of a self-search"),
    list(list(batch_search("knn", x, c(1, 12)),
              knn_bigmatrix(x, k = 2, query_rows = c(13, 24),
                            progress = FALSE)),
         "the same settings"),
    list(list(batch_search("knn", x, c(1, 12)),
              batch_search("radius", x, c(13, 24))),
         "must all be k-nearest-neighbour or all radius")
  )
  for (case in refused) {
    expect_error(rbind_results(case[[1]]), case[[2]], fixed = TRUE,
                 class = "orlivo_argument_error")
  }
})
