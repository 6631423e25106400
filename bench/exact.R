# The cost of exact Euclidean distances: this build against another build of
# Orlivo (e.g. the main branch) on Gaussian data, and offset data against
# the same data centred. Every round runs one R process per build, in
# alternating order, each timing k-NN (k = 10), radius count and radius
# search (about ten matches per query row) for every p; ratios are taken
# within a round and their medians printed.
#
#   EXACT_OLD_LIB=/path/to/other/library Rscript bench/exact.R
#
# Settings (environment variables):
#   EXACT_OLD_LIB              library holding the build to compare with
#                              (required; the current build is the one R
#                              finds first on R_LIBS)
#   EXACT_NREF, EXACT_NQUERY   row counts (default 20,000 and 4,000)
#   EXACT_P                    column counts (default 8,32,128)
#   EXACT_ROUNDS               rounds (default 5)
#   EXACT_OFFSET               offset added to every value (default 1e6)
#   EXACT_METRIC               metric searched (default "euclidean"; also
#                              "cosine", for which the offset case, not a
#                              shift of the same distances, is left out)
#   EXACT_CLOCK                "elapsed" (default) or "cpu" (user + system
#                              time of the process, all its threads; with
#                              OPENBLAS_NUM_THREADS=1 it is the least
#                              disturbed by other work on a shared machine)
#
# Runs with a computed reference cache, results in R memory, on an in-memory
# double big.matrix, block size 1024.

env_num <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) as.numeric(strsplit(v, ",", fixed = TRUE)[[1]]) else default
}

worker <- Sys.getenv("EXACT_WORKER", "")
if (nzchar(worker)) {
  # One build's timings: lines "p,case,search,seconds".
  suppressPackageStartupMessages({
    library(bigmemory)
    library(Orlivo)
  })
  n_ref <- env_num("EXACT_NREF", 2e4)
  n_query <- env_num("EXACT_NQUERY", 4e3)
  offset <- env_num("EXACT_OFFSET", 1e6)
  cases <- strsplit(worker, ",", fixed = TRUE)[[1]]
  metric <- Sys.getenv("EXACT_METRIC", "euclidean")
  for (p in env_num("EXACT_P", c(8, 32, 128))) {
    set.seed(20261217 + p)
    ref <- matrix(rnorm(n_ref * p), n_ref)
    query <- matrix(rnorm(n_query * p), n_query)
    radius <- NULL
    for (case in cases) {
      shift <- if (case == "offset") offset else 0
      x <- as.big.matrix(ref + shift)
      q <- query + shift
      if (is.null(radius)) {
        radius <- stats::median(knn_bigmatrix(x, q[1:500, ], k = 10,
                                              metric = metric,
                                              progress = FALSE)$distance[, 10])
      }
      searches <- list(
        "k-NN k=10" = function() knn_bigmatrix(x, q, k = 10, metric = metric,
                                               progress = FALSE),
        "count" = function() count_within_radius(x, q, radius = radius,
                                                 metric = metric,
                                                 progress = FALSE),
        "radius" = function() radius_bigmatrix(x, q, radius = radius,
                                               metric = metric,
                                               progress = FALSE))
      for (s in names(searches)) {
        invisible(gc(verbose = FALSE))
        st <- system.time(searches[[s]]())
        t <- if (Sys.getenv("EXACT_CLOCK") == "cpu") {
          st[["user.self"]] + st[["sys.self"]]
        } else {
          st[["elapsed"]]
        }
        cat(sprintf("%d,%s,%s,%.4f\n", p, case, s, t))
      }
    }
  }
  quit(save = "no")
}

old_lib <- Sys.getenv("EXACT_OLD_LIB", "")
if (!nzchar(old_lib)) stop("set EXACT_OLD_LIB to the library of the old build")
new_libs <- Sys.getenv("R_LIBS", "")
rounds <- env_num("EXACT_ROUNDS", 5)
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)))
run <- function(libs, cases) {
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                 env = c(paste0("R_LIBS=", libs),
                         paste0("EXACT_WORKER=", cases)))
  d <- utils::read.csv(text = out, header = FALSE,
                       col.names = c("p", "case", "search", "seconds"))
  d
}
cat(sprintf(paste("%d rounds; metric %s; n_ref %s, n_query %s; clock %s;",
                  "BLAS threads %s; load %s\n"), rounds,
            Sys.getenv("EXACT_METRIC", "euclidean"),
            env_num("EXACT_NREF", 2e4), env_num("EXACT_NQUERY", 4e3),
            Sys.getenv("EXACT_CLOCK", "elapsed"),
            Sys.getenv("OPENBLAS_NUM_THREADS", "default"),
            readLines("/proc/loadavg")))
new_cases <- if (Sys.getenv("EXACT_METRIC", "euclidean") == "cosine") {
  "gaussian"
} else {
  "gaussian,offset"
}
all <- NULL
for (r in seq_len(rounds)) {
  order <- if (r %% 2 == 1) c("old", "new") else c("new", "old")
  for (build in order) {
    d <- if (build == "old") run(old_lib, "gaussian") else
      run(new_libs, new_cases)
    d$build <- build
    d$round <- r
    all <- rbind(all, d)
  }
  cat(sprintf("round %d done (load %s)\n", r, readLines("/proc/loadavg")))
}
key <- function(d) paste(d$round, d$p, d$search)
old <- all[all$build == "old", ]
new_g <- all[all$build == "new" & all$case == "gaussian", ]
new_o <- all[all$build == "new" & all$case == "offset", ]
ratio_new_old <- new_g$seconds / old$seconds[match(key(new_g), key(old))]
ratio_off <- new_o$seconds / new_g$seconds[match(key(new_o), key(new_g))]
summary <- stats::aggregate(
  cbind(old_s = old$seconds[match(key(new_g), key(old))],
        new_s = new_g$seconds, new_over_old = ratio_new_old,
        offset_over_centred = ratio_off[match(key(new_g), key(new_o))]),
  by = list(p = new_g$p, search = new_g$search), FUN = stats::median)
cat("\nMedians over the rounds (ratios taken within each round):\n")
print(format(summary, digits = 3), row.names = FALSE)
