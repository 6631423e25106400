# Searches on two future workers against one process, timed in alternating
# rounds, and a cost model that projects both onto N cores.
#
#   Rscript bench/parallel.R
#
# Each round times k-NN (k = 10), the radius count and the radius search
# once in one process (the sequential plan; R's BLAS with all its threads)
# and once under plan(multisession, workers = PAR_WORKERS), whose workers
# Orlivo limits to cores / workers BLAS threads each. The order of the two
# alternates from round to round, and each ratio is taken within its round.
# Worker start-up is not timed: the plan is set and each search is run
# once on two query blocks first, so that every worker has loaded Orlivo,
# attached the reference and set up its BLAS, as the calling process has.
#
# The cost model times, with one BLAS thread, the dgemm calls of the block
# walk alone (bench/bound_dgemm.cpp) and the whole k-NN, per pair of rows;
# their difference is the scan's cost per pair, which no BLAS thread helps.
# One process on N cores then takes pairs * (gemm / N + scan), N workers
# pairs * (gemm + scan) / N.
#
# Settings (environment variables):
#   PAR_NREF, PAR_NQUERY   row counts (default 100,000 and 10,000)
#   PAR_P                  column counts (default 8,32,128)
#   PAR_ROUNDS             rounds per p (default 3)
#   PAR_WORKERS            workers (default 2)
#   PAR_BLOCK              block size (default 1024)
#   PAR_SEARCHES           searches to time, a subset of knn,count,radius
#                          (default all three)

local({
  file <- sub("^--file=", "",
              grep("^--file=", commandArgs(FALSE), value = TRUE))
  dir <- if (length(file) == 1L) dirname(normalizePath(file)) else "bench"
  source(file.path(dir, "bench-lib.R"), local = globalenv())
})
suppressPackageStartupMessages({
  library(bigmemory)
  library(Orlivo)
  library(future)
})

n_ref <- env_num("PAR_NREF", 1e5)
n_query <- env_num("PAR_NQUERY", 1e4)
ps <- env_nums("PAR_P", c(8, 32, 128))
rounds <- env_num("PAR_ROUNDS", 3)
workers <- env_num("PAR_WORKERS", 2)
B <- env_num("PAR_BLOCK", 1024)
wanted <- env_strs("PAR_SEARCHES", c("knn", "count", "radius"))

load_bound_helper()
print_header("Orlivo on future workers against one process")
cat(sprintf(paste0("n_ref = %s (file-backed), n_query = %s (R matrix), ",
                   "k = 10, block size %s, %s rounds per p, %s workers\n"),
            format(n_ref, big.mark = ","), format(n_query, big.mark = ","), B,
            rounds, workers))
cat(sprintf("BLAS threads of this process: %s; load average at start: %s\n\n",
            RhpcBLASctl::blas_get_num_procs(), load_average()))

elapsed <- function(expr) system.time(expr)[["elapsed"]]
dir <- tempfile("orlivo-par-bench-")
dir.create(dir)
# Workers' sockets without TCP's delayed acknowledgement (see README).
options(socketOptions = "no-delay")
set_plan <- function(parallel) {
  if (parallel) plan(multisession, workers = workers) else plan(sequential)
}

rows <- list()
model <- list()
for (p in ps) {
  ref <- make_data(n_ref, p, 20261217 + p)
  query <- make_data(n_query, p, 20262217 + p)
  x <- filebacked.big.matrix(n_ref, p, backingfile = sprintf("ref%d.bin", p),
                             descriptorfile = sprintf("ref%d.desc", p),
                             backingpath = dir)
  x[, ] <- ref
  radius <- stats::median(knn_bigmatrix(x, query[1:500, ], k = 10,
                                        progress = FALSE)$distance[, 10])
  searches <- list(
    "k-NN" = function(q = query) knn_bigmatrix(x, q, k = 10, block_size = B,
                                               progress = FALSE),
    "count" = function(q = query) count_within_radius(x, q, radius = radius,
                                                      block_size = B,
                                                      progress = FALSE),
    "radius search" = function(q = query) radius_bigmatrix(
      x, q, radius = radius, block_size = B, progress = FALSE))
  searches <- searches[c("knn", "count", "radius") %in% wanted]
  times <- array(NA_real_, c(rounds, length(searches), 2),
                 list(NULL, names(searches), c("one", "workers")))
  for (r in seq_len(rounds)) {
    for (mode in if (r %% 2 == 1) c(FALSE, TRUE) else c(TRUE, FALSE)) {
      set_plan(mode)
      if (mode) {
        warm <- query[seq_len(min(n_query, workers * B)), , drop = FALSE]
        for (s in names(searches)) searches[[s]](warm)
      }
      for (s in names(searches)) {
        times[r, s, if (mode) 2 else 1] <- elapsed(searches[[s]]())
      }
    }
    cat(sprintf("p = %3d round %d: %s\n", p, r, paste(sprintf(
      "%s %.2fx", names(searches), times[r, , 1] / times[r, , 2]),
      collapse = ", ")))
  }
  plan(sequential)
  for (s in names(searches)) {
    ratio <- times[, s, 1] / times[, s, 2]
    rows[[length(rows) + 1]] <- data.frame(
      p = p, search = s, one_process_s = fmt_s(median(times[, s, 1])),
      workers_s = fmt_s(median(times[, s, 2])),
      ratio_median = fmt_ratio(median(ratio)),
      ratio_range = sprintf("%.2f-%.2f", min(ratio), max(ratio)))
  }

  # Cost model, one BLAS thread: dgemm of one block pair, and the k-NN.
  old <- RhpcBLASctl::blas_get_num_procs()
  RhpcBLASctl::blas_set_num_threads(1)
  q1 <- query[1:min(1000, n_query), , drop = FALSE]
  gemm <- bound_for(ref, q1, B)$dgemm_seconds / (nrow(q1) * n_ref)
  knn1 <- elapsed(knn_bigmatrix(x, q1, k = 10, block_size = B,
                                progress = FALSE)) / (nrow(q1) * n_ref)
  RhpcBLASctl::blas_set_num_threads(old)
  scan <- max(knn1 - gemm, 0)
  model[[length(model) + 1]] <- data.frame(
    p = p, gemm_ns = sprintf("%.2f", gemm * 1e9),
    scan_ns = sprintf("%.2f", scan * 1e9),
    N2 = fmt_ratio((gemm / 2 + scan) / ((gemm + scan) / 2)),
    N8 = fmt_ratio((gemm / 8 + scan) / ((gemm + scan) / 8)),
    N32 = fmt_ratio((gemm / 32 + scan) / ((gemm + scan) / 32)))
  rm(x, ref)
  gc()
}
unlink(dir, recursive = TRUE)

cat("\nMedian time per search and ratio one process / workers\n")
print_table(do.call(rbind, rows))
cat(paste0("\nCost model (one BLAS thread, per pair of rows, ns): k-NN ",
           "speed-up of N workers over one process with N BLAS threads\n"))
print_table(do.call(rbind, model))
cat(sprintf("\nLoad average at end: %s\n", load_average()))
