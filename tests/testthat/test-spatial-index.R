# Searches through the spatial index at low dimension give exactly what the
# block walk gives: identical() results with the index forced on small data
# (mode 2) and forced off (mode 0), and the brute-force reference where the
# arithmetic is exact.

# Runs expr with the native setting `mode` (0 block walk, 2 index wherever
# it can be used) and restores the previous one.
with_spatial <- function(mode, expr) {
  old <- Orlivo:::set_spatial_index(mode)
  on.exit(Orlivo:::set_spatial_index(old))
  expr
}

# f() with the index forced, in memory and in a temporary file (as for a
# reference larger than memory), and with the block walk: they must be
# identical.
expect_same_as_walk <- function(f, info = NULL) {
  indexed <- with_spatial(2L, f())
  walked <- with_spatial(0L, f())
  expect_identical(indexed, walked, info = info)
  files <- Orlivo:::spatial_index_file_builds()
  in_file <- withr::with_envvar(c(ORLIVO_MEMORY_AVAILABLE = 1),
                                with_spatial(2L, f()))
  expect_gt(Orlivo:::spatial_index_file_builds(), files)
  expect_identical(in_file, walked, info = paste(info, "index in a file"))
  invisible(indexed)
}

# Low-dimensional fixtures, each aimed at a way a pruning search can go
# wrong; radius: radii giving a few matches per row, zero included; exact:
# every distance is exact, so the brute-force reference ranks as the
# engine does.
spatial_cases <- function() {
  set.seed(30)
  centres <- matrix(c(0, 0, 0, 10, 10, 0, 10, 10), ncol = 2, byrow = TRUE)
  list(
    # Exact ties everywhere: many rows at the k-th distance.
    grid = list(m = int_data(300, 2, max = 5L, seed = 3), radius = c(0, 1, 2),
                exact = TRUE),
    # Every row three times: duplicates across and within leaves.
    duplicates = list(m = do.call(rbind, rep(list(int_data(90, 3, 9L, 4)),
                                             3)), radius = c(0, 2),
                      exact = TRUE),
    # Far from the origin, with exactly representable offsets that tie.
    far = list(m = 1e6 + int_data(250, 2, max = 7L, seed = 5) / 8,
               radius = c(0, 0.25), exact = TRUE),
    # Tight clusters of 45 rows (more than a leaf holds), 3 columns.
    clusters = list(m = centres[rep(1:4, each = 45), c(1, 2, 1)] +
                      matrix(rnorm(540, sd = 0.01), 180, 3),
                    radius = c(0.01, 0.03), exact = FALSE),
    # Clusters of 5 rows: k = 12 reaches into other clusters.
    small_clusters = list(m = matrix(rep(runif(120, 0, 100), each = 5),
                                     ncol = 2) +
                            matrix(rnorm(600, sd = 0.1), 300, 2),
                          radius = c(0.2, 30), exact = FALSE),
    # Five columns: the index's general column count.
    gaussian5 = list(m = matrix(rnorm(1000), 200, 5), radius = c(0, 1.5),
                     exact = FALSE)
  )
}

test_that("k-NN through the index is the block walk's and the reference's", {
  # Float storage is filled from doubles on purpose.
  loadNamespace("bigmemory")
  withr::local_options(bigmemory.typecast.warning = FALSE)
  for (name in names(spatial_cases())) {
    case <- spatial_cases()[[name]]
    m <- case$m
    query <- m[seq(1, nrow(m), by = 9), , drop = FALSE] + 0.5
    for (type in c("double", "float")) {
      x <- make_bm(m, type = type)
      stored <- x[, ]
      for (k in c(1L, 7L, 12L)) {
        for (exclude_self in c(FALSE, TRUE)) {
          info <- paste(name, type, "k", k, "exclude_self", exclude_self)
          res <- expect_same_as_walk(function() {
            knn(x, k = k, metric = 2L, exclude_self = exclude_self)
          }, info)
          if (case$exact) {
            expected <- ref_knn(stored, k = k, metric = 2,
                                exclude_self = exclude_self)
            expect_identical(res$index, expected$index, info = info)
          }
        }
        expect_same_as_walk(function() {
          knn(x, query_matrix = query, k = k, metric = 1L)
        }, paste(name, type, "query, k", k))
      }
    }
  }
})

test_that("radius searches through the index are the block walk's", {
  for (name in names(spatial_cases())) {
    case <- spatial_cases()[[name]]
    x <- make_bm(case$m)
    for (radius in case$radius) {
      for (exclude_self in c(FALSE, TRUE)) {
        info <- paste(name, "radius", radius, "exclude_self", exclude_self)
        expect_same_as_walk(function() {
          count(x, radius = radius, exclude_self = exclude_self)
        }, info)
        for (sort in c(FALSE, TRUE)) {
          res <- expect_same_as_walk(function() {
            within(x, radius = radius, metric = 2L,
                   exclude_self = exclude_self, sort_matches = sort)
          }, paste(info, "sort", sort))
          if (case$exact) {
            expected <- ref_radius(case$m, radius = radius, metric = 2,
                                   exclude_self = exclude_self, sort = sort)
            expect_identical(res[c("index", "offset", "n_match")],
                             expected[c("index", "offset", "n_match")],
                             info = info)
          }
        }
      }
    }
  }
})

test_that("streamed searches and row ranges through the index", {
  case <- spatial_cases()$clusters
  n <- nrow(case$m)
  for (kind in c("memory", "filebacked")) {
    x <- make_bm(case$m, kind = kind)
    rows <- Orlivo:::rows_query(40, 130)
    expect_same_as_walk(function() {
      knn(x, query = rows, k = 5L, exclude_self = TRUE)
    }, kind)
    expect_same_as_walk(function() {
      within(x, query = rows, radius = 0.03, exclude_self = TRUE)
    }, kind)
    streamed <- function(sort) {
      function() {
        index <- sentinel_bm(n, 6)
        distance <- sentinel_bm(n, 6)
        knn_stream(x, index, distance, k = 6L, exclude_self = TRUE)
        count_all <- sum(count(x, radius = 0.03))
        r_index <- sentinel_bm(count_all, 1)
        r_distance <- sentinel_bm(count_all, 1)
        r_offset <- sentinel_bm(n + 1, 1)
        radius_stream(x, r_index, r_distance, r_offset, radius = 0.03,
                      sort_matches = sort)
        list(index[, ], distance[, ], r_index[, ], r_distance[, ],
             r_offset[, ])
      }
    }
    for (sort in c(FALSE, TRUE)) {
      res <- expect_same_as_walk(streamed(sort), paste(kind, "sort", sort))
      expect_false(any(unlist(res) == sentinel), info = kind)
    }
  }
})

test_that("the searches use the index where it pays, and the option", {
  set.seed(31)
  m <- round(matrix(runif(6000, 0, 50), 3000, 2), 1)
  x <- make_bm(m)
  searches <- list(
    knn = function() knn_bigmatrix(x, k = 8, progress = FALSE),
    rows = function() knn_bigmatrix(x, k = 3, query_rows = c(101, 900),
                                    progress = FALSE),
    radius = function() radius_bigmatrix(x, radius = 0.5, progress = FALSE),
    count = function() count_within_radius(x, radius = 0.5, progress = FALSE)
  )
  for (name in names(searches)) {
    walked <- withr::with_options(list(Orlivo.spatial_index = FALSE),
                                  searches[[name]]())
    expect_identical(searches[[name]](), walked, info = name)
  }
  withr::local_options(Orlivo.spatial_index = "yes")
  expect_error(searches$knn(), "Option `Orlivo.spatial_index` must be TRUE",
               class = "orlivo_argument_error")
})

test_that("data the index does not take is left to the block walk", {
  m <- int_data(100, 2, max = 9L, seed = 8)
  m[17, 2] <- 1e152
  x <- make_bm(m)
  expect_same_as_walk(function() knn(x, k = 3L, exclude_self = TRUE))
  query <- m[1:20, ]
  query[5, 1] <- 1e160
  y <- make_bm(m[-17, ])
  expect_error(with_spatial(2L, knn(y, query, k = 2L)),
               "Query matrix contains a row whose squared norm overflows")
})

test_that("an index kept between the calls of a search follows the data", {
  m <- int_data(200, 2, max = 9L, seed = 9)
  x <- make_bm(m)
  changed <- m
  changed[c(3, 150), ] <- c(4.5, 20, 4.5, -1)
  with_spatial(2L, {
    first <- knn(x, k = 4L, exclude_self = TRUE)
    first_radius <- within(x, radius = 1.5, sort_matches = TRUE)
    x[c(3, 150), ] <- changed[c(3, 150), ]
    indexed <- list(knn(x, k = 4L, exclude_self = TRUE),
                    within(x, radius = 1.5, sort_matches = TRUE))
  })
  walked <- with_spatial(0L, list(knn(x, k = 4L, exclude_self = TRUE),
                                  within(x, radius = 1.5,
                                         sort_matches = TRUE)))
  expect_identical(indexed, walked)
  expect_identical(first$index, ref_knn(m, k = 4L, exclude_self = TRUE)$index)
  expect_identical(first_radius$index,
                   ref_radius(m, radius = 1.5, sort = TRUE)$index)
})

# References on which the searches build an index at the option's default
# (3000 rows): exact ties on a grid, and three columns far from the origin,
# whose prepared cache carries a shift while the index holds the rows as
# stored. Each with the radius of a few matches per row.
prepared_cases <- function() {
  set.seed(32)
  list(grid = list(m = int_data(3000, 2, max = 40L, seed = 12), radius = 1),
       far3 = list(m = 1e6 + matrix(round(runif(9000, 0, 60), 2), 3000, 3),
                   radius = 4))
}

test_that("a prepared index serves every search without being built again", {
  loadNamespace("bigmemory")
  withr::local_options(bigmemory.typecast.warning = FALSE)
  dir <- local_dir()
  for (name in names(prepared_cases())) {
    case <- prepared_cases()[[name]]
    query <- case$m[seq(5, 3000, by = 150), ] + 0.5
    for (type in c("double", "float")) {
      x <- make_bm(case$m, type = type)
      prepared <- knn_prepare_bigmatrix(x)
      expect_false(is.null(prepared$spatial_index))
      searches <- list(
        knn = function(p) knn_bigmatrix(x, k = 6, prepared = p,
                                        progress = FALSE),
        query = function(p) {
          knn_bigmatrix(x, query, k = 3, metric = "sqeuclidean",
                        prepared = p, progress = FALSE)
        },
        count = function(p) {
          count_within_radius(x, radius = case$radius, prepared = p,
                              progress = FALSE)
        },
        radius = function(p) {
          radius_bigmatrix(x, radius = case$radius, sort = TRUE,
                           prepared = p, progress = FALSE)
        },
        stream = function(p) {
          res <- knn_stream_bigmatrix(x, k = 4, prepared = p,
                                      backingpath = dir, progress = FALSE,
                                      prefix = basename(tempfile("s")))
          list(res$index[, ], res$distance[, ])
        })
      for (search in names(searches)) {
        info <- paste(name, type, search)
        builds <- Orlivo:::spatial_index_builds()
        indexed <- searches[[search]](prepared)
        expect_identical(Orlivo:::spatial_index_builds(), builds, info = info)
        walked <- withr::with_options(list(Orlivo.spatial_index = FALSE),
                                      searches[[search]](NULL))
        expect_identical(indexed, walked, info = info)
      }
      if (name == "grid") {
        expected <- ref_knn(x[, ], query, k = 3, metric = 2)
        expect_identical(searches$query(prepared)$index, expected$index,
                         info = type)
      }
    }
  }
})

test_that("a prepared index is kept by the searches' rule and checked alike", {
  case <- prepared_cases()$grid
  x <- make_bm(case$m)
  has_index <- function(...) !is.null(knn_prepare_bigmatrix(...)$spatial_index)
  expect_false(has_index(x[, ] + 1, metric = "cosine"))
  expect_false(has_index(make_bm(case$m[1:2000, ])))
  expect_false(has_index(make_bm(cbind(case$m, case$m, case$m, case$m))))
  withr::with_options(list(Orlivo.spatial_index = FALSE),
                      expect_false(has_index(x)))

  prepared <- knn_prepare_bigmatrix(x)
  expect_output(print(prepared), "low-dimension index")
  expected <- knn_bigmatrix(x, k = 5, prepared = prepared, progress = FALSE)

  # Saved and read back, the pointer holds nothing: the search builds its
  # own index, with the same results.
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file), add = TRUE)
  saveRDS(prepared, file)
  restored <- readRDS(file)
  expect_false(any(grepl("index", capture.output(print(restored)))))
  builds <- Orlivo:::spatial_index_builds()
  expect_identical(knn_bigmatrix(x, k = 5, prepared = restored,
                                 progress = FALSE), expected)
  expect_identical(Orlivo:::spatial_index_builds(), builds + 1)

  # A fingerprint row changed: refused before the index is looked at.
  x[1, ] <- c(-1, -1)
  expect_error(knn_bigmatrix(x, k = 5, prepared = prepared),
               "`prepared` does not fit `x`: row 1 of `x` differs",
               fixed = TRUE, class = "orlivo_argument_error")
})

# Descriptors of this process open on an index file (unlinked at once).
index_files <- function() {
  links <- suppressWarnings(Sys.readlink(list.files("/proc/self/fd",
                                                    full.names = TRUE)))
  links[grepl("orlivo-spatial-index", links, fixed = TRUE)]
}

# Enough rows for a search to build an index in a file (not only forced).
file_index_points <- function() {
  set.seed(33)
  1e6 + matrix(round(runif(15000, 0, 60), 2), 5000, 3)
}

test_that("an index larger than memory is kept in a file that nothing leaves", {
  skip_if_not(dir.exists("/proc/self/fd"))
  x <- make_bm(file_index_points())
  walked <- withr::with_options(list(Orlivo.spatial_index = FALSE),
                                knn_bigmatrix(x, k = 5, progress = FALSE))
  withr::local_envvar(ORLIVO_MEMORY_AVAILABLE = 1)
  files <- Orlivo:::spatial_index_file_builds()
  expect_identical(knn_bigmatrix(x, k = 5, progress = FALSE), walked)
  expect_identical(Orlivo:::spatial_index_file_builds(), files + 1)
  expect_length(index_files(), 0)
  # Too few query rows to pay for such an index: the walk.
  builds <- Orlivo:::spatial_index_builds()
  expect_identical(knn_bigmatrix(x, k = 5, query_rows = c(1, 3000),
                                 progress = FALSE)$index,
                   walked$index[1:3000, ])
  expect_identical(Orlivo:::spatial_index_builds(), builds)

  # A prepared one holds its file, unlinked, until it is collected.
  prepared <- knn_prepare_bigmatrix(x)
  expect_match(index_files(), "(deleted)", fixed = TRUE)
  expect_identical(knn_bigmatrix(x, k = 5, prepared = prepared,
                                 progress = FALSE), walked)
  rm(prepared)
  gc()
  expect_length(index_files(), 0)
})

test_that("an index with no room for its file leaves the search to the walk", {
  skip_on_cran()
  skip_if_not_installed("callr")
  session <- local_r_session()
  # The session's temporary directory gone, the index has nowhere to go.
  got <- session$run(function(m) {
    x <- bigmemory::as.big.matrix(m)
    walked <- withr::with_options(list(Orlivo.spatial_index = FALSE),
                                  Orlivo::knn_bigmatrix(x, k = 4,
                                                        progress = FALSE))
    unlink(tempdir(), recursive = TRUE)
    Sys.setenv(ORLIVO_MEMORY_AVAILABLE = 1)
    builds <- Orlivo:::spatial_index_builds()
    files <- Orlivo:::spatial_index_file_builds()
    indexed <- Orlivo::knn_bigmatrix(x, k = 4, progress = FALSE)
    list(same = identical(indexed, walked),
         tried = Orlivo:::spatial_index_builds() - builds,
         files = Orlivo:::spatial_index_file_builds() - files)
  }, list(m = file_index_points()))
  expect_identical(got, list(same = TRUE, tried = 1, files = 0))
})
