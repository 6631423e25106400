# The cost of the graph hand-offs next to the search they start from: each
# round runs the k-NN self-search, then as_umap_nn(), as_igraph(),
# snn_graph() (rank and Jaccard weights) and as_kNN() on its result, and
# every time is divided by the search's time of the same round. Prints each
# round's CPU seconds (user + system) and the median ratio per step.
#
#   Rscript bench/graph-handoffs.R
#
# Settings (environment variables):
#   GRAPH_N       rows (default 20,000)
#   GRAPH_P       columns (default 50)
#   GRAPH_K       neighbours (default 15)
#   GRAPH_ROUNDS  rounds (default 3)
#
# The data are 20 Gaussian clouds, searched with the Euclidean metric in R
# memory.

suppressPackageStartupMessages(library(Orlivo))
setting <- function(name, default) {
  as.numeric(Sys.getenv(name, as.character(default)))
}
n <- setting("GRAPH_N", 20000)
p <- setting("GRAPH_P", 50)
k <- setting("GRAPH_K", 15)
rounds <- setting("GRAPH_ROUNDS", 3)

set.seed(20261217)
centres <- matrix(rnorm(20 * p, sd = 3), 20)
m <- centres[sample(20, n, replace = TRUE), ] + matrix(rnorm(n * p), n)
x <- bigmemory::as.big.matrix(m)

cpu <- function(expr) {
  t <- system.time(expr, gcFirst = TRUE)
  t[["user.self"]] + t[["sys.self"]]
}
steps <- list(
  as_umap_nn = function(nn) as_umap_nn(nn),
  as_igraph = function(nn) as_igraph(nn, weights = "similarity"),
  snn_rank = function(nn) snn_graph(nn, type = "rank"),
  snn_jaccard = function(nn) snn_graph(nn, type = "jaccard"),
  as_kNN = function(nn) as_kNN(nn)
)
cat(sprintf("n = %.0f, p = %.0f, k = %.0f, %d rounds; CPU seconds\n", n, p,
            k, rounds))
times <- NULL
for (round in seq_len(rounds)) {
  search <- cpu(nn <- knn_bigmatrix(x, k = k, progress = FALSE))
  row <- c(search = search,
           vapply(steps, function(f) cpu(f(nn)), numeric(1)))
  times <- rbind(times, row)
  cat(sprintf("round %d: %s\n", round,
              paste(names(row), sprintf("%.2f", row), collapse = ", ")))
}
ratio <- times[, -1, drop = FALSE] / times[, "search"]
cat("median time / search time:\n")
print(round(apply(ratio, 2, stats::median), 2))
