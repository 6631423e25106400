# The ratio targets, measured in rounds: each round times the dgemm bound and
# then Orlivo's k-NN (k = 1 and 10), radius count and radius search back to
# back, and every ratio is taken within its round. On a machine whose speed
# drifts (a VM with neighbours), a slow phase then slows the bound and the
# searches of the same round alike, where bench/run.R times the bound once
# per shape, before all of Orlivo's rows. Prints each round and the median
# ratio per search.
#
#   Rscript bench/ratios.R
#
# Settings (environment variables):
#   RATIO_NREF, RATIO_NQUERY   row counts (default 100,000 and 10,000)
#   RATIO_P                    column counts (default 8,32,128)
#   RATIO_ROUNDS               rounds per shape (default 5)
#   RATIO_BLOCK                block size (default 1024)
#   RATIO_SEED                 seed of the data (default 20261216)
#
# Orlivo runs with a computed reference cache, results in R memory, on an
# in-memory double big.matrix; the metric is Euclidean.

local({
  file <- sub("^--file=", "",
              grep("^--file=", commandArgs(FALSE), value = TRUE))
  dir <- if (length(file) == 1L) dirname(normalizePath(file)) else "bench"
  source(file.path(dir, "bench-lib.R"), local = globalenv())
})
suppressPackageStartupMessages({
  library(bigmemory)
  library(Orlivo)
})

n_ref <- env_num("RATIO_NREF", 1e5)
n_query <- env_num("RATIO_NQUERY", 1e4)
ps <- env_nums("RATIO_P", c(8, 32, 128))
rounds <- env_num("RATIO_ROUNDS", 5)
B <- env_num("RATIO_BLOCK", 1024)
seed <- env_num("RATIO_SEED", 20261216)

load_bound_helper()
print_header("Orlivo ratio targets, timed in rounds")
cat(sprintf("n_ref = %s, n_query = %s, block size %s, %s rounds per p\n\n",
            format(n_ref, big.mark = ","), format(n_query, big.mark = ","), B,
            rounds))

elapsed <- function(expr) system.time(expr)[["elapsed"]]
summary_rows <- list()
for (p in ps) {
  ref <- make_data(n_ref, p, seed + p)
  query <- make_data(n_query, p, seed + 1000 + p)
  x <- as_bm(ref)
  xp <- x@address
  # About ten matches per query row: the median distance to the 10th
  # neighbour.
  radius <- stats::median(Orlivo:::knn_bigmatrix_impl(
    xp, NULL, 1L, NULL, query[seq_len(min(n_query, 1000)), , drop = FALSE],
    10L, B, FALSE, FALSE)$distance[, 10])
  searches <- list(
    "k-NN k=1" = function() Orlivo:::knn_bigmatrix_impl(
      xp, NULL, 1L, NULL, query, 1L, B, FALSE, FALSE),
    "k-NN k=10" = function() Orlivo:::knn_bigmatrix_impl(
      xp, NULL, 1L, NULL, query, 10L, B, FALSE, FALSE),
    "radius count" = function() Orlivo:::count_within_radius_impl(
      xp, NULL, 1L, NULL, query, radius, B, FALSE, FALSE),
    "radius search" = function() Orlivo:::radius_bigmatrix_impl(
      xp, NULL, 1L, NULL, query, radius, B, FALSE, TRUE, FALSE))
  ratios <- matrix(NA_real_, rounds, length(searches),
                   dimnames = list(NULL, names(searches)))
  bounds <- numeric(rounds)
  cat(sprintf("p = %d (load %s)\n", p, load_average()))
  for (r in seq_len(rounds)) {
    invisible(gc(verbose = FALSE))
    bounds[r] <- bound_for(ref, query, B)$dgemm_seconds
    secs <- vapply(searches, function(f) elapsed(f()), numeric(1))
    ratios[r, ] <- secs / bounds[r]
    cat(sprintf("  round %d: bound %s s; %s\n", r, fmt_s(bounds[r]),
                paste(sprintf("%s %s s (%s)", names(secs), fmt_s(secs),
                              fmt_ratio(ratios[r, ])), collapse = ", ")))
    flush(stdout())
  }
  summary_rows[[length(summary_rows) + 1L]] <- data.frame(
    p = p, bound_s = fmt_s(stats::median(bounds)),
    as.list(setNames(fmt_ratio(apply(ratios, 2, stats::median)),
                     paste("x bound:", names(searches)))),
    check.names = FALSE, stringsAsFactors = FALSE)
  rm(x, ref, query)
  cat("\n")
}
cat("Median over the rounds of each round's time / that round's bound\n",
    "(load at end ", load_average(), "):\n\n", sep = "")
print_table(do.call(rbind, summary_rows))
