# Orlivo demo: exact nearest-neighbour search on a file-backed big.matrix.
#
# Builds a file-backed reference of several hundred thousand rows in a
# temporary directory, then prepares it, runs k-nearest-neighbour searches
# (in memory and streamed into file-backed outputs), counts and lists the
# rows within a radius, prints a few results and the time of every step,
# and removes everything it wrote.

library(bigmemory)
library(Orlivo)

n_ref <- 300000   # reference rows
p <- 16           # columns
n_query <- 1000   # query rows
k <- 10
radius <- 2

# ---- Which BLAS does the work ---------------------------------------------
# Almost all the time goes into the BLAS routine dgemm.
blas <- extSoftVersion()[["BLAS"]]
if (!nzchar(blas)) blas <- "R's internal BLAS (libRblas)"
cat("BLAS used by R:  ", blas, "\n", sep = "")
cat("LAPACK used by R:", La_library(), "\n")
optimised <- grepl("openblas|mkl|blis|atlas|accelerate|flexiblas", blas,
                   ignore.case = TRUE)
if (!optimised && grepl("libRblas|/blas/libblas", blas)) {
  cat("Hint: this is R's slow reference BLAS. An optimised BLAS makes the\n",
      "searches several times faster; on Debian or Ubuntu:\n",
      "    apt-get install libopenblas0-pthread\n", sep = "")
}
cat("\n")

timings <- list()
timed <- function(label, expr) {
  t <- system.time(value <- expr)[["elapsed"]]
  timings[[label]] <<- t
  cat(sprintf("  [%s: %.2f s]\n\n", label, t))
  value
}

# ---- A file-backed reference ------------------------------------------------
# Rows scattered around 200 centres, written 50000 rows at a time, so the
# data never has to exist as one R matrix.
dir <- tempfile("orlivo-demo-")
dir.create(dir)
set.seed(42)
centres <- matrix(rnorm(200 * p, sd = 3), 200, p)
cat(sprintf("Writing a %d x %d file-backed reference in %s\n", n_ref, p, dir))
x <- timed("generate reference", {
  ref <- filebacked.big.matrix(n_ref, p, type = "double",
                               backingfile = "reference.bin",
                               descriptorfile = "reference.desc",
                               backingpath = dir)
  for (start in seq(1, n_ref, by = 50000)) {
    rows <- start:min(start + 49999, n_ref)
    ref[rows, ] <- centres[sample.int(200, length(rows), replace = TRUE), ] +
      matrix(rnorm(length(rows) * p, sd = 0.5), length(rows), p)
  }
  flush(ref)
  ref
})

# Query rows: perturbed copies of random reference rows.
queries <- x[sample.int(n_ref, n_query), ] +
  matrix(rnorm(n_query * p, sd = 0.1), n_query, p)

# ---- Prepare once, search many times -----------------------------------------
cat("Preparing the reference (row norms, one pass)\n")
prep <- timed("prepare", knn_prepare_bigmatrix(x, metric = "euclidean"))
print(prep)
cat("\n")

cat(sprintf("k-NN in memory: %d nearest of %d query rows\n", k, n_query))
nn <- timed("k-NN in memory",
            knn_bigmatrix(x, query = queries, k = k, prepared = prep,
                          progress = TRUE))
print(nn)
cat("\n")

cat("k-NN streamed into file-backed outputs (query also file-backed)\n")
qbm <- as.big.matrix(queries, backingfile = "queries.bin",
                     descriptorfile = "queries.desc", backingpath = dir)
out <- timed("k-NN streamed",
             knn_stream_bigmatrix(x, query = qbm, k = k, prepared = prep,
                                  backingpath = dir, prefix = "knn",
                                  progress = TRUE))
print(out)
cat("Same neighbours as in memory:",
    identical(out$index[, ], nn$index), "\n\n")

cat(sprintf("Counting reference rows within radius %g\n", radius))
counts <- timed("count within radius",
                count_within_radius(x, query = queries, radius = radius,
                                    prepared = prep, progress = TRUE))
cat("Matches per query row:\n")
print(summary(counts))
cat("\n")

cat("Radius search (one pass over the data), sorted\n")
r <- timed("radius search",
           radius_bigmatrix(x, query = queries, radius = radius,
                            prepared = prep, sort = TRUE, progress = TRUE))
print(r)
cat("Counts agree:", identical(r$n_match, counts), "\n")
cat("Nearest matches of query row 1:\n")
print(head(query_matches(r, 1), 5))
g <- as_sparse_matrix(r)
cat(sprintf("As a sparse %d x %d matrix with %d stored distances\n\n",
            nrow(g), ncol(g), length(g@x)))

# ---- Timings and clean-up ----------------------------------------------------
cat("Timings (elapsed seconds):\n")
print(data.frame(step = names(timings), seconds = round(unlist(timings), 2),
                 row.names = NULL), row.names = FALSE)

rm(x, ref, qbm, out)
invisible(gc())
unlink(dir, recursive = TRUE)
