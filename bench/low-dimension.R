# Orlivo against kd-tree packages on low-dimensional data: clustered
# UTM-like points (map coordinates in metres, and point clouds with a
# height), a k = 10 self-search and a radius search with a few dozen
# matches per row, the jobs of a DBSCAN or an outlier score. Orlivo
# searches these through its spatial index. Then the same searches
# repeated with the reference prepared (knn_prepare_bigmatrix() keeps the
# index) against searches that build their own. Then Gaussian data at higher
# dimension against a reference build of Orlivo (main's), where the index
# must not be used: no slowdown; and the clustered points against that
# build, which shows the index's own speed where both builds have one.
#
# The searches of a round alternate in order, round after round, and each
# ratio is taken within its round, because the machine's speed drifts
# between runs. Results are checked: the same k-th distances as dbscan's,
# the same number of radius matches as dbscan::frNN's.
#
#   Rscript bench/low-dimension.R
#
# Settings (environment variables):
#   LOWDIM_N        points of the clustered data (default 200000)
#   LOWDIM_P        columns of the clustered data, comma-separated
#                   (default 2,3)
#   LOWDIM_K        neighbours (default 10)
#   LOWDIM_RADIUS   radius in metres (default 3)
#   LOWDIM_ROUNDS   rounds (default 3)
#   LOWDIM_QUERY    query rows of the repeated searches with and without
#                   the prepared index (default 1000); 0 to skip them
#                   (skipped with LOWDIM_FILE=1)
#   LOWDIM_GAUSS_N  rows of the Gaussian data (default 50000)
#   LOWDIM_GAUSS_P  its columns, comma-separated (default 8,16); empty
#                   or 0 to skip the comparisons with the reference build
#   LOWDIM_MAIN_LIB R library holding the reference build of Orlivo
#                   (default /work/rlib-main); this script's Orlivo is the
#                   first on .libPaths()
#   LOWDIM_FILE     1: the points in a file-backed big.matrix (in tempdir)
#                   and Orlivo's searches streamed into file-backed
#                   outputs there, against reading the points into R and
#                   calling the peers, the reading timed with them (default
#                   0: in memory, results in R)
#   LOWDIM_FILE_N   after the in-memory comparisons, this many points at 3
#                   columns compared so, file-backed (default 2000000; 0
#                   skips them)

source(file.path(local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", args[grepl("^--file=", args)])
  if (length(file) == 1L) dirname(normalizePath(file)) else "bench"
}), "bench-lib.R"))

suppressPackageStartupMessages(library(Orlivo))

n <- env_num("LOWDIM_N", 200000)
ps <- env_nums("LOWDIM_P", c(2, 3))
k <- env_num("LOWDIM_K", 10)
radius <- env_num("LOWDIM_RADIUS", 3)
rounds <- env_num("LOWDIM_ROUNDS", 3)
gauss_n <- env_num("LOWDIM_GAUSS_N", 50000)
gauss_ps <- env_nums("LOWDIM_GAUSS_P", c(8, 16))
gauss_ps <- gauss_ps[gauss_ps > 0]
main_lib <- Sys.getenv("LOWDIM_MAIN_LIB", "/work/rlib-main")
has_nabor <- requireNamespace("nabor", quietly = TRUE)
file_backed <- env_num("LOWDIM_FILE", 0) == 1
file_n <- env_num("LOWDIM_FILE_N", 2000000)
query_n <- env_num("LOWDIM_QUERY", 1000)

# 100 clusters (towns, stands, buildings) of different spreads, 10 to 30 m
# across the ground, in a 10 km square of UTM easting and northing; with a
# third column, heights within a metre or two of each cluster's own (a
# terrain-like cloud: a 3 m radius then holds about as many points as on
# the ground alone).
utm_points <- function(n, p, seed = 29) {
  set.seed(seed)
  centres <- cbind(runif(100, 500000, 510000), runif(100, 5e6, 5.01e6),
                   runif(100, 100, 300))
  spread <- cbind(runif(100, 10, 30), runif(100, 10, 30),
                  runif(100, 0.8, 1.6))
  cluster <- sample.int(100, n, replace = TRUE)
  centres[cluster, seq_len(p), drop = FALSE] +
    matrix(rnorm(n * p), n, p) * spread[cluster, seq_len(p), drop = FALSE]
}

load_bound_helper()   # also gives the BLAS description
cat(machine_lines(), sep = "\n")

time_of <- function(expr) {
  gc()
  t <- system.time(value <- force(expr))[["elapsed"]]
  list(time = t, value = value)
}

# The peers' comparisons: each column count in memory (or in a file with
# LOWDIM_FILE=1), then LOWDIM_FILE_N points at 3 columns in a file.
settings <- lapply(ps, function(p) list(n = n, p = p, file = file_backed))
if (file_n > 0 && !file_backed) {
  settings <- c(settings, list(list(n = file_n, p = 3, file = TRUE)))
}
run_n <- n
run_file_backed <- file_backed
peer_rows <- list()
for (setting in settings) {
  n <- setting$n
  p <- setting$p
  file_backed <- setting$file
  m <- utm_points(n, p)
  if (file_backed) {
    dir <- tempfile("lowdim")
    dir.create(dir)
    x <- bigmemory::as.big.matrix(m, type = "double", backingpath = dir,
                                  backingfile = "points.bin",
                                  descriptorfile = "points.desc")
    rm(m)
    gc()
  } else {
    x <- bigmemory::as.big.matrix(m, type = "double")
  }
  cat(sprintf(paste0("\nclustered UTM-like points: n = %.0f, p = %.0f, ",
                     "k = %.0f self-search, radius %g m, %d rounds%s\n"),
              n, p, k, radius, rounds,
              if (file_backed) ", file-backed, Orlivo streamed" else ""))
  # The peers' points: the R matrix, or read from the file-backed matrix
  # within their timing.
  points <- if (file_backed) function() x[, ] else function() m
  # Streamed results are read back (k-th distances, match counts) only for
  # the checks, outside the timing.
  out <- function(what) {
    unlink(list.files(dir, pattern = "^out_", full.names = TRUE))
    list(backingpath = dir, prefix = paste0("out_", what))
  }
  orlivo_knn <- if (file_backed) {
    function() {
      o <- out("knn")
      knn_stream_bigmatrix(x, k = k, backingpath = o$backingpath,
                           prefix = o$prefix, progress = FALSE)
    }
  } else {
    function() knn_bigmatrix(x, k = k, progress = FALSE)
  }
  orlivo_radius <- if (file_backed) {
    function() {
      o <- out("radius")
      radius_stream_bigmatrix(x, radius = radius, backingpath = o$backingpath,
                              prefix = o$prefix, progress = FALSE)
    }
  } else {
    function() radius_bigmatrix(x, radius = radius, progress = FALSE)
  }
  searches <- list(
    orlivo_knn = orlivo_knn,
    dbscan_knn = function() dbscan::kNN(points(), k = k),
    nabor_knn = if (has_nabor) function() nabor::knn(points(), k = k + 1),
    orlivo_radius = orlivo_radius,
    dbscan_frnn = function() dbscan::frNN(points(), eps = radius)
  )
  searches <- searches[!vapply(searches, is.null, TRUE)]
  for (r in seq_len(rounds)) {
    order <- names(searches)
    if (r %% 2 == 0) order <- rev(order)
    got <- list()
    for (who in order) got[[who]] <- time_of(searches[[who]]())
    kth <- got$orlivo_knn$value$distance[, k]
    worst <- max(abs(kth - got$dbscan_knn$value$dist[, k]))
    if (worst > 1e-9) stop("k-th distances differ from dbscan's by ", worst)
    matches <- got$orlivo_radius$value$n_match
    if (file_backed) matches <- diff(got$orlivo_radius$value$offset[, 1])
    frnn <- lengths(got$dbscan_frnn$value$id)
    if (!identical(sum(as.numeric(matches)), sum(as.numeric(frnn)))) {
      stop("radius matches differ from frNN's: ", sum(as.numeric(matches)),
           " against ", sum(as.numeric(frnn)))
    }
    t <- vapply(got, `[[`, 0, "time")
    row <- data.frame(
      n = n, p = p, file = file_backed, round = r,
      orlivo_knn_s = t[["orlivo_knn"]],
      dbscan_knn_s = t[["dbscan_knn"]],
      knn_ratio = t[["orlivo_knn"]] / t[["dbscan_knn"]],
      nabor_ratio = if (has_nabor) {
        t[["orlivo_knn"]] / t[["nabor_knn"]]
      } else {
        NA
      },
      orlivo_radius_s = t[["orlivo_radius"]],
      frnn_s = t[["dbscan_frnn"]],
      radius_ratio = t[["orlivo_radius"]] / t[["dbscan_frnn"]],
      matches_per_row = mean(matches))
    print(row, row.names = FALSE, digits = 3)
    peer_rows[[length(peer_rows) + 1]] <- row
  }
}
n <- run_n
file_backed <- run_file_backed
peers <- do.call(rbind, peer_rows)
cat("\nmedian ratios over the rounds (Orlivo's time / the peer's):\n")
print(aggregate(cbind(knn_ratio, nabor_ratio, radius_ratio) ~ n + p + file,
                data = peers, FUN = median, na.action = na.pass),
      row.names = FALSE, digits = 3)

# Repeated searches against one reference, with the index kept by
# knn_prepare_bigmatrix() and with the index each search builds: a query of
# a few points near the data (k-NN and radius), and the k-NN self-search.
# Results are checked identical; ratios are taken within each round.
prepared_rows <- list()
for (p in if (query_n > 0 && !file_backed) ps) {
  m <- utm_points(n, p)
  x <- bigmemory::as.big.matrix(m, type = "double")
  set.seed(30)
  q <- m[sample.int(n, query_n), , drop = FALSE] +
    matrix(rnorm(query_n * p), query_n, p)
  prep_s <- time_of(prepared <- knn_prepare_bigmatrix(x))$time
  cat(sprintf(paste0("\nrepeated searches, prepared against not: n = %.0f, ",
                     "p = %.0f, %.0f query rows, k = %.0f, radius %g m, ",
                     "%d rounds; preparing took %.3f s\n"),
              n, p, query_n, k, radius, rounds, prep_s))
  searches <- list(
    query_knn = function(pr) {
      knn_bigmatrix(x, q, k = k, prepared = pr, progress = FALSE)
    },
    query_radius = function(pr) {
      radius_bigmatrix(x, q, radius = radius, prepared = pr, progress = FALSE)
    },
    self_knn = function(pr) {
      knn_bigmatrix(x, k = k, prepared = pr, progress = FALSE)
    })
  for (r in seq_len(rounds)) {
    round_rows <- lapply(names(searches), function(what) {
      order <- if (r %% 2 == 1) c("prepared", "plain") else
        c("plain", "prepared")
      got <- list()
      for (who in order) {
        got[[who]] <- time_of(searches[[what]](
          if (who == "prepared") prepared))
      }
      if (!identical(got$prepared$value, got$plain$value)) {
        stop("results with and without `prepared` differ: ", what)
      }
      data.frame(p = p, round = r, search = what,
                 prepared_s = got$prepared$time, plain_s = got$plain$time,
                 ratio = got$prepared$time / got$plain$time)
    })
    round_rows <- do.call(rbind, round_rows)
    print(round_rows, row.names = FALSE, digits = 3)
    prepared_rows[[length(prepared_rows) + 1]] <- round_rows
  }
}
if (length(prepared_rows) > 0) {
  cat("\nmedian ratios over the rounds (time with `prepared` / without):\n")
  print(aggregate(ratio ~ search + p, data = do.call(rbind, prepared_rows),
                  FUN = median), row.names = FALSE, digits = 3)
}

# Gaussian data at higher dimension: this Orlivo against the reference
# build, each search in a fresh R process (callr) that loads one of them
# and times the search alone.
if (length(gauss_ps) > 0 && !dir.exists(file.path(main_lib, "Orlivo"))) {
  cat("\nno reference build in", main_lib, "- Gaussian comparison skipped\n")
  gauss_ps <- numeric()
}
gauss_time <- function(lib, p) {
  callr::r(function(n, p, k) {
    suppressPackageStartupMessages(library(Orlivo))
    set.seed(16)
    x <- bigmemory::as.big.matrix(matrix(rnorm(n * p), n, p))
    gc()
    system.time(knn_bigmatrix(x, k = k, progress = FALSE))[["elapsed"]]
  }, args = list(n = gauss_n, p = p, k = k),
  libpath = c(lib, .libPaths()))
}
# The clustered points' k-NN and radius self-searches (index built by
# each) with one build, in a fresh process.
clustered_time <- function(lib, m) {
  callr::r(function(m, k, radius) {
    suppressPackageStartupMessages(library(Orlivo))
    x <- bigmemory::as.big.matrix(m)
    gc()
    c(knn = system.time(knn_bigmatrix(x, k = k, progress = FALSE))[[3]],
      radius = system.time(radius_bigmatrix(x, radius = radius,
                                            progress = FALSE))[[3]])
  }, args = list(m = m, k = k, radius = radius),
  libpath = c(lib, .libPaths()))
}
gauss_rows <- list()
this_lib <- dirname(find.package("Orlivo"))
for (p in gauss_ps) {
  cat(sprintf(paste0("\nGaussian: n = %.0f, p = %.0f, k = %.0f self-search, ",
                     "this build against %s, %d rounds\n"),
              gauss_n, p, k, main_lib, rounds))
  for (r in seq_len(rounds)) {
    order <- if (r %% 2 == 1) c("this", "main") else c("main", "this")
    t <- c(this = NA, main = NA)
    for (who in order) {
      t[[who]] <- gauss_time(if (who == "this") this_lib else main_lib, p)
    }
    row <- data.frame(p = p, round = r, this_s = t[["this"]],
                      main_s = t[["main"]],
                      ratio = t[["this"]] / t[["main"]])
    print(row, row.names = FALSE, digits = 3)
    gauss_rows[[length(gauss_rows) + 1]] <- row
  }
}
# The clustered points with this build against the reference build: the
# index's own speed, where both use one.
build_rows <- list()
for (p in if (length(gauss_ps) > 0 && !file_backed) ps) {
  m <- utm_points(n, p)
  cat(sprintf(paste0("\nclustered UTM-like points: n = %.0f, p = %.0f, ",
                     "this build against %s, %d rounds\n"),
              n, p, main_lib, rounds))
  for (r in seq_len(rounds)) {
    order <- if (r %% 2 == 1) c("this", "main") else c("main", "this")
    t <- list()
    for (who in order) {
      t[[who]] <- clustered_time(if (who == "this") this_lib else main_lib, m)
    }
    row <- data.frame(p = p, round = r, this_knn_s = t$this[["knn"]],
                      main_knn_s = t$main[["knn"]],
                      knn_ratio = t$this[["knn"]] / t$main[["knn"]],
                      this_radius_s = t$this[["radius"]],
                      main_radius_s = t$main[["radius"]],
                      radius_ratio = t$this[["radius"]] / t$main[["radius"]])
    print(row, row.names = FALSE, digits = 3)
    build_rows[[length(build_rows) + 1]] <- row
  }
}
if (length(build_rows) > 0) {
  cat("\nmedian ratios this build / reference build over the rounds:\n")
  print(aggregate(cbind(knn_ratio, radius_ratio) ~ p,
                  data = do.call(rbind, build_rows), FUN = median),
        row.names = FALSE, digits = 3)
}

if (length(gauss_rows) > 0) {
  gauss <- do.call(rbind, gauss_rows)
  cat("\nmedian ratio this build / reference build over the rounds:\n")
  print(aggregate(ratio ~ p, data = gauss, FUN = median), row.names = FALSE,
        digits = 3)
}
