# The R side of bench/stream-memory.sh (run that script, not this one).
#
#   Rscript bench/stream-memory.R make DIR GB P
#       writes a seeded file-backed reference of about GB gigabytes with P
#       columns into DIR (reference.bin / reference.desc), in chunks, so
#       that R never holds it.
#   Rscript bench/stream-memory.R run OP DIR NQUERY K BLOCK PIDFILE
#       OP = baseline | knn | radius | spool | count: attaches the
#       reference, builds the query, writes its process id to PIDFILE, then
#       runs a streamed k-NN (file-backed index and distance outputs), a
#       streamed radius search (a radius count sizes the file-backed outputs
#       first), or radius_stream_bigmatrix() creating its outputs
#       file-backed, with a radius that gives a result of about
#       STREAM_RESULT_GB (12 bytes a match) and
#       options(Orlivo.radius_stream_budget) of STREAM_SPOOL_MB;
#       "count" counts with that radius (the same walk, no matches kept);
#       "baseline" stops before searching. Prints one line of key=value
#       figures.

suppressPackageStartupMessages(library(bigmemory))

args <- commandArgs(trailingOnly = TRUE)
status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  v <- grep(paste0("^", field, ":"), s, value = TRUE)
  as.numeric(gsub("[^0-9]", "", v))
}

if (args[1] == "make") {
  dir <- args[2]
  gb <- as.numeric(args[3])
  p <- as.integer(args[4])
  n <- floor(gb * 1e9 / (8 * p))
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  x <- filebacked.big.matrix(n, p, type = "double",
                             backingfile = "reference.bin",
                             descriptorfile = "reference.desc",
                             backingpath = dir)
  set.seed(20261216)
  chunk <- 250000
  for (start in seq(1, n, by = chunk)) {
    rows <- start:min(n, start + chunk - 1)
    x[rows, ] <- matrix(rnorm(length(rows) * p), ncol = p)
  }
  flush(x)
  cat(sprintf("n_ref=%d p=%d bytes=%.0f\n", n, p, 8 * n * p))
  quit(save = "no")
}

stopifnot(args[1] == "run")
op <- args[2]
dir <- args[3]
n_query <- as.integer(args[4])
k <- as.integer(args[5])
block <- as.numeric(args[6])
pidfile <- args[7]

suppressPackageStartupMessages(library(Orlivo))
x <- attach.big.matrix(file.path(dir, "reference.desc"))
p <- ncol(x)
set.seed(1)
query <- matrix(rnorm(n_query * p), ncol = p)
invisible(gc(verbose = FALSE))
writeLines(as.character(Sys.getpid()), pidfile)
rss_before <- status_kb("VmRSS")

out_dir <- file.path(dir, paste0("out-", op))
dir.create(out_dir, showWarnings = FALSE)
n_match <- NA_real_
t <- system.time({
  if (op == "knn") {
    idx <- filebacked.big.matrix(n_query, k, type = "integer",
                                 backingfile = "index.bin",
                                 descriptorfile = "index.desc",
                                 backingpath = out_dir)
    dst <- filebacked.big.matrix(n_query, k, type = "double",
                                 backingfile = "distance.bin",
                                 descriptorfile = "distance.desc",
                                 backingpath = out_dir)
    Orlivo:::knn_stream_bigmatrix_impl(x@address, NULL, 1L, NULL, query,
                                       idx@address, dst@address, k, block,
                                       FALSE, FALSE)
    # The radius of the radius run: the median distance to the k-th
    # neighbour, so a query row has about k matches.
    writeLines(format(stats::median(dst[, k]), digits = 17),
               file.path(dir, "radius.txt"))
  } else if (op %in% c("spool", "count")) {
    # The radius: the distance below which the wanted fraction of the pairs
    # of a sample lie.
    result_gb <- as.numeric(Sys.getenv("STREAM_RESULT_GB", "1"))
    budget_mb <- as.numeric(Sys.getenv("STREAM_SPOOL_MB", "64"))
    fraction <- result_gb * 1e9 / 12 / (n_query * nrow(x))
    # Consecutive rows (the values are independent), so that reading the
    # sample maps a few pages of the reference rather than all of them.
    s <- x[seq_len(min(5000, nrow(x))), ]
    q <- query[1:40, ]
    d <- outer(rowSums(q^2), rowSums(s^2), "+") - 2 * q %*% t(s)
    radius <- sqrt(max(0, unname(quantile(d, fraction))))
    if (op == "count") {
      # The same walk without matches kept: the engine's own memory.
      n_match <- sum(as.numeric(Orlivo::count_within_radius(
        x, query, radius = radius, block_size = block, progress = FALSE)))
    } else {
      options(Orlivo.radius_stream_budget = budget_mb * 2^20)
      res <- Orlivo::radius_stream_bigmatrix(x, query, radius = radius,
                                             block_size = block,
                                             backingpath = out_dir,
                                             prefix = "spool",
                                             progress = FALSE)
      n_match <- sum(as.numeric(res$n_match))
    }
  } else if (op == "radius") {
    radius <- as.numeric(readLines(file.path(dir, "radius.txt")))
    counts <- Orlivo:::count_within_radius_impl(x@address, NULL, 1L, NULL,
                                                query, radius, block, FALSE,
                                                FALSE)
    total <- sum(as.numeric(counts))
    n_match <- total
    idx <- filebacked.big.matrix(max(total, 1), 1, type = "integer",
                                 backingfile = "index.bin",
                                 descriptorfile = "index.desc",
                                 backingpath = out_dir)
    dst <- filebacked.big.matrix(max(total, 1), 1, type = "double",
                                 backingfile = "distance.bin",
                                 descriptorfile = "distance.desc",
                                 backingpath = out_dir)
    off <- filebacked.big.matrix(n_query + 1, 1, type = "double",
                                 backingfile = "offset.bin",
                                 descriptorfile = "offset.desc",
                                 backingpath = out_dir)
    if (total > 0) {
      Orlivo:::radius_stream_bigmatrix_impl(x@address, NULL, 1L, NULL, query,
                                            idx@address, dst@address,
                                            off@address, radius, block, FALSE,
                                            TRUE, FALSE)
    }
  }
})[["elapsed"]]

cat(sprintf(paste0("op=%s n_ref=%d p=%d n_query=%d k=%d block=%s seconds=%.1f ",
                   "rss_before_kb=%.0f hwm_kb=%.0f matches=%s\n"),
            op, nrow(x), p, n_query, k, block, t, rss_before,
            status_kb("VmHWM"), format(n_match)))
