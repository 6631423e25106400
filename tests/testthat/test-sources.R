# Reading big.matrix arguments: binding checks, element addressing for every
# storage layout, float widening, and the three kinds of query.

# Every routine with valid settings; only `x`, `query`, `query_matrix` and
# `ref_cache` vary, and they are passed as given. The streamed k-NN checks
# its index output before it reads the first query block, so it gets one of
# `n_query` rows; the radius outputs are checked only after the first pass,
# which these cases never finish.
run_routine <- function(routine, x, query = NULL, query_matrix = NULL,
                        ref_cache = NULL, metric = 1L, n_query = 6) {
  if (routine == "prepare") {
    return(Orlivo:::knn_prepare_bigmatrix_impl(x = x, metric = metric,
                                               validate = TRUE))
  }
  index_out <- bigmemory::big.matrix(n_query, 1, type = "integer")
  inputs <- list(x = x, ref_cache = ref_cache, metric = metric, query = query,
                 query_matrix = query_matrix)
  common <- list(block_size = 4, exclude_self = FALSE)
  settings <- switch(routine,
    knn = list(k = 1L),
    knn_stream = list(xpIndex = index_out@address, xpDistance = NULL, k = 1L),
    count = list(radius = 1),
    radius = list(radius = 1, sort_matches = FALSE),
    radius_stream = list(xpIndex = NULL, xpDistance = NULL, xpOffset = NULL,
                         radius = 1, sort_matches = FALSE))
  fn <- utils::getFromNamespace(paste0(
    c(knn = "knn_bigmatrix", knn_stream = "knn_stream_bigmatrix",
      count = "count_within_radius", radius = "radius_bigmatrix",
      radius_stream = "radius_stream_bigmatrix")[[routine]], "_impl"),
    "Orlivo")
  do.call(fn, c(inputs, settings, common, list(progress = FALSE)))
}
search_routines <- c("knn", "knn_stream", "count", "radius", "radius_stream")

test_that("reference and query arguments are bound with their checks", {
  data <- int_data(6, 2)
  good <- make_bm(data)
  # an external pointer restored from a saved workspace has a null address
  restored <- unserialize(serialize(good@address, NULL))
  # raw (unsigned char) storage is the one numeric type not read
  raws <- bigmemory::big.matrix(6, 2, type = "raw")
  unsupported <- list(raws@address)
  not_ptr <- "Rcpp::not_compatible"

  x_cases <- list(
    list(NULL, "Expecting an external pointer: [type=NULL].", not_ptr),
    list(good, "Expecting an external pointer: [type=S4].", not_ptr),
    list(2, "Expecting an external pointer: [type=double].", not_ptr),
    list(restored, "Null big.matrix pointer for `x`", "Rcpp::exception")
  )
  for (u in unsupported) {
    x_cases[[length(x_cases) + 1]] <- list(
      u, paste("Unsupported reference big.matrix type.",
               "Use a double- or float-based big.matrix."),
      "Rcpp::exception")
  }
  for (routine in c("prepare", search_routines)) {
    for (case in x_cases) {
      expect_error(run_routine(routine, case[[1]]), case[[2]], fixed = TRUE,
                   class = case[[3]], info = routine)
    }
  }

  query_cases <- list(
    list(good, "Expecting an external pointer: [type=S4].", not_ptr),
    list(2, "Expecting an external pointer: [type=double].", not_ptr),
    list("a", "Expecting an external pointer: [type=character].", not_ptr),
    list(restored, "Null big.matrix pointer for `query`", "Rcpp::exception")
  )
  for (u in unsupported) {
    query_cases[[length(query_cases) + 1]] <- list(
      u, paste("Unsupported query big.matrix type.",
               "Use a double- or float-based big.matrix."),
      "Rcpp::exception")
  }
  for (routine in search_routines) {
    for (case in query_cases) {
      expect_error(run_routine(routine, good@address, query = case[[1]]),
                   case[[2]],
                   fixed = TRUE, class = case[[3]], info = routine)
    }
  }
})

test_that("metric, reference, query and cache are checked in that order", {
  good <- make_bm(int_data(6, 2))
  restored <- unserialize(serialize(good@address, NULL))
  for (routine in c("prepare", search_routines)) {
    expect_error(run_routine(routine, "junk", query = "junk", metric = 0L),
                 "Unsupported metric code", fixed = TRUE, info = routine)
  }
  for (routine in search_routines) {
    expect_error(run_routine(routine, restored, query = 2),
                 "Null big.matrix pointer for `x`", fixed = TRUE,
                 info = routine)
    expect_error(run_routine(routine, good@address, query = restored,
                             ref_cache = list(1)),
                 "Null big.matrix pointer for `query`", fixed = TRUE,
                 info = routine)
    # a dense query is used and `query` is not looked at
    expect_error(run_routine(routine, good@address, query = restored,
                             query_matrix = "a"),
                 paste("Not compatible with requested type:",
                       "[type=character; target=double]."),
                 fixed = TRUE, info = routine)
  }
})

# Contiguous, separated, view, float, shared and file-backed storage.
test_that("every storage layout reads the same rows", {
  parent_data <- int_data(100, 8, max = 9, seed = 3)
  # a view with row offset 10 and column offset 2
  data <- parent_data[11:60, 3:8]
  query <- int_data(9, 6, max = 9, seed = 4)
  view_of <- function(b) {
    bigmemory::sub.big.matrix(b, firstRow = 11, lastRow = 60, firstCol = 3,
                              lastCol = 8)
  }
  flavours <- list(
    contiguous = make_bm(data),
    separated = make_bm(data, separated = TRUE),
    view = view_of(make_bm(parent_data, kind = "shared")),
    separated_view = view_of(make_bm(parent_data, kind = "shared",
                                     separated = TRUE)),
    float = make_bm(data, type = "float"),
    float_view = view_of(make_bm(parent_data, type = "float",
                                 kind = "filebacked")),
    shared = make_bm(data, kind = "shared"),
    filebacked = make_bm(data, kind = "filebacked"),
    filebacked_view = view_of(make_bm(parent_data, kind = "filebacked")),
    filebacked_separated = make_bm(data, kind = "filebacked",
                                   separated = TRUE)
  )
  plain <- flavours$contiguous
  dense <- ref_knn(data, query, k = 4, metric = 2)
  all_rows <- ref_knn(data, data, k = 4, metric = 2)
  self <- ref_knn(data, data, k = 4, metric = 2, exclude_self = TRUE)
  for (name in names(flavours)) {
    b <- flavours[[name]]
    prep <- Orlivo:::knn_prepare_bigmatrix_impl(b@address, 2L, TRUE)
    expect_identical(prep$row_cache, rowSums(data^2) + 0, info = name)
    expect_identical(prep[c("n_ref", "n_col")], list(n_ref = 50, n_col = 6),
                     info = name)
    # as the reference, against a dense query
    res <- knn(b, query_matrix = query, k = 4, metric = 2)
    expect_identical(res$index, dense$index, info = name)
    expect_identical(res$distance, dense$distance, info = name)
    # as a query big.matrix, against a plain reference
    res <- knn(plain, query = b, k = 4, metric = 2)
    expect_identical(res$index, all_rows$index, info = name)
    expect_identical(res$distance, all_rows$distance, info = name)
    # as the query of its own self-search
    res <- knn(b, k = 4, metric = 2, exclude_self = TRUE)
    expect_identical(res$index, self$index, info = name)
    expect_identical(res$distance, self$distance, info = name)
  }
})

# The resident pages (kB) of this process's mappings of `path`.
mapped_kb <- function(path) {
  lines <- readLines("/proc/self/smaps")
  head <- grepl("^[0-9a-f]+-[0-9a-f]+ ", lines)
  owner <- cumsum(head)
  ours <- owner[head & endsWith(lines, path)]
  rss <- startsWith(lines, "Rss:") & owner %in% ours
  sum(as.numeric(gsub("[^0-9]", "", lines[rss])))
}

test_that("a file-backed matrix is read from its file, not its mapping", {
  skip_if_not(file.exists("/proc/self/smaps"), "needs Linux's /proc")
  data <- int_data(450000, 10, max = 9, seed = 6) # 36 MB
  query <- data[c(7, 250001, 449999), ] + c(1, 0, -1)
  want <- ref_knn(data, query, k = 3, metric = 2)
  made <- make_bm(data, kind = "filebacked")
  file <- normalizePath(file.path(bigmemory::dir.name(made), "bm.bin"))
  # a fresh mapping of the file, with none of its pages mapped yet
  b <- bigmemory::attach.big.matrix(bigmemory::describe(made),
                                    path = bigmemory::dir.name(made))
  before <- mapped_kb(file)
  for (pass in 1:2) {
    res <- knn(b, query_matrix = query, k = 3, metric = 2, block_size = 4096)
    expect_identical(res[c("index", "distance")], want)
  }
  expect_identical(
    count(b, query_matrix = query, radius = 6, metric = 2L, block_size = 1e6),
    ref_radius(data, query, radius = 6, metric = 2)$n_match)
  # as a query: squared distances to one reference row, exact on integers
  one <- make_bm(query[1, , drop = FALSE])
  res <- knn(one, query = b, k = 1, metric = 2)
  expect_identical(res$distance[, 1],
                   rowSums((data - rep(query[1, ], each = nrow(data)))^2))
  expect_lt(mapped_kb(file) - before, 1024)

  # Once the path no longer names the mapped file, the rows are read
  # through the mapping.
  expect_true(file.remove(file))
  res <- knn(b, query_matrix = query, k = 3, metric = 2, block_size = 4096)
  expect_identical(res[c("index", "distance")], want)
  expect_identical(b[c(1, 450000), ], data[c(1, 450000), ] + 0)
})

test_that("a file-backed matrix whose file was cut short fails with an error", {
  skip_if_not(file.exists("/proc/self/smaps"), "needs Linux's /proc")
  b <- make_bm(int_data(1000, 4), kind = "filebacked")
  # Cut the file to half its length: reading the lost rows through the
  # mapping would kill R with SIGBUS.
  path <- file.path(bigmemory::dir.name(b), "bm.bin")
  con <- file(path, "r+b")
  seek(con, 16000, rw = "write")
  truncate(con)
  close(con)
  expect_identical(file.size(path), 16000)
  expect_error(knn(b, query_matrix = matrix(0, 1, 4), k = 2, metric = 2),
               paste("Reading the file of a file-backed big.matrix failed:",
                     "the file is too short"), fixed = TRUE)
})

test_that("float storage is widened to double exactly", {
  float_01 <- 13421773 / 2^27 # the float nearest to 0.1
  f <- suppressWarnings(make_bm(matrix(0.1), type = "float"))
  cache <- Orlivo:::knn_prepare_bigmatrix_impl(f@address, 2L, TRUE)$row_cache
  expect_identical(cache, float_01^2)
  expect_false(cache == 0.01)

  set.seed(5)
  fb <- suppressWarnings(make_bm(matrix(rnorm(40 * 4), 40), type = "float"))
  widened <- fb[, ]
  db <- make_bm(widened)
  query <- matrix(rnorm(6 * 4), 6)
  for (metric in 1:3) {
    expect_identical(
      Orlivo:::knn_prepare_bigmatrix_impl(fb@address, metric, TRUE),
      Orlivo:::knn_prepare_bigmatrix_impl(db@address, metric, TRUE))
    expect_identical(knn(fb, k = 3L, metric = metric, exclude_self = TRUE),
                     knn(db, k = 3L, metric = metric, exclude_self = TRUE))
    expect_identical(knn(fb, query_matrix = query, k = 3L, metric = metric),
                     knn(db, query_matrix = query, k = 3L, metric = metric))
    # a float query big.matrix reads as the dense matrix of its widened values
    expect_identical(knn(db, query = fb, k = 3L, metric = metric),
                     knn(db, query_matrix = widened, k = 3L, metric = metric))
  }
})

test_that("integer, short and char storage is widened exactly, NA refused", {
  set.seed(6)
  m <- matrix(sample(-90:90, 40 * 3, replace = TRUE), 40)
  # The extremes of each type next to its NA, which is the type's minimum.
  top <- c(integer = 2147483647, short = 32767, char = 127)
  db <- make_bm(m)
  query <- m[c(3, 17, 40), ]
  for (type in names(top)) for (kind in c("memory", "filebacked")) {
    info <- paste(type, kind)
    mt <- rbind(m, c(top[[type]], -top[[type]], 1))
    # (bigmemory warns of the narrowing copy into short and char storage)
    b <- suppressWarnings(make_bm(mt, type = type, kind = kind))
    d <- make_bm(mt)
    for (metric in 1:3) {
      expect_identical(knn(b, k = 3L, metric = metric, exclude_self = TRUE),
                       knn(d, k = 3L, metric = metric, exclude_self = TRUE),
                       info = info)
      expect_identical(knn(db, query = b, k = 3L, metric = metric),
                       knn(db, query_matrix = mt, k = 3L, metric = metric),
                       info = info)
    }
    expect_identical(within(b, radius = 30, block_size = 8),
                     within(d, radius = 30, block_size = 8), info = info)
    expect_identical(
      run_routine("knn", x = b@address, query = Orlivo:::rows_query(5, 9)),
      run_routine("knn", x = d@address, query = Orlivo:::rows_query(5, 9)),
      info = info)
    b[c(29, 12), 2:3] <- NA
    for (routine in search_routines) {
      expect_error(run_routine(routine, x = b@address),
                   paste("Reference matrix contains non-finite values",
                         "(first at reference row 12)"),
                   fixed = TRUE, info = paste(info, routine))
    }
    expect_error(run_routine("knn", x = db@address, query = b@address),
                 "Query matrix contains non-finite values", fixed = TRUE,
                 info = info)
  }
})

test_that("a non-finite reference value names the first row holding one", {
  # Rows are checked in chunks, column by column: the Inf in column 1 is met
  # before the NaN in column 2, yet the NaN's row comes first.
  m <- matrix(1, 9000, 2)
  m[c(8999, 5000), 1] <- Inf
  m[c(4500, 4200), 2] <- NaN
  expect_error(run_routine("prepare", make_bm(m)@address),
               paste("Reference matrix contains non-finite values",
                     "(first at reference row 4200)"), fixed = TRUE)
})

test_that("a distance does not depend on which side a row is on", {
  # 1 + 3 * 2^-54: the squares of the last three columns fall below half an
  # ulp of 1, so the sum depends on how it is taken; the reference side and
  # the query side take it alike, within an ulp of R's sum().
  row <- matrix(c(1, 2^-27, 2^-27, 2^-27), 1)
  zero <- matrix(0, 1, 4)
  d <- c(knn(make_bm(zero), query_matrix = row, metric = 2L)$distance,
         knn(make_bm(zero), query = make_bm(row), metric = 2L)$distance,
         knn(make_bm(row), query_matrix = zero, metric = 2L)$distance)
  expect_identical(d, rep(d[[1]], 3))
  expect_lte(abs(d[[1]] - sum((row - zero)^2)), 2^-52)
})

test_that("dense queries are coerced to double or refused", {
  data <- int_data(20, 3, max = 5, seed = 7)
  x <- make_bm(data)
  iq <- int_data(5, 3, max = 5, seed = 8)
  dq <- iq + 0
  expected <- knn(x, query_matrix = dq, k = 3L)
  expect_identical(knn(x, query_matrix = iq, k = 3L), expected)
  # query_matrix wins and `query` is not looked at, even when it is junk
  expect_identical(knn(x, query_matrix = iq, query = "junk", k = 3L), expected)
  lq <- matrix(c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE), 2)
  expect_identical(knn(x, query_matrix = lq, k = 3L),
                   knn(x, query_matrix = lq + 0, k = 3L))

  na_int <- iq
  na_int[4, 2] <- NA
  inf_dbl <- dq
  inf_dbl[2, 3] <- -Inf
  nan_bm <- make_bm(dq)
  nan_bm[5, 1] <- NaN
  nan_bm <- nan_bm@address
  bad <- list(
    list(list(query_matrix = na_int),
         "Query matrix contains non-finite values", "Rcpp::exception"),
    list(list(query_matrix = inf_dbl),
         "Query matrix contains non-finite values", "Rcpp::exception"),
    list(list(query = nan_bm),
         "Query matrix contains non-finite values", "Rcpp::exception"),
    list(list(query_matrix = c(1, 2, 3)), "Not a matrix.",
         "Rcpp::not_a_matrix"),
    list(list(query_matrix = array(1, c(2, 3, 1))), "Not a matrix.",
         "Rcpp::not_a_matrix"),
    list(list(query_matrix = as.data.frame(dq)),
         "Not compatible with requested type: [type=list; target=double].",
         "Rcpp::not_compatible"),
    list(list(query_matrix = matrix("1", 2, 3)),
         "Not compatible with requested type: [type=character; target=double].",
         "Rcpp::not_compatible")
  )
  for (case in bad) {
    for (routine in search_routines) {
      args <- c(list(routine, x@address, n_query = 5), case[[1]])
      expect_error(do.call(run_routine, args), case[[2]], fixed = TRUE,
                   class = case[[3]], info = routine)
    }
  }
})
