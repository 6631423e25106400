# Orlivo benchmark: median times on seeded data, side by side with the dgemm
# bound (the same blocked dgemm_ calls and nothing else) and with the peers an
# R user would pick instead (FNN, RANN, dbscan, nabor).
#
#   Rscript bench/run.R            # quick run (small shapes, a smoke test)
#   Rscript bench/run.R full       # n_ref = 100,000, n_query = 10,000,
#                                  # p = 8, 32, 128, 512
#
# Settings (environment variables; defaults depend on the mode):
#   BENCH_NREF, BENCH_NQUERY   row counts of the reference and the query
#   BENCH_P                    column counts, comma-separated
#   BENCH_K                    k values of Orlivo's k-NN rows
#   BENCH_PEER_K               k values of the peers' k-NN rows
#   BENCH_BLOCK                Orlivo's block size (both sides)
#   BENCH_REPS                 repetitions per case (the median is printed)
#   BENCH_LONG                 a run longer than this (seconds) is not repeated
#   BENCH_PEER_BUDGET          seconds a peer may take on the full query; a
#                              slower peer is timed on a prefix of the queries
#                              and scaled (marked "scaled" in the table)
#   BENCH_PEERS                peers to run (fnn_kd, fnn_brute, rann, dbscan,
#                              nabor, frnn), comma-separated; "none" for none
#   BENCH_CSV                  also write the table to this file
#   BENCH_SEED                 seed of the data (default 20261216)
#
# Every Orlivo row is run with a computed reference cache (ref_cache = NULL)
# and with a prepared one; the query is an R matrix, the reference an
# in-memory big.matrix, the metric Euclidean.

local({
  args <- commandArgs(trailingOnly = TRUE)
  mode <- if (length(args)) args[1] else Sys.getenv("BENCH_MODE", "quick")
  assign("bench_mode", match.arg(mode, c("quick", "full")), globalenv())
  file <- sub("^--file=", "",
              grep("^--file=", commandArgs(FALSE), value = TRUE))
  dir <- if (length(file) == 1L) dirname(normalizePath(file)) else "bench"
  source(file.path(dir, "bench-lib.R"), local = globalenv())
})

suppressPackageStartupMessages({
  library(bigmemory)
  library(Orlivo)
})

full <- bench_mode == "full"
cfg <- list(
  n_ref = env_num("BENCH_NREF", if (full) 1e5 else 2e4),
  n_query = env_num("BENCH_NQUERY", if (full) 1e4 else 2e3),
  p = env_nums("BENCH_P", if (full) c(8, 32, 128, 512) else c(8, 32, 128)),
  k = env_nums("BENCH_K", c(1, 10, 100)),
  peer_k = env_nums("BENCH_PEER_K", 10),
  block = env_num("BENCH_BLOCK", 1024),
  reps = env_num("BENCH_REPS", 3),
  long = env_num("BENCH_LONG", if (full) 15 else Inf),
  peer_budget = env_num("BENCH_PEER_BUDGET", if (full) 30 else 5),
  peers = env_strs("BENCH_PEERS", c("fnn_kd", "fnn_brute", "rann", "dbscan",
                                    "nabor", "frnn")),
  seed = env_num("BENCH_SEED", 20261216),
  csv = Sys.getenv("BENCH_CSV", "")
)

load_bound_helper()
print_header(sprintf("Orlivo benchmark (%s run)", bench_mode))
cat(sprintf(paste0("shapes: n_ref = %s, n_query = %s, p = %s; block size %s; ",
                   "median of up to %s runs (one run when longer than %s s)\n"),
            format(cfg$n_ref, big.mark = ","),
            format(cfg$n_query, big.mark = ","),
            paste(cfg$p, collapse = ", "), cfg$block, cfg$reps, cfg$long))
cat(sprintf(paste0("Orlivo %s; data: seeded standard normal (seed %s); ",
                   "metric: Euclidean\n\n"),
            utils::packageVersion("Orlivo"), cfg$seed))

peer_available <- function(name) {
  pkg <- switch(name, fnn_kd = , fnn_brute = "FNN", rann = "RANN",
                dbscan = , frnn = "dbscan", nabor = "nabor")
  requireNamespace(pkg, quietly = TRUE)
}
cfg$peers <- setdiff(cfg$peers, "none")
skipped <- cfg$peers[!vapply(cfg$peers, peer_available, logical(1))]
if (length(skipped)) {
  cat("not installed, skipped:", paste(skipped, collapse = ", "), "\n\n")
}
cfg$peers <- setdiff(cfg$peers, skipped)

join_notes <- function(...) {
  x <- c(...)
  paste(x[nzchar(x)], collapse = "; ")
}

rows <- list()
add_row <- function(p, what, variant, k, seconds, bound, runs, note = "",
                    vs = NA_real_, best = seconds, bound_best = bound) {
  row <- data.frame(p = p, method = what, variant = variant,
                    k = if (is.na(k)) "-" else as.character(k),
                    seconds = fmt_s(seconds),
                    x_bound = fmt_ratio(seconds / bound),
                    best_s = fmt_s(best),
                    x_bound_best = fmt_ratio(best / bound_best),
                    x_orlivo = fmt_ratio(vs),
                    runs = runs, note = note, stringsAsFactors = FALSE,
                    check.names = FALSE)
  rows[[length(rows) + 1L]] <<- row
  cat(sprintf("  p=%-4s %-26s %-20s k=%-4s %9s s  x bound %6s  %s\n", p, what,
              variant, row$k, row$seconds, row$x_bound,
              paste(c(if (!is.na(vs)) paste0("x Orlivo ", fmt_ratio(vs)), note),
                    collapse = "; ")))
  flush(stdout())
}

# Times a peer on the whole query when it fits the budget; otherwise on two
# prefixes of the queries and extrapolates linearly to all of them (the
# intercept keeps the tree build out of the scaling).
time_peer <- function(fn, qmat, budget, reps, long) {
  n <- nrow(qmat)
  m1 <- min(n, 50L)
  invisible(gc(verbose = FALSE))
  t1 <- system.time(res <- fn(qmat[seq_len(m1), , drop = FALSE]))[["elapsed"]]
  if (m1 == n || t1 * n / m1 <= budget) {
    keep <- NULL
    tm <- time_median(function() keep <<- fn(qmat), reps, long)
    return(list(seconds = tm$seconds, best = tm$best, runs = tm$runs, note = "",
                result = keep, m = n))
  }
  m2 <- as.integer(min(n - 1L, max(2L * m1,
                                   floor(m1 * budget / 2 / max(t1, 1e-3)))))
  invisible(gc(verbose = FALSE))
  t2 <- system.time(res <- fn(qmat[seq_len(m2), , drop = FALSE]))[["elapsed"]]
  slope <- (t2 - t1) / (m2 - m1)
  est <- if (slope > 0) max(t1 - slope * m1, 0) + slope * n else t2 * n / m2
  list(seconds = est, best = est, runs = 1L,
       note = sprintf("scaled from %s queries", format(m2, big.mark = ",")),
       result = res, m = m2)
}

peer_knn <- list(
  fnn_kd = list(label = "FNN get.knnx kd_tree", fn = function(ref, k)
    function(q) FNN::get.knnx(ref, q, k = k, algorithm = "kd_tree")$nn.dist),
  fnn_brute = list(label = "FNN get.knnx brute", fn = function(ref, k)
    function(q) FNN::get.knnx(ref, q, k = k, algorithm = "brute")$nn.dist),
  rann = list(label = "RANN nn2", fn = function(ref, k)
    function(q) RANN::nn2(ref, q, k = k, treetype = "kd",
                          searchtype = "standard")$nn.dists),
  dbscan = list(label = "dbscan kNN", fn = function(ref, k)
    function(q) dbscan::kNN(ref, k = k, query = q, sort = TRUE,
                            search = "kdtree")$dist),
  nabor = list(label = "nabor knn", fn = function(ref, k)
    function(q) nabor::knn(ref, q, k = k)$nn.dists)
)

for (p in cfg$p) {
  cat(sprintf("p = %d (load %s)\n", p, load_average()))
  ref <- make_data(cfg$n_ref, p, cfg$seed + p)
  query <- make_data(cfg$n_query, p, cfg$seed + 1000 + p)
  x <- as_bm(ref)
  xp <- x@address
  B <- cfg$block

  # The bound is the time of the dgemm_ calls alone (block copies excluded).
  bt <- list()
  for (r in seq_len(cfg$reps)) {
    bt[[r]] <- bound_for(ref, query, B)
    if (bt[[r]]$total_seconds > cfg$long) break
  }
  bound <- stats::median(vapply(bt, `[[`, numeric(1), "dgemm_seconds"))
  bound_best <- min(vapply(bt, `[[`, numeric(1), "dgemm_seconds"))
  orow <- function(what, variant, k, tm, note = "")
    add_row(p, what, variant, k, tm$seconds, bound, tm$runs, note,
            best = tm$best, bound_best = bound_best)
  eb <- engine_blocks(B, cfg$n_ref, cfg$n_query, p)
  add_row(p, "bound: dgemm_ only",
          sprintf("blocks %d x %d", eb[["query"]], eb[["reference"]]), NA,
          bound, bound,
          length(bt), sprintf("%d calls; with block copies %s s",
                              bt[[1]]$calls,
                              fmt_s(stats::median(vapply(bt, `[[`, numeric(1),
                                                         "total_seconds")))),
          best = bound_best, bound_best = bound_best)

  prep_t <- time_median(function()
    Orlivo:::knn_prepare_bigmatrix_impl(xp, 1L, TRUE), cfg$reps, cfg$long)
  prepared <- Orlivo:::knn_prepare_bigmatrix_impl(xp, 1L, TRUE)$row_cache
  orow("Orlivo prepare", "reference cache", NA, prep_t)
  caches <- list(computed = NULL, prepared = prepared)

  orlivo_knn_time <- list()
  knn10 <- NULL
  for (k in cfg$k) {
    idx <- big.matrix(cfg$n_query, k, type = "integer")
    dst <- big.matrix(cfg$n_query, k, type = "double")
    for (cn in names(caches)) {
      rc <- caches[[cn]]
      tm <- time_median(function() {
        res <- Orlivo:::knn_bigmatrix_impl(xp, rc, 1L, NULL, query, k, B,
                                           FALSE, FALSE)
        if (k == 10 && is.null(knn10)) knn10 <<- res
      }, cfg$reps, cfg$long)
      orow("Orlivo k-NN in memory", paste(cn, "cache"), k, tm)
      if (cn == "computed") orlivo_knn_time[[as.character(k)]] <- tm$seconds
      tm <- time_median(function()
        Orlivo:::knn_stream_bigmatrix_impl(xp, rc, 1L, NULL, query, idx@address,
                                           dst@address, k, B, FALSE, FALSE),
        cfg$reps, cfg$long)
      orow("Orlivo k-NN streamed", paste(cn, "cache"), k, tm)
    }
    rm(idx, dst)
  }

  # Radius: the median distance to the 10th neighbour, so that a query row
  # has about ten matches.
  if (is.null(knn10)) {
    knn10 <- Orlivo:::knn_bigmatrix_impl(xp, prepared, 1L, NULL, query, 10L, B,
                                         FALSE, FALSE)
  }
  radius <- stats::median(knn10$distance[, 10])
  n_match <- NA_real_
  for (cn in names(caches)) {
    rc <- caches[[cn]]
    tm <- time_median(function()
      Orlivo:::count_within_radius_impl(xp, rc, 1L, NULL, query, radius, B,
                                        FALSE, FALSE), cfg$reps, cfg$long)
    if (is.na(n_match)) {
      n_match <- mean(Orlivo:::count_within_radius_impl(
        xp, rc, 1L, NULL, query, radius, B, FALSE, FALSE))
    }
    orow("Orlivo radius count", paste(cn, "cache"), NA, tm,
         sprintf("r = %.4g, %.1f matches/query", radius, n_match))
    rs_time <- tm$seconds
    tm <- time_median(function()
      Orlivo:::radius_bigmatrix_impl(xp, rc, 1L, NULL, query, radius, B, FALSE,
                                     TRUE, FALSE), cfg$reps, cfg$long)
    orow("Orlivo radius search", paste(cn, "cache"), NA, tm, "sorted matches")
    if (cn == "computed") orlivo_radius_time <- tm$seconds
  }

  # The bound once more: how far it drifted while Orlivo's rows ran shows
  # how far the machine's speed moved under them (other load, the VM).
  bt2 <- list()
  for (r in seq_len(cfg$reps)) {
    bt2[[r]] <- bound_for(ref, query, B)
    if (bt2[[r]]$total_seconds > cfg$long) break
  }
  drift <- vapply(bt2, `[[`, numeric(1), "dgemm_seconds")
  add_row(p, "bound again (drift)", "after Orlivo's rows", NA,
          stats::median(drift), bound, length(bt2),
          "x bound near 1.00: the figures above are comparable",
          best = min(drift), bound_best = bound_best)

  # Peers, same data, same query.
  for (name in intersect(cfg$peers, names(peer_knn))) {
    for (k in cfg$peer_k) {
      pr <- time_peer(peer_knn[[name]]$fn(ref, k), query, cfg$peer_budget,
                      cfg$reps, cfg$long)
      note <- pr$note
      if (k == 10 && !is.null(pr$result)) {
        # Same neighbours, up to rounding: compare the distances.
        dd <- max(abs(pr$result - knn10$distance[seq_len(pr$m), ]))
        note <- join_notes(note, sprintf("max |d - Orlivo d| = %.1e", dd))
      }
      ot <- orlivo_knn_time[[as.character(k)]]
      add_row(p, peer_knn[[name]]$label, "", k, pr$seconds, bound, pr$runs,
              note,
              vs = if (is.null(ot)) NA_real_ else pr$seconds / ot,
              best = pr$best, bound_best = bound_best)
    }
  }
  if ("frnn" %in% cfg$peers) {
    fn <- function(q) dbscan::frNN(ref, eps = radius, query = q, sort = TRUE,
                                   search = "kdtree")
    pr <- time_peer(fn, query, cfg$peer_budget, cfg$reps, cfg$long)
    add_row(p, "dbscan frNN", "radius search", NA, pr$seconds, bound, pr$runs,
            join_notes(pr$note, "counts: lengths() of the same result"),
            vs = pr$seconds / orlivo_radius_time, best = pr$best,
            bound_best = bound_best)
  }
  rm(x, ref, query, prepared, caches, knn10)
  invisible(gc(verbose = FALSE))
  cat("\n")
}

cat("\nTable (seconds: median; best_s: fastest run; x_bound = median / ",
    "median of\nthe dgemm bound at the same p; x_bound_best = fastest / ",
    "fastest bound, the\n",
    "figure least disturbed by other load on the machine;\n",
    "x_orlivo = peer time / Orlivo time for the same k (k-NN in memory,\n",
    "computed cache) or Orlivo radius search (computed cache); load at end ",
    load_average(), ")\n\n", sep = "")
table <- do.call(rbind, rows)
print_table(table)
if (nzchar(cfg$csv)) utils::write.csv(table, cfg$csv, row.names = FALSE)
