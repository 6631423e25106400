# Orlivo against scikit-learn's brute-force NearestNeighbors on the same data
# and the same two cores, in alternating rounds: each round times the dgemm
# bound, Orlivo's k-NN, radius count and radius search, then scikit-learn's
# kneighbors and radius_neighbors (bench/sklearn_side.py, run by Debian's
# python3), and every ratio is taken within its round. Then a k sweep at
# p = 32, in rounds too. Both sides are checked to find the same number of
# matches per query row and the same k-th distances.
#
# With H2H_WORKERS=2 (or more), each round also times Orlivo's k-NN and
# radius search under future::plan(multisession, workers = H2H_WORKERS),
# whose workers Orlivo limits to cores / workers BLAS threads each, and
# checks that their results are identical to the sequential ones. The plan
# is set and its workers warmed up once, before any timing; the parallel
# searches run after scikit-learn in odd rounds and before the sequential
# ones in even rounds. The k sweep then times the parallel k-NN too.
#
#   Rscript bench/head-to-head.R          # default sizes, a few minutes
#   H2H_FULL=1 Rscript bench/head-to-head.R
#   H2H_FULL=1 H2H_WORKERS=2 Rscript bench/head-to-head.R
#
# Settings (environment variables):
#   H2H_FULL        1: n_ref 100,000, n_query 10,000, k sweep on 2,000 query
#                   rows (default: 50,000, 5,000 and 1,000)
#   H2H_NREF, H2H_NQUERY, H2H_SWEEP_NQUERY   override those row counts
#   H2H_P           column counts (default 8,32,128; empty: only the k sweep)
#   H2H_KS          the k sweep (default 1,10,100,1000,5000; empty: none)
#   H2H_MATCHES     matches per query row the radius aims at (default 60)
#   H2H_ROUNDS      rounds (default 3)
#   H2H_BLOCK       Orlivo's block size (default 1024)
#   H2H_PYTHON      the python3 with scikit-learn (default /usr/bin/python3)
#   H2H_WORKERS     also time Orlivo under a plan of this many multisession
#                   workers (default 1: sequential only)
#
# Orlivo runs with results in R memory, on an in-memory double big.matrix in
# shared memory (bigmemory's default, which the plan's workers attach); the
# metric is Euclidean and radius matches are unsorted, as scikit-learn
# returns them. Both processes keep the OpenBLAS environment the
# machine sets (OPENBLAS_CORETYPE and the like). The python side needs
# python3-sklearn (tools/setup-bench.sh installs it).

local({
  args <- commandArgs(FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  dir <- if (length(file) == 1L) dirname(normalizePath(file)) else "bench"
  source(file.path(dir, "bench-lib.R"), local = globalenv())
})
suppressPackageStartupMessages({
  library(bigmemory)
  library(Orlivo)
})

full <- identical(Sys.getenv("H2H_FULL"), "1")
n_ref <- env_num("H2H_NREF", if (full) 1e5 else 5e4)
n_query <- env_num("H2H_NQUERY", if (full) 1e4 else 5e3)
sweep_n_query <- env_num("H2H_SWEEP_NQUERY", if (full) 2000 else 1000)
ps <- if (identical(Sys.getenv("H2H_P", "-"), "")) numeric(0) else
  env_nums("H2H_P", c(8, 32, 128))
ks <- if (identical(Sys.getenv("H2H_KS", "-"), "")) numeric(0) else
  env_nums("H2H_KS", c(1, 10, 100, 1000, 5000))
aim <- env_num("H2H_MATCHES", 60)
rounds <- env_num("H2H_ROUNDS", 3)
B <- env_num("H2H_BLOCK", 1024)
python <- Sys.getenv("H2H_PYTHON", "/usr/bin/python3")
workers <- env_num("H2H_WORKERS", 1)
parallel <- workers > 1
seed <- 20261217
py_script <- file.path(bench_dir(), "sklearn_side.py")

big <- function(n) format(n, big.mark = ",", scientific = FALSE)
load_bound_helper()
print_header("Orlivo and scikit-learn head to head")
cat(sprintf(paste0("n_ref = %s, n_query = %s (k sweep: %s), block size %s, ",
                   "%s rounds\nOPENBLAS_CORETYPE=%s OPENBLAS_L2_SIZE=%s ",
                   "(both processes)\n%s\n\n"),
            big(n_ref), big(n_query), big(sweep_n_query), B, rounds,
            Sys.getenv("OPENBLAS_CORETYPE", "unset"),
            Sys.getenv("OPENBLAS_L2_SIZE", "unset"),
            paste(system2(python, c("-c", shQuote(paste0(
              "import sklearn, numpy; print('scikit-learn', ",
              "sklearn.__version__, 'numpy', numpy.__version__)"))),
              stdout = TRUE), collapse = " ")))

if (parallel) {
  future::plan(future::multisession, workers = workers)
  # Start the workers, and have each load Orlivo and set up its BLAS with
  # one search (one query block per worker), before timing.
  local({
    w <- as_bm(make_data(4 * B, 32, seed))
    invisible(knn_bigmatrix(w, make_data(workers * B, 32, seed + 1), k = 10,
                            block_size = B, progress = FALSE))
  })
  cat(sprintf(paste0("Orlivo also under plan(multisession, workers = %d), ",
                     "%d BLAS thread(s) per worker\n\n"),
              workers, max(1L, parallelly::availableCores() %/% workers)))
}
par_label <- sprintf("%d workers", workers)

elapsed <- function(expr) system.time(expr)[["elapsed"]]

# Whether a search under the plan found exactly what the sequential routine
# found (the public functions add a class and attributes around the same
# fields).
same_result <- function(par, seq) {
  all(vapply(names(seq), function(f) identical(par[[f]], seq[[f]]), TRUE))
}

# Orlivo's k-NN and radius search under the plan: seconds and results.
time_parallel <- function(x, query, radius) {
  knn <- NULL
  res <- NULL
  secs <- c(
    elapsed(knn <- knn_bigmatrix(x, query, k = 10, exclude_self = FALSE,
                                 block_size = B, progress = FALSE)),
    elapsed(res <- radius_bigmatrix(x, query, radius = radius,
                                    exclude_self = FALSE, sort = FALSE,
                                    block_size = B, progress = FALSE)))
  list(secs = secs, knn = knn, res = res)
}

# Writes the rows for python: raw little-endian doubles, row by row.
write_rows <- function(m, path) {
  writeBin(as.vector(t(m)), path, size = 8, endian = "little")
}

# Runs the python side on the data in `dir`; returns the seconds per task.
run_sklearn <- function(dir, n_ref, n_query, p, tasks) {
  out <- system2(python, c(shQuote(py_script), shQuote(dir),
                           sprintf("%.0f", c(n_ref, n_query, p)), tasks),
                 stdout = TRUE)
  if (!is.null(attr(out, "status"))) stop("the python side failed")
  parts <- strsplit(out, " ", fixed = TRUE)
  stats::setNames(as.numeric(vapply(parts, `[`, "", 2)),
                  vapply(parts, `[`, "", 1))
}

read_doubles <- function(path, n) readBin(path, "double", n, size = 8,
                                          endian = "little")

# The k-th distances of both sides agree when they differ only by rounding.
kth_agree <- function(ours, theirs) {
  max(abs(ours - theirs) / pmax(abs(theirs), 1e-300)) < 1e-9
}

data_dir <- tempfile("orlivo-h2h-")
dir.create(data_dir)
on.exit(unlink(data_dir, recursive = TRUE), add = TRUE)

summary_rows <- list()
for (p in ps) {
  ref <- make_data(n_ref, p, seed + p)
  query <- make_data(n_query, p, seed + 1000 + p)
  write_rows(ref, file.path(data_dir, "ref.bin"))
  write_rows(query, file.path(data_dir, "query.bin"))
  x <- as_bm(ref)
  xp <- x@address
  # The median distance to the aim-th neighbour of the first 1,000 query
  # rows: about `aim` matches per row.
  radius <- stats::median(Orlivo:::knn_bigmatrix_impl(
    xp, NULL, 1L, NULL, query[seq_len(min(n_query, 1000)), , drop = FALSE],
    as.integer(aim), B, FALSE, FALSE)$distance[, aim])
  tasks <- c("knn:10", sprintf("radius:%.17g", radius))
  names <- c("Orlivo k-NN k=10", "Orlivo count", "Orlivo radius",
             "sklearn k-NN k=10", "sklearn radius",
             if (parallel) paste0(c("Orlivo k-NN k=10, ", "Orlivo radius, "),
                                  par_label))
  ratios <- matrix(NA_real_, rounds, length(names),
                   dimnames = list(NULL, names))
  bounds <- numeric(rounds)
  cat(sprintf("p = %d, radius %.4g (load %s)\n", p, radius, load_average()))
  for (r in seq_len(rounds)) {
    invisible(gc(verbose = FALSE))
    bounds[r] <- bound_for(ref, query, B)$dgemm_seconds
    knn <- NULL
    res <- NULL
    par <- NULL
    par_first <- parallel && r %% 2 == 0
    if (par_first) par <- time_parallel(x, query, radius)
    secs <- c(
      elapsed(knn <- Orlivo:::knn_bigmatrix_impl(xp, NULL, 1L, NULL, query,
                                                 10L, B, FALSE, FALSE)),
      elapsed(Orlivo:::count_within_radius_impl(xp, NULL, 1L, NULL, query,
                                                radius, B, FALSE, FALSE)),
      elapsed(res <- Orlivo:::radius_bigmatrix_impl(
        xp, NULL, 1L, NULL, query, radius, B, FALSE, FALSE, FALSE)))
    sk <- run_sklearn(data_dir, n_ref, n_query, p, tasks)
    if (parallel && !par_first) par <- time_parallel(x, query, radius)
    secs <- c(secs, sk[tasks], par$secs)
    ratios[r, ] <- secs / bounds[r]
    sk_counts <- readBin(file.path(data_dir, "sk_counts.bin"), "integer",
                         n_query, size = 8, endian = "little")
    counts_differ <- sum(sk_counts != res$n_match)
    kth_ok <- kth_agree(knn$distance[, 10],
                        read_doubles(file.path(data_dir, "sk_kth_10.bin"),
                                     n_query))
    cat(sprintf("  round %d: bound %s s; %s\n    checks: %d rows differ in %s;",
                r, fmt_s(bounds[r]),
                paste(sprintf("%s %s s (%s)", names, fmt_s(secs),
                              fmt_ratio(ratios[r, ])), collapse = ", "),
                counts_differ, "match counts"),
        sprintf("10th distances %s%s\n", if (kth_ok) "agree" else "DIFFER",
                if (!parallel) "" else
                  if (same_result(par$knn, knn) && same_result(par$res, res))
                    "; parallel results identical"
                  else "; parallel results DIFFER"))
    flush(stdout())
    rm(knn, res, par)
  }
  med <- apply(ratios, 2, stats::median)
  res_counts <- Orlivo:::count_within_radius_impl(xp, NULL, 1L, NULL, query,
                                                  radius, B, FALSE, FALSE)
  summary_rows[[length(summary_rows) + 1L]] <- data.frame(
    p = p, "matches per row (10%/50%/90%)" = paste(
      stats::quantile(res_counts, c(0.1, 0.5, 0.9), type = 1), collapse = "/"),
    "bound (s)" = fmt_s(stats::median(bounds)),
    as.list(stats::setNames(fmt_ratio(med), names)),
    "radius: sklearn / Orlivo" = fmt_ratio(
      stats::median(ratios[, "sklearn radius"] / ratios[, "Orlivo radius"])),
    check.names = FALSE, stringsAsFactors = FALSE)
  if (parallel) {
    summary_rows[[length(summary_rows)]][[paste0(
      "radius: sklearn / Orlivo, ", par_label)]] <- fmt_ratio(stats::median(
        ratios[, "sklearn radius"] /
          ratios[, paste0("Orlivo radius, ", par_label)]))
  }
  rm(x, ref, query)
  cat("\n")
}
if (length(summary_rows)) {
  cat("Times as multiples of the dgemm bound: median over the rounds of each\n",
      "round's time / that round's bound (load at end ", load_average(),
      "):\n\n", sep = "")
  print_table(do.call(rbind, summary_rows))
  cat("\n")
}

if (length(ks)) {
  p <- 32
  ref <- make_data(n_ref, p, seed + p)
  query <- make_data(sweep_n_query, p, seed + 2000 + p)
  write_rows(ref, file.path(data_dir, "ref.bin"))
  write_rows(query, file.path(data_dir, "query.bin"))
  x <- as_bm(ref)
  xp <- x@address
  tasks <- sprintf("knn:%d", ks)
  ours <- theirs <- ours_par <- matrix(NA_real_, rounds, length(ks))
  cat(sprintf("k sweep, p = 32, %s query rows (load %s)\n",
              big(sweep_n_query), load_average()))
  for (r in seq_len(rounds)) {
    agree <- logical(length(ks))
    same <- rep(TRUE, length(ks))
    for (j in seq_along(ks)) {
      invisible(gc(verbose = FALSE))
      knn <- NULL
      knn_par <- NULL
      time_par <- function() {
        elapsed(knn_par <<- knn_bigmatrix(
          x, query, k = ks[j], exclude_self = FALSE, block_size = B,
          progress = FALSE))
      }
      if (parallel && r %% 2 == 0) ours_par[r, j] <- time_par()
      ours[r, j] <- elapsed(knn <- Orlivo:::knn_bigmatrix_impl(
        xp, NULL, 1L, NULL, query, as.integer(ks[j]), B, FALSE, FALSE))
      kth <- knn$distance[, ks[j]]
      theirs[r, j] <- run_sklearn(data_dir, n_ref, sweep_n_query, p,
                                  tasks[j])[[tasks[j]]]
      if (parallel && r %% 2 == 1) ours_par[r, j] <- time_par()
      if (parallel) same[j] <- same_result(knn_par, knn)
      rm(knn, knn_par)
      agree[j] <- kth_agree(kth, read_doubles(
        file.path(data_dir, sprintf("sk_kth_%d.bin", ks[j])), sweep_n_query))
    }
    cat(sprintf("  round %d: %s\n    k-th distances %s%s\n", r,
                paste(sprintf("k=%d Orlivo %s s%s sklearn %s s", ks,
                              fmt_s(ours[r, ]),
                              if (parallel) {
                                sprintf(" (%s %s s)", par_label,
                                        fmt_s(ours_par[r, ]))
                              } else "",
                              fmt_s(theirs[r, ])),
                      collapse = ", "),
                if (all(agree)) "agree" else
                  paste("DIFFER at k =", paste(ks[!agree], collapse = ",")),
                if (!parallel) "" else if (all(same))
                  "; parallel results identical" else
                  paste("; parallel results DIFFER at k =",
                        paste(ks[!same], collapse = ","))))
    flush(stdout())
  }
  k10 <- match(10, ks)
  sweep <- data.frame(
    k = ks, "Orlivo (s)" = fmt_s(apply(ours, 2, stats::median)),
    "sklearn (s)" = fmt_s(apply(theirs, 2, stats::median)),
    "sklearn / Orlivo" = fmt_ratio(apply(theirs / ours, 2, stats::median)),
    "Orlivo / Orlivo k=10" = if (is.na(k10)) "-" else
      fmt_ratio(apply(ours / ours[, k10], 2, stats::median)),
    check.names = FALSE, stringsAsFactors = FALSE)
  if (parallel) {
    sweep[[paste0("Orlivo, ", par_label, " (s)")]] <-
      fmt_s(apply(ours_par, 2, stats::median))
    sweep[[paste0("sklearn / Orlivo, ", par_label)]] <-
      fmt_ratio(apply(theirs / ours_par, 2, stats::median))
    if (!is.na(k10)) {
      sweep[[paste0("Orlivo / Orlivo k=10, ", par_label)]] <-
        fmt_ratio(apply(ours_par / ours_par[, k10], 2, stats::median))
    }
  }
  cat("\nk sweep: median seconds over the rounds; ratios taken per round\n",
      "(load at end ", load_average(), "):\n\n", sep = "")
  print_table(sweep)
}

if (parallel) future::plan(future::sequential)
