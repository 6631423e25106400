# What users meet first: the README's Quick start, R matrices as the
# reference, results reopened in another session, graph outputs for dbscan
# and igraph, errors that name the user's call, stale prepared caches.

# Small integer data: exact arithmetic, many ties, rows 1 and 2 duplicated.
user_fixture <- function(n = 30, p = 4) {
  m <- int_data(n, p, max = 3L, seed = 11L)
  m[2, ] <- m[1, ]
  m
}

user_dir <- function() {
  dir <- tempfile("orlivo-user-")
  dir.create(dir)
  dir
}

test_that("the README's Quick start runs as written in a fresh session", {
  readme <- file.path(test_path(), "..", "..", "README.md")
  skip_if_not(file.exists(readme), "README.md is not beside the tests")
  skip_if_not_installed("callr")
  lines <- readLines(readme)
  start <- which(lines == "## Quick start")
  expect_length(start, 1L)
  open <- start + which(lines[-seq_len(start)] == "```r")[[1L]]
  close <- open + which(lines[-seq_len(open)] == "```")[[1L]]
  code <- paste(lines[(open + 1L):(close - 1L)], collapse = "\n")

  got <- callr::r(function(code) {
    env <- new.env()
    warnings <- character(0)
    withCallingHandlers(
      utils::capture.output(eval(parse(text = code), env)),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    unlink(env$dir, recursive = TRUE)
    list(warnings = warnings, n = env$n, n_match = env$r$n_match,
         nnz = length(env$g@x), nn = unclass(env$nn)[c("index", "distance")],
         out = env$out$index[, ], attached = env$nn_files$index[, ],
         qc_metric = attr(env$qc, "metric"))
  }, list(code))
  expect_identical(got$warnings, character(0))
  # The radius finds matches, and the three radius views agree.
  expect_gt(sum(got$n), 0)
  expect_identical(got$n, got$n_match)
  expect_identical(got$nnz, sum(got$n))
  expect_identical(got$out, got$nn$index)
  expect_identical(got$attached, got$nn$index)
  expect_identical(got$qc_metric, "cosine")
})

test_that("a numeric matrix or data.frame is searched like its big.matrix", {
  m <- user_fixture()
  q <- m[c(5, 9), ] + 0.5
  bm <- make_bm(m)
  mi <- m
  storage.mode(mi) <- "integer"
  df <- as.data.frame(m)
  searches <- list(
    knn = function(x) unclass(knn_bigmatrix(x, k = 4, progress = FALSE)),
    knn_query = function(x) {
      unclass(knn_bigmatrix(x, query = q, k = 3, metric = "cosine",
                            progress = FALSE))
    },
    count = function(x) count_within_radius(x, radius = 2, progress = FALSE),
    radius = function(x) {
      unclass(radius_bigmatrix(x, radius = 2, sort = TRUE, progress = FALSE))
    },
    stream = function(x) {
      res <- knn_stream_bigmatrix(x, k = 2, progress = FALSE)
      list(res$index[, ], res$distance[, ])
    },
    prepared = function(x) {
      unclass(knn_bigmatrix(x, k = 3, prepared = knn_prepare_bigmatrix(x),
                            progress = FALSE))
    }
  )
  for (name in names(searches)) {
    want <- searches[[name]](bm)
    for (form in list(m, mi, df)) {
      expect_identical(searches[[name]](form), want, info = name)
    }
  }
  expect_error(knn_bigmatrix(data.frame(a = 1:3, b = letters[1:3]), k = 1),
               "`x` must be a data.frame of numeric columns; not numeric: b",
               fixed = TRUE, class = "orlivo_argument_error")
  expect_error(knn_bigmatrix(m[0, ], k = 1),
               "Reference big.matrix must have at least one row and one column",
               fixed = TRUE, class = "orlivo_argument_error")
})

test_that("streamed file-backed results reopen in another session", {
  skip_if_not_installed("callr")
  m <- user_fixture()
  x <- make_bm(m)
  dir <- user_dir()
  on.exit(unlink(dir, recursive = TRUE))
  made <- list(
    knn = knn_stream_bigmatrix(x, k = 3, metric = "sqeuclidean",
                               backingpath = dir, prefix = "knn",
                               progress = FALSE),
    knn_nodist = knn_stream_bigmatrix(x, query = m[1:4, ] + 0.25, k = 2,
                                      xpDistance = FALSE, backingpath = dir,
                                      prefix = "nodist", progress = FALSE),
    radius = radius_stream_bigmatrix(x, radius = 1.5, sort = TRUE,
                                     backingpath = dir, prefix = "radius",
                                     index_type = "double", progress = FALSE),
    none = radius_stream_bigmatrix(x, query = m[1:2, ] + 100, radius = 1,
                                   backingpath = dir, prefix = "none",
                                   xpDistance = FALSE, progress = FALSE)
  )
  read_back <- function(res) {
    list(class = class(res), attrs = attributes(res)[c("metric", "radius",
                                                       "sorted")],
         counts = unclass(res)[c("n_match", "n_ref", "n_query")],
         first = query_matches(res, 2), all = as.list(res),
         edges = as.data.frame(res),
         graph = if (!is.null(res$index)) {
           as.matrix(as_sparse_matrix(res, mode = "connectivity"))
         })
  }
  # Shipped to the child by reference to Orlivo's namespace, not with this
  # test's frame.
  environment(read_back) <- asNamespace("Orlivo")
  want <- lapply(made, read_back)
  # One session saves a streamed result with saveRDS(); the next one reads
  # it, and reopens the files with attach_result().
  saved <- file.path(dir, "saved.rds")
  saveRDS(made$radius, saved)
  got <- callr::r(function(dir, saved, read_back) {
    library(Orlivo)
    stale <- readRDS(saved)
    err <- tryCatch(query_matches(stale, 1), error = identity)
    list(results = lapply(c(knn = "knn", knn_nodist = "nodist",
                             radius = "radius", none = "none"),
                          function(p) read_back(attach_result(p, dir))),
         stale_class = class(err), stale_message = conditionMessage(err))
  }, list(dir, saved, read_back))
  expect_identical(got$results, want)
  expect_true("orlivo_result_error" %in% got$stale_class)
  expect_match(got$stale_message, "attach_result(prefix, backingpath)",
               fixed = TRUE)
  # Outputs the caller supplied live elsewhere: no record is written.
  own <- bigmemory::big.matrix(30, 2, type = "integer")
  knn_stream_bigmatrix(x, k = 2, xpIndex = own, backingpath = dir,
                       prefix = "own", progress = FALSE)
  expect_false(file.exists(file.path(dir, "own_result.dcf")))
  expect_error(attach_result("own", dir), "holds no record own_result.dcf",
               fixed = TRUE, class = "orlivo_argument_error")
  # A failed call removes its record with its outputs.
  expect_error(knn_stream_bigmatrix(x, k = 40, backingpath = dir,
                                    prefix = "failed", progress = FALSE))
  expect_identical(list.files(dir, "^failed"), character(0))
})

test_that("dbscan clusters Orlivo's neighbours as it clusters its own", {
  skip_if_not_installed("dbscan")
  set.seed(3)
  m <- rbind(matrix(rnorm(200, 0, 0.3), 100), matrix(rnorm(200, 3, 0.3), 100),
             matrix(runif(40, -2, 5), 20))
  x <- make_bm(m)
  for (sort in c(FALSE, TRUE)) {
    fr <- as_frNN(radius_bigmatrix(x, radius = 0.4, sort = sort,
                                   progress = FALSE))
    expect_identical(dbscan::dbscan(fr, minPts = 5)$cluster,
                     dbscan::dbscan(dbscan::frNN(m, eps = 0.4),
                                    minPts = 5)$cluster)
  }
  streamed <- radius_stream_bigmatrix(x, radius = 0.4, progress = FALSE)
  expect_identical(dbscan::dbscan(as_frNN(streamed), minPts = 5)$cluster,
                   dbscan::dbscan(m, eps = 0.4, minPts = 5)$cluster)
  theirs <- dbscan::kNN(m, k = 6)
  for (res in list(knn_bigmatrix(x, k = 6, progress = FALSE),
                   knn_stream_bigmatrix(x, k = 6, index_type = "double",
                                        progress = FALSE))) {
    ours <- as_kNN(res)
    expect_s3_class(ours, "kNN")
    expect_identical(ours$id, theirs$id)
    expect_equal(ours$dist, theirs$dist, tolerance = 1e-12)
    expect_identical(ours$k, theirs$k)
    expect_identical(dbscan::kNN(ours, k = 3)$id, dbscan::kNN(m, k = 3)$id)
  }
  expect_error(as_kNN(radius_bigmatrix(x, radius = 1, progress = FALSE)),
               "`x` must be a result of knn_bigmatrix()", fixed = TRUE,
               class = "orlivo_argument_error")
})

test_that("edge lists and connectivity graphs keep every pair", {
  m <- user_fixture()
  x <- make_bm(m)
  r <- radius_bigmatrix(x, radius = 1, progress = FALSE)
  edges <- as.data.frame(r)
  expect_named(edges, c("query", "ref", "distance"))
  expect_identical(edges$query, rep(seq_len(30), r$n_match))
  expect_identical(edges$ref, r$index)
  expect_identical(edges$distance, r$distance)
  # Rows 1 and 2 are duplicates: their distance 0 is an explicit entry, and
  # the connectivity graph counts it.
  expect_identical(as_sparse_matrix(r)[1, 2], 0)
  conn <- as_sparse_matrix(r, mode = "connectivity")
  expect_identical(unname(Matrix::rowSums(conn)), as.numeric(r$n_match))
  expect_identical(unique(conn@x), 1)

  nn <- knn_bigmatrix(x, k = 3, progress = FALSE)
  knn_edges <- as.data.frame(nn)
  expect_identical(knn_edges$ref, as.vector(t(nn$index)))
  expect_identical(knn_edges$distance, as.vector(t(nn$distance)))
  nodist <- knn_stream_bigmatrix(x, k = 3, xpDistance = FALSE,
                                 progress = FALSE)
  expect_named(as.data.frame(nodist), c("query", "ref"))
  expect_identical(as_sparse_matrix(nodist, mode = "connectivity"),
                   as_sparse_matrix(nn, mode = "connectivity"))

  skip_if_not_installed("igraph")
  g <- igraph::graph_from_data_frame(edges, vertices = seq_len(30))
  expect_identical(as.integer(igraph::degree(g, mode = "out")), r$n_match)
  expect_identical(igraph::E(g)$distance, r$distance)
})

test_that("errors of the routines name the user's call and add the numbers", {
  m <- user_fixture()
  x <- make_bm(m)
  wrong <- bigmemory::big.matrix(30, 3, type = "integer")
  n_match <- sum(count_within_radius(x, radius = 1))
  wrong1 <- bigmemory::big.matrix(3, 1)
  right1 <- bigmemory::big.matrix(n_match, 1, type = "integer")
  k_msg <- "`k` exceeds the number of available neighbours"
  dim_msg <- "has incompatible dimensions (it is"
  cases <- list(
    list(quote(knn_bigmatrix(x, k = 200)),
         paste(k_msg, "(k = 200, at most 29 here)")),
    list(quote(knn_bigmatrix(x, query = m[1:2, ], k = 31)),
         paste(k_msg, "(k = 31, at most 30 here)")),
    list(quote(knn_stream_bigmatrix(x, k = 2, xpIndex = wrong)),
         paste("xpIndex", dim_msg, "30 x 3, the search needs 30 x 2)")),
    list(quote(radius_stream_bigmatrix(
      x, radius = 1, xpOffset = bigmemory::big.matrix(30, 1))),
      paste("xpOffset", dim_msg, "30 x 1, the search needs 31 x 1)")),
    list(quote(count_within_radius(x, query = rbind(1:4, c(1, NA, 1, 1)),
                                   radius = 1)),
         "Query matrix contains non-finite values (first at query row 2)"),
    list(quote(knn_bigmatrix(x, query = rbind(1:4, 0, 0), k = 1,
                             metric = "cosine")),
         paste("Cosine distance is undefined for zero-norm query rows",
               "(first at query row 2)")),
    list(quote(radius_bigmatrix(x, query = matrix(0, 1, 5), radius = 1)),
         "Reference and query inputs must have the same number of columns"),
    list(quote(knn_prepare_bigmatrix(rbind(1:4, 0), metric = "cosine")),
         "Reference matrix contains zero-norm or non-finite rows"),
    list(quote(radius_stream_bigmatrix(x, radius = 1, xpIndex = wrong1)),
         paste0("xpIndex ", dim_msg, " 3 x 1, the search needs ", n_match,
                " x 1)")),
    list(quote(radius_stream_bigmatrix(x, radius = 1, xpIndex = right1,
                                       xpDistance = wrong1)),
         paste0("xpDistance ", dim_msg, " 3 x 1, the search needs ", n_match,
                " x 1)")),
    list(quote(knn_bigmatrix(rbind(m[1:3, ], NA, m[4:5, ], Inf), k = 1)),
         paste("Reference matrix contains non-finite values",
               "(first at reference row 4)"))
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                        class = "C++Error", info = case[[2]])
    expect_identical(conditionCall(err), case[[1]], info = case[[2]])
  }
})

test_that("a missing k or radius and a prefix with a directory are named", {
  x <- make_bm(user_fixture())
  dir <- local_dir()
  cases <- list(
    list(quote(knn_bigmatrix(x)), "`k` is missing"),
    list(quote(knn_stream_bigmatrix(x)), "`k` is missing"),
    list(quote(count_within_radius(x)), "`radius` is missing"),
    list(quote(radius_bigmatrix(x, metric = "cosine")),
         "`radius` is missing"),
    list(quote(knn_stream_bigmatrix(x, k = 2, backingpath = dir,
                                    prefix = "sub/p")),
         "`prefix` must be a file name prefix without \"/\"")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                        class = "orlivo_argument_error", info = case[[2]])
    expect_identical(conditionCall(err), case[[1]], info = case[[2]])
  }
  expect_identical(list.files(dir, recursive = TRUE), character())
})

test_that("a query of no rows gives an empty result", {
  m <- user_fixture()
  x <- make_bm(m)
  none <- m[0, ]
  nn <- knn_bigmatrix(x, query = none, k = 3)
  expect_identical(dim(nn$index), c(0L, 3L))
  expect_identical(typeof(nn$index), "integer")
  expect_identical(dim(nn$distance), c(0L, 3L))
  expect_identical(nn[c("n_ref", "n_query")], list(n_ref = 30L, n_query = 0L))
  expect_identical(count_within_radius(x, query = none, radius = 1),
                   integer())
  r <- radius_bigmatrix(x, query = as.data.frame(none), radius = 1)
  expect_identical(unclass(r)[c("index", "offset", "n_match", "n_query")],
                   list(index = integer(), offset = 1, n_match = integer(),
                        n_query = 0L))
  s <- radius_stream_bigmatrix(x, query = none, radius = 1)
  expect_null(s$index)
  expect_identical(s$offset[, ], 1)
  expect_identical(s$n_query, 0L)
  # Still refused: a query of another width, and k beyond the reference.
  expect_error(knn_bigmatrix(x, query = matrix(0, 0, 5), k = 1),
               "Reference and query inputs must have the same number")
  expect_error(knn_bigmatrix(x, query = none, k = 31),
               "`k` exceeds the number of available neighbours")
})

test_that("row counts are integers where they fit", {
  x <- make_bm(user_fixture())
  dir <- local_dir()
  results <- list(
    knn_bigmatrix(x, k = 2),
    knn_bigmatrix(x, k = 2, query_rows = c(3, 7)),
    knn_stream_bigmatrix(x, k = 2, backingpath = dir, prefix = "nn"),
    attach_result("nn", dir),
    radius_bigmatrix(x, radius = 1),
    radius_stream_bigmatrix(x, radius = 1, query = user_fixture()[1:4, ])
  )
  for (res in results) {
    expect_type(res$n_ref, "integer")
    expect_type(res$n_query, "integer")
  }
  expect_identical(results[[2]]$n_query, 5L)
})

test_that("a prepared cache is refused for another or a changed matrix", {
  m <- user_fixture(n = 40)
  x <- make_bm(m)
  prepared <- knn_prepare_bigmatrix(x)
  want <- unclass(knn_bigmatrix(x, k = 3, progress = FALSE))
  expect_identical(unclass(knn_bigmatrix(x, k = 3, prepared = prepared,
                                         progress = FALSE)), want)
  refused <- "`prepared` does not fit `x`: row"
  other <- make_bm(m + 1)
  expect_error(knn_bigmatrix(other, k = 3, prepared = prepared),
               paste(refused, "1 of"), fixed = TRUE,
               class = "orlivo_argument_error")
  # A change in any of the rows compared is caught, also by the radius
  # searches; the same matrix in another storage passes.
  for (row in c(1, 20, 40)) {
    changed <- make_bm(m)
    changed[row, 3] <- changed[row, 3] + 1
    expect_error(count_within_radius(changed, radius = 1, prepared = prepared),
                 paste(refused, row, "of"), fixed = TRUE,
                 class = "orlivo_argument_error")
  }
  xf <- make_bm(m, type = "float", kind = "filebacked")
  expect_identical(knn_bigmatrix(xf, k = 3, prepared = prepared,
                                 progress = FALSE)$index, want$index)
  legacy <- prepared
  legacy$fingerprint <- NULL
  expect_error(knn_bigmatrix(x, k = 3, prepared = legacy),
               "`prepared` has no record of the matrix it was made from",
               fixed = TRUE, class = "orlivo_argument_error")
})

test_that("help pages are indexed and their examples show matches", {
  # ?Orlivo is listed in the package's help index (no internal keyword).
  index <- library(help = "Orlivo", lib.loc = .libPaths(),
                   character.only = TRUE)$info[[2]]
  expect_true(any(grepl("^Orlivo-package ", index)))
  # Examples use random data: none may print an empty data.frame, whatever
  # the seed.
  db <- tools::Rd_db("Orlivo")
  file <- withr::local_tempfile(fileext = ".R")
  withr::local_seed(1)
  for (name in names(db)) {
    tools::Rd2ex(db[[name]], file, commentDontrun = TRUE)
    if (!file.exists(file)) next
    for (seed in 1:8) {
      set.seed(seed)
      printed <- capture.output(
        source(file, local = new.env(), print.eval = TRUE))
      expect_false(any(grepl("<0 rows>", printed)),
                   info = paste(name, "seed", seed))
    }
    unlink(file)
  }
  # The demo describes each search as it runs.
  demo <- readLines(system.file("demo", "orlivo.R", package = "Orlivo"))
  expect_false(any(grepl("two passes", demo)))
})
