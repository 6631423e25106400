# Block-size sweep: Orlivo k-NN (k = 10, in memory) and radius count for a
# range of block sizes, next to the dgemm bound at each block size, and the
# bound with the query and reference sides sized apart.
#
#   Rscript bench/block-sweep.R
#
# Settings (environment variables):
#   SWEEP_NREF, SWEEP_NQUERY   row counts (default 100,000 and 10,000)
#   SWEEP_P                    column counts (default 32,128)
#   SWEEP_BLOCKS               block sizes (default 256,512,1024,2048,4096)
#   SWEEP_REPS                 repetitions per case, median printed (default 3)
#   SWEEP_SIDES                "0" skips the query/reference side table
#   SWEEP_SIDE_REPS            repetitions per cell of that table (default 1)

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

n_ref <- env_num("SWEEP_NREF", 1e5)
n_query <- env_num("SWEEP_NQUERY", 1e4)
ps <- env_nums("SWEEP_P", c(32, 128))
blocks <- env_nums("SWEEP_BLOCKS", c(256, 512, 1024, 2048, 4096))
reps <- env_num("SWEEP_REPS", 3)
sides <- Sys.getenv("SWEEP_SIDES", "1") != "0"
side_reps <- env_num("SWEEP_SIDE_REPS", 1)
seed <- env_num("BENCH_SEED", 20261216)

load_bound_helper()
print_header("Orlivo block-size sweep")
cat(sprintf(paste0("n_ref = %s, n_query = %s; k-NN with k = 10 in memory ",
                   "and radius count, prepared cache; median of %d runs\n\n"),
            format(n_ref, big.mark = ","), format(n_query, big.mark = ","),
            reps))

rows <- list()
side_rows <- list()
for (p in ps) {
  ref <- make_data(n_ref, p, seed + p)
  query <- make_data(n_query, p, seed + 1000 + p)
  x <- as_bm(ref)
  xp <- x@address
  cache <- Orlivo:::knn_prepare_bigmatrix_impl(xp, 1L, TRUE)$row_cache
  radius <- stats::median(Orlivo:::knn_bigmatrix_impl(
    xp, cache, 1L, NULL, query, 10L, 1024, FALSE, FALSE)$distance[, 10])
  for (B in blocks) {
    bound <- stats::median(replicate(reps,
                                     bound_for(ref, query, B)$dgemm_seconds))
    knn <- time_median(function()
      Orlivo:::knn_bigmatrix_impl(xp, cache, 1L, NULL, query, 10L, B, FALSE,
                                  FALSE), reps)
    cnt <- time_median(function()
      Orlivo:::count_within_radius_impl(xp, cache, 1L, NULL, query, radius, B,
                                        FALSE, FALSE), reps)
    row <- data.frame(p = p, block = B, bound_s = fmt_s(bound),
                      knn10_s = fmt_s(knn$seconds),
                      knn10_x_bound = fmt_ratio(knn$seconds / bound),
                      count_s = fmt_s(cnt$seconds),
                      count_x_bound = fmt_ratio(cnt$seconds / bound),
                      load = cnt$load, stringsAsFactors = FALSE)
    rows[[length(rows) + 1L]] <- cbind(row, knn_raw = knn$seconds,
                                       count_raw = cnt$seconds,
                                       bound_raw = bound)
    cat(sprintf(paste0("  p=%-4d B=%-5d bound %7s s  k-NN %7s s (x%s)  ",
                       "count %7s s (x%s)  load %s\n"),
                p, B, row$bound_s, row$knn10_s, row$knn10_x_bound, row$count_s,
                row$count_x_bound, row$load))
    flush(stdout())
  }
  if (sides) {
    # The bound with different query (rows) and reference (columns) block
    # sizes: shows whether sizing the two sides apart would pay.
    for (qb in blocks) {
      vals <- vapply(blocks, function(rb)
        stats::median(replicate(side_reps,
                                bound_dgemm(ref, query, qb, rb)$dgemm_seconds)),
        numeric(1))
      side_rows[[length(side_rows) + 1L]] <- data.frame(
        p = p, query_block = qb,
        setNames(as.list(fmt_s(vals)), paste0("ref_", blocks)),
        check.names = FALSE, stringsAsFactors = FALSE)
    }
  }
  rm(x, ref, query)
  invisible(gc(verbose = FALSE))
}

all <- do.call(rbind, rows)
cat("\nBlock-size table (seconds; x_bound relative to the bound at the same",
    "block size)\n\n")
print_table(all[, c("p", "block", "bound_s", "knn10_s", "knn10_x_bound",
                    "count_s", "count_x_bound", "load")])
if (sides) {
  cat("\ndgemm bound (seconds) with query block size (rows) and reference",
      "block size (columns)\n\n")
  print_table(do.call(rbind, side_rows))
}

# Recommendation: the block size with the smallest sum of times relative to
# each case's best, over both operations and all p.
score <- tapply(seq_len(nrow(all)), all$block, function(i) {
  sum(vapply(i, function(j) {
    same_p <- all$p == all$p[j]
    all$knn_raw[j] / min(all$knn_raw[same_p]) +
      all$count_raw[j] / min(all$count_raw[same_p])
  }, numeric(1)))
})
cat(sprintf("\nRelative cost by block size (1 = best in every case): %s\n",
            paste(sprintf("%s: %.3f", names(score), score / (2 * length(ps))),
                  collapse = ", ")))
cat(sprintf("Recommended default block size: %s\n",
            names(score)[which.min(score)]))
