# Low-dimensional points larger than memory: clustered UTM-like 3-D points
# in a file-backed big.matrix larger than the memory the searches may use,
# searched by a few thousand query rows near the data. Orlivo keeps its
# spatial index in a temporary file there; before, such a reference was
# left to the block walk, timed here on the same query rows. The kd-tree
# packages cannot take it: they want the points in R.
# Run by bench/low-dimension-large.sh, which keeps the points between runs
# and limits the memory (page cache included) of this process.
#
# Settings (environment variables, set by the shell script):
#   LARGE_FILE      the descriptor file of the points (created if missing)
#   LARGE_N         rows (3 columns, doubles)
#   LARGE_QUERY     query rows (default 2000)
#   LARGE_WALK      query rows searched by the block walk (default: all)
#   LARGE_SELF      reference rows searched for their neighbours with the
#                   index prepared (default 200000)
#   LARGE_OWN       the same by a search that builds its own (default 20000)
#   LARGE_K, LARGE_RADIUS  neighbours (default 10) and radius (default 3 m)

source(file.path(local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", args[grepl("^--file=", args)])
  if (length(file) == 1L) dirname(normalizePath(file)) else "bench"
}), "bench-lib.R"))
suppressPackageStartupMessages(library(Orlivo))

desc <- Sys.getenv("LARGE_FILE")
n <- env_num("LARGE_N", 0)
query_n <- env_num("LARGE_QUERY", 2000)
walk_n <- min(env_num("LARGE_WALK", query_n), query_n)
k <- env_num("LARGE_K", 10)
radius <- env_num("LARGE_RADIUS", 3)
phase <- Sys.getenv("LARGE_PHASE", "search")

# The points of bench/low-dimension.R: 100 clusters of ground and height,
# each row's cluster drawn at random (rows in no spatial order: the index's
# pages are visited at random), written a million rows at a time.
utm_chunk <- function(rows, seed) {
  set.seed(29)
  centres <- cbind(runif(100, 500000, 510000), runif(100, 5e6, 5.01e6),
                   runif(100, 100, 300))
  spread <- cbind(runif(100, 10, 30), runif(100, 10, 30),
                  runif(100, 0.8, 1.6))
  set.seed(seed)
  cluster <- sample.int(100, rows, replace = TRUE)
  centres[cluster, ] + matrix(rnorm(rows * 3), rows, 3) * spread[cluster, ]
}

if (phase == "create") {
  dir <- dirname(desc)
  x <- bigmemory::filebacked.big.matrix(
    n, 3, type = "double", backingpath = dir,
    backingfile = sub("[.]desc$", ".bin", basename(desc)),
    descriptorfile = basename(desc))
  chunk <- 1e6
  for (start in seq(1, n, by = chunk)) {
    rows <- min(chunk, n - start + 1)
    x[start:(start + rows - 1), ] <- utm_chunk(rows, start)
  }
  bigmemory::flush(x)
  quit(save = "no")
}

x <- bigmemory::attach.big.matrix(desc)
load_bound_helper()   # also gives the BLAS description
cat(machine_lines(), sep = "\n")
status_kb <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
cat(sprintf(paste0("\npoints: %.0f x 3 doubles (%.1f GB file), memory ",
                   "for the searches: %s; %d query rows, k = %d, radius %g\n"),
            nrow(x), nrow(x) * 24 / 1e9,
            Sys.getenv("LARGE_MEMORY_NOTE", "the machine's"), query_n, k,
            radius))

set.seed(7)
picked <- sort(sample.int(nrow(x), query_n))
q <- x[picked, ] + matrix(rnorm(query_n * 3), query_n, 3)

timed <- function(label, expr) {
  t <- system.time(value <- force(expr))[["elapsed"]]
  cat(sprintf("%-44s %9.1f s\n", label, t))
  invisible(list(time = t, value = value))
}

builds <- Orlivo:::spatial_index_file_builds()
prep <- timed("prepare: index built in a file",
              prepared <- knn_prepare_bigmatrix(x))
if (Orlivo:::spatial_index_file_builds() != builds + 1) {
  stop("the index was not kept in a file")
}
knn <- timed("k-NN of the query rows, prepared",
             knn_bigmatrix(x, q, k = k, prepared = prepared,
                           progress = FALSE))
cnt <- timed("radius count of the query rows, prepared",
             count_within_radius(x, q, radius = radius, prepared = prepared,
                                 progress = FALSE))
self_n <- env_num("LARGE_SELF", 200000)
self <- timed(sprintf("k-NN of reference rows 1 to %.0f, prepared", self_n),
              knn_bigmatrix(x, k = k, query_rows = c(1, self_n),
                            prepared = prepared, progress = FALSE))
rm(prepared)
invisible(gc())
own_n <- env_num("LARGE_OWN", 20000)
own <- timed(sprintf("k-NN of reference rows 1 to %.0f, index built by it",
                     own_n),
             knn_bigmatrix(x, k = k, query_rows = c(1, own_n),
                           progress = FALSE))
if (!identical(own$value$index, self$value$index[seq_len(own_n), ])) {
  stop("prepared and not differ")
}
walk <- timed(sprintf("block walk, k-NN of %d query rows", walk_n),
              withr::with_options(
                list(Orlivo.spatial_index = FALSE),
                knn_bigmatrix(x, q[seq_len(walk_n), , drop = FALSE], k = k,
                              progress = FALSE)))
first <- lapply(knn$value[c("index", "distance")], function(m) {
  m[seq_len(walk_n), , drop = FALSE]
})
if (!identical(first, walk$value[c("index", "distance")])) {
  stop("the index and the block walk differ")
}
per_walk <- walk$time / walk_n
per_row <- c(walk = per_walk, prepared_query = knn$time / query_n,
             prepared_self = self$time / self_n, built = own$time / own_n)
cat("\nseconds per query row, and the block walk's time over it:\n")
print(data.frame(search = names(per_row), per_row = signif(per_row, 3),
                 walk_over = signif(per_walk / per_row, 3)),
      row.names = FALSE)
cat(sprintf("matches per query row within %g: %.1f\n", radius,
            mean(cnt$value)))
cat(sprintf("peak resident memory of this process (VmHWM): %.0f MB\n",
            status_kb("VmHWM") / 1024))
