# Orlivo against dbscan's kd-tree on low-dimensional data: a k = 10
# self-search of clustered 2-D points, the job of a DBSCAN or an outlier
# score on map coordinates. A tree prunes almost every pair there, while
# Orlivo compares every pair, so this is where a tree wins.
#
# The two searches alternate, round after round, and each ratio is taken
# within its round, because the machine's speed drifts between runs. Both
# results are checked to have the same k-th distances.
#
#   Rscript bench/low-dimension.R
#
# Settings (environment variables):
#   LOWDIM_N       points (default 200000)
#   LOWDIM_P       columns (default 2)
#   LOWDIM_K       neighbours (default 10)
#   LOWDIM_ROUNDS  rounds (default 3)

source(file.path(local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", args[grepl("^--file=", args)])
  if (length(file) == 1L) dirname(normalizePath(file)) else "bench"
}), "bench-lib.R"))

suppressPackageStartupMessages(library(Orlivo))

n <- env_num("LOWDIM_N", 200000)
p <- env_num("LOWDIM_P", 2)
k <- env_num("LOWDIM_K", 10)
rounds <- env_num("LOWDIM_ROUNDS", 3)

# 50 Gaussian clusters of different spreads in a 100 x 100 square.
set.seed(29)
centres <- matrix(runif(50 * p, 0, 100), 50, p)
cluster <- sample.int(50, n, replace = TRUE)
spread <- runif(50, 0.5, 3)
m <- centres[cluster, , drop = FALSE] +
  matrix(rnorm(n * p), n, p) * spread[cluster]
x <- bigmemory::as.big.matrix(m, type = "double")

load_bound_helper()   # also gives the BLAS description
cat(machine_lines(), sep = "\n")
cat(sprintf("n = %.0f, p = %.0f, k = %.0f, self-search, %d rounds\n",
            n, p, k, rounds))

time_of <- function(expr) {
  gc()
  t <- system.time(value <- force(expr))[["elapsed"]]
  list(time = t, value = value)
}

rows <- list()
for (r in seq_len(rounds)) {
  # Alternate which search runs first in the round.
  order <- if (r %% 2 == 1) c("orlivo", "dbscan") else c("dbscan", "orlivo")
  got <- list()
  for (who in order) {
    got[[who]] <- if (who == "orlivo") {
      time_of(knn_bigmatrix(x, k = k, progress = FALSE))
    } else {
      time_of(dbscan::kNN(m, k = k))
    }
  }
  worst <- max(abs(got$orlivo$value$distance[, k] - got$dbscan$value$dist[, k]))
  if (worst > 1e-9) stop("k-th distances differ by ", worst)
  rows[[r]] <- data.frame(round = r, orlivo_s = got$orlivo$time,
                          dbscan_s = got$dbscan$time,
                          ratio = got$orlivo$time / got$dbscan$time)
  print(rows[[r]], row.names = FALSE)
}
all <- do.call(rbind, rows)
cat(sprintf("median Orlivo / dbscan::kNN ratio over %d rounds: %.1f\n",
            rounds, median(all$ratio)))
