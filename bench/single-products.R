# Single- against double-precision products in Euclidean searches, in one
# process: each round runs k-NN (k = 10), the radius count and the radius
# search once with single-precision products and once without (the order
# alternating from round to round), and prints each time and the median
# ratio single / double per search. The results of both are checked to be
# identical.
#
#   Rscript bench/single-products.R
#
# Settings (environment variables):
#   SINGLE_NREF, SINGLE_NQUERY   row counts (default 100,000 and 10,000)
#   SINGLE_P                     column counts (default 8,32,128)
#   SINGLE_ROUNDS                rounds per p (default 3)
#   SINGLE_BLOCK                 block size (default 1024)
#   SINGLE_SEED                  seed of the data (default 20261217)
#   SINGLE_DATA                  data sets (default gaussian,clouds):
#                                gaussian: standard normal values;
#                                clouds: two clouds of unit spread centred
#                                at -10,000 and +10,000 in every column,
#                                where the float filter lets most of a
#                                cloud through and the search goes back to
#                                double products after its first product
#
# In-memory double big.matrix, results in R memory, Euclidean metric, a
# radius that gives about 60 matches per query row. Without sgemm_ in R's
# BLAS (see configure) both runs multiply in double precision.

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

n_ref <- env_num("SINGLE_NREF", 1e5)
n_query <- env_num("SINGLE_NQUERY", 1e4)
ps <- env_nums("SINGLE_P", c(8, 32, 128))
rounds <- env_num("SINGLE_ROUNDS", 3)
B <- env_num("SINGLE_BLOCK", 1024)
seed <- env_num("SINGLE_SEED", 20261217)
data_sets <- env_strs("SINGLE_DATA", c("gaussian", "clouds"))

# n rows of data set `kind`, p columns.
make_set <- function(kind, n, p, seed) {
  m <- make_data(n, p, seed)
  if (kind == "clouds") m <- m + ifelse(seq_len(n) %% 2 == 0, 1e4, -1e4)
  m
}

load_bound_helper()  # also what print_header reports of the BLAS
print_header("Orlivo: single- against double-precision products")
cat(sprintf("n_ref = %s, n_query = %s, block size %s, %s rounds per p\n\n",
            format(n_ref, big.mark = ",", scientific = FALSE),
            format(n_query, big.mark = ",", scientific = FALSE), B,
            rounds))

allowed <- Orlivo:::set_single_products(TRUE)
elapsed <- function(expr) system.time(expr)[["elapsed"]]
summary_rows <- list()
for (kind in data_sets) for (p in ps) {
  ref <- make_set(kind, n_ref, p, seed + p)
  query <- make_set(kind, n_query, p, seed + 1000 + p)
  x <- as_bm(ref)
  radius <- stats::median(knn_bigmatrix(
    x, query[seq_len(min(n_query, 1000)), , drop = FALSE], k = 60,
    block_size = B, progress = FALSE)$distance[, 60])
  searches <- list(
    "k-NN k=10" = function() knn_bigmatrix(x, query, k = 10, block_size = B,
                                           progress = FALSE),
    "radius count" = function() count_within_radius(
      x, query, radius = radius, block_size = B, progress = FALSE),
    "radius search" = function() radius_bigmatrix(
      x, query, radius = radius, block_size = B, progress = FALSE))
  ratios <- matrix(NA_real_, rounds, length(searches),
                   dimnames = list(NULL, names(searches)))
  cat(sprintf("%s, p = %d (load %s)\n", kind, p, load_average()))
  for (r in seq_len(rounds)) {
    order <- if (r %% 2 == 1) c(TRUE, FALSE) else c(FALSE, TRUE)
    secs <- matrix(NA_real_, 2, length(searches),
                   dimnames = list(c("single", "double"), names(searches)))
    results <- list()
    for (single in order) {
      Orlivo:::set_single_products(single)
      invisible(gc(verbose = FALSE))
      for (s in names(searches)) {
        out <- NULL
        secs[if (single) 1 else 2, s] <- elapsed(out <- searches[[s]]())
        results[[paste(single, s)]] <- out
      }
    }
    same <- all(vapply(names(searches), function(s) identical(
      results[[paste(TRUE, s)]], results[[paste(FALSE, s)]]), logical(1)))
    if (!same) stop("single and double products gave different results")
    ratios[r, ] <- secs[1, ] / secs[2, ]
    cat(sprintf("  round %d: %s; results identical\n", r, paste(sprintf(
      "%s %s / %s s (%s)", names(searches), fmt_s(secs[1, ]),
      fmt_s(secs[2, ]), fmt_ratio(ratios[r, ])), collapse = ", ")))
    flush(stdout())
  }
  summary_rows[[length(summary_rows) + 1L]] <- data.frame(
    data = kind, p = p, t(fmt_ratio(apply(ratios, 2, stats::median))),
    check.names = FALSE)
}
invisible(Orlivo:::set_single_products(allowed))
cat("\nMedian single / double per search:\n")
print_table(do.call(rbind, summary_rows))
