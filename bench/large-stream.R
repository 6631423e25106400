# The R side of bench/large-stream.sh (run that script, not this one).
# Streamed searches over data far larger than the block buffers, with spot
# checks of the streamed outputs against a direct computation.
#
#   Rscript bench/large-stream.R make DIR N_REF P N_QUERY
#       writes a seeded file-backed reference (N_REF x P doubles) and a
#       file-backed query (N_QUERY rows, each a reference row plus small
#       noise, so every query row has close neighbours), in chunks, so that
#       R never holds either.
#   Rscript bench/large-stream.R baseline DIR
#       attaches the data and stops: the memory of R itself.
#   Rscript bench/large-stream.R knn DIR K BLOCK
#   Rscript bench/large-stream.R radius DIR RADIUS BLOCK
#       one streamed search into file-backed outputs in DIR; the radius run
#       counts first to size its outputs. Prints key=value figures.
#   Rscript bench/large-stream.R check DIR
#       spot-checks a few query rows of both runs by brute force.
#   Rscript bench/large-stream.R huge DIR N BLOCK DISTANCES
#       a radius search of an N x 2 reference against itself with a radius
#       that takes in every pair: N^2 matches (above 2^31 for N >= 46341),
#       written into file-backed double outputs (index and offsets; the
#       distances too when DISTANCES is 1). Then spot-checks positions on
#       both sides of 2^31.

suppressPackageStartupMessages(library(bigmemory))
args <- commandArgs(trailingOnly = TRUE)
mode <- args[1]
dir <- args[2]

status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep(paste0("^", field, ":"), s,
                                     value = TRUE)))
}
fb <- function(name, rows, cols, type) {
  filebacked.big.matrix(rows, cols, type = type,
                        backingfile = paste0(name, ".bin"),
                        descriptorfile = paste0(name, ".desc"),
                        backingpath = dir)
}
attach_fb <- function(name) {
  attach.big.matrix(file.path(dir, paste0(name, ".desc")))
}
report <- function(...) {
  fields <- list(...)
  cat(paste(sprintf("%s=%s", names(fields), vapply(fields, format, "")),
            collapse = " "), "\n")
}
# Wall-clock seconds of one expression.
timed <- function(expr) c(seconds = round(system.time(expr)[["elapsed"]], 1))

if (mode == "make") {
  n_ref <- as.numeric(args[3])
  p <- as.integer(args[4])
  n_query <- as.integer(args[5])
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  x <- fb("reference", n_ref, p, "double")
  set.seed(20261216)
  chunk <- 200000
  for (start in seq(1, n_ref, by = chunk)) {
    rows <- start:min(n_ref, start + chunk - 1)
    x[rows, ] <- matrix(rnorm(length(rows) * p), ncol = p)
  }
  src <- sort(sample.int(n_ref, n_query))
  q <- fb("query", n_query, p, "double")
  q[, ] <- x[src, , drop = FALSE] +
    matrix(rnorm(n_query * p, sd = 0.05), ncol = p)
  flush(x)
  flush(q)
  report(n_ref = n_ref, p = p, n_query = n_query,
         reference_mb = round(8 * n_ref * p / 2^20))
  quit(save = "no")
}

suppressPackageStartupMessages(library(Orlivo))

if (mode == "baseline") {
  x <- attach_fb("reference")
  q <- attach_fb("query")
  report(op = mode, vm_hwm_mb = round(status_kb("VmHWM") / 1024))
  quit(save = "no")
}

if (mode %in% c("knn", "radius")) {
  x <- attach_fb("reference")
  q <- attach_fb("query")
  p <- ncol(x)
  block <- as.numeric(args[4])
  rss_start <- status_kb("VmRSS")
  if (mode == "knn") {
    k <- as.integer(args[3])
    idx <- fb("knn-index", nrow(q), k, "integer")
    dst <- fb("knn-distance", nrow(q), k, "double")
    t <- timed(Orlivo:::knn_stream_bigmatrix_impl(
      x@address, NULL, 1L, q@address, NULL, idx@address, dst@address, k,
      block, FALSE, FALSE))
    matches <- nrow(q) * k
  } else {
    radius <- as.numeric(args[3])
    t <- timed({
      counts <- Orlivo:::count_within_radius_impl(
        x@address, NULL, 1L, q@address, NULL, radius, block, FALSE, FALSE)
      matches <- sum(as.numeric(counts))
      stopifnot(matches > 0)
      idx <- fb("radius-index", matches, 1, "integer")
      dst <- fb("radius-distance", matches, 1, "double")
      off <- fb("radius-offset", nrow(q) + 1, 1, "double")
      Orlivo:::radius_stream_bigmatrix_impl(
        x@address, NULL, 1L, q@address, NULL, idx@address, dst@address,
        off@address, radius, block, FALSE, FALSE, FALSE)
    })
    writeLines(format(radius, digits = 17), file.path(dir, "radius.txt"))
  }
  # Per call: a query and a reference row block, a block x block product
  # and the n_ref reference cache.
  buffers_mb <- (8 * 2 * block * p + 8 * block^2 + 8 * nrow(x)) / 2^20
  report(op = mode, n_ref = nrow(x), p = p, n_query = nrow(q), block = block,
         reference_mb = round(8 * nrow(x) * p / 2^20),
         row_block_kb = round(8 * block * p / 2^10),
         buffers_mb = round(buffers_mb, 1), matches = matches,
         seconds = t[["seconds"]], rss_start_mb = round(rss_start / 1024),
         vm_hwm_mb = round(status_kb("VmHWM") / 1024))
  quit(save = "no")
}

# Brute-force distances from one query row to the whole reference, read in
# chunks so that the check itself stays small.
brute <- function(x, row) {
  d <- numeric(nrow(x))
  chunk <- 200000
  for (start in seq(1, nrow(x), by = chunk)) {
    rows <- start:min(nrow(x), start + chunk - 1)
    block <- x[rows, , drop = FALSE]
    d[rows] <- sqrt(rowSums((block - matrix(row, length(rows), length(row),
                                            byrow = TRUE))^2))
  }
  d
}

if (mode == "check") {
  x <- attach_fb("reference")
  q <- attach_fb("query")
  idx <- attach_fb("knn-index")
  dst <- attach_fb("knn-distance")
  ridx <- attach_fb("radius-index")
  rdst <- attach_fb("radius-distance")
  off <- attach_fb("radius-offset")
  radius <- as.numeric(readLines(file.path(dir, "radius.txt")))
  k <- ncol(idx)
  set.seed(7)
  rows <- unique(c(1, nrow(q), sample.int(nrow(q), 3)))
  ok <- TRUE
  for (i in rows) {
    d <- brute(x, q[i, ])
    want <- order(d)[seq_len(k)]
    knn_ok <- identical(as.integer(idx[i, ]), want) &&
      isTRUE(all.equal(dst[i, ], d[want], tolerance = 1e-10))
    # Pairs within 1e-9 of the radius could fall either way between the two
    # computations; none are expected with random data.
    inside <- which(d <= radius)
    s <- off[i, 1]
    e <- off[i + 1, 1] - 1
    got <- if (e >= s) ridx[s:e, 1] else integer(0)
    radius_ok <- identical(as.integer(got), inside) &&
      isTRUE(all.equal(if (e >= s) rdst[s:e, 1] else numeric(0), d[inside],
                       tolerance = 1e-10))
    report(check_row = i, knn = knn_ok, radius = radius_ok,
           radius_matches = length(inside))
    ok <- ok && knn_ok && radius_ok
  }
  report(spot_checks = if (ok) "passed" else "FAILED")
  quit(save = "no", status = if (ok) 0 else 1)
}

if (mode == "huge") {
  n <- as.numeric(args[3])
  block <- as.numeric(args[4])
  with_distances <- identical(args[5], "1")
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  set.seed(3)
  x <- big.matrix(n, 2, type = "double")
  x[, ] <- matrix(runif(n * 2), ncol = 2)
  total <- n * n
  # Any radius above the largest distance in the unit square takes in
  # every pair.
  radius <- 2
  rss_start <- status_kb("VmRSS")
  idx <- fb("huge-index", total, 1, "double")
  dst <- if (with_distances) fb("huge-distance", total, 1, "double")
  off <- fb("huge-offset", n + 1, 1, "double")
  t <- timed(res <- Orlivo:::radius_stream_bigmatrix_impl(
    x@address, NULL, 1L, NULL, NULL, idx@address,
    if (with_distances) dst@address, off@address, radius, block, FALSE,
    FALSE, FALSE))
  report(op = "huge", n = n, matches = format(total, scientific = FALSE),
         above_2_31 = total > 2^31, distances = with_distances, block = block,
         seconds = t[["seconds"]], rss_start_mb = round(rss_start / 1024),
         vm_hwm_mb = round(status_kb("VmHWM") / 1024))
  # Unsorted matches come in reference row order, so query row q's slice
  # is 1..n starting at (q - 1) * n + 1.
  ok <- all(res$n_match == n)
  qs <- unique(pmin(n, c(1, 2, floor(2^31 / n) + 0:1, n - 1, n)))
  ok <- ok && all(off[qs, 1] == (qs - 1) * n + 1) && off[n + 1, 1] == total + 1
  pos <- c(1, 2^31 - 1, 2^31, 2^31 + 1, total - 1, total, sample(total, 20))
  pos <- pos[pos <= total]
  j <- (pos - 1) %% n + 1
  qrow <- (pos - 1) %/% n + 1
  ok <- ok && all(idx[pos, 1] == j)
  if (with_distances) {
    want <- sqrt((x[qrow, 1] - x[j, 1])^2 + (x[qrow, 2] - x[j, 2])^2)
    ok <- ok && isTRUE(all.equal(dst[pos, 1], want, tolerance = 1e-6))
  }
  report(huge_spot_checks = if (ok) "passed" else "FAILED",
         positions = paste(format(range(pos), scientific = FALSE),
                           collapse = "..."))
  quit(save = "no", status = if (ok) 0 else 1)
}

stop("unknown mode: ", mode)
