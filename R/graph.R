# Results as the graphs of other packages: an edge list for igraph and the
# data.frame world, uwot's precomputed neighbours, a weighted igraph graph
# and the shared-nearest-neighbour graph; first, the checks and neighbour
# lists of whole self-searches that these and dbscan's objects read.

# The matches of `x` query row by query row, each row's in stored order:
# k-NN triplets come column by column, radius ones already by query row.
ordered_triplets <- function(x) {
  t <- result_triplets(x)
  o <- order(t$group, method = "radix")
  t$i <- t$i[o]
  t$j <- t$j[o]
  if (!is.null(t$x)) t$x <- t$x[o]
  t$group <- t$group[o]
  t
}

# Stops, on behalf of `call`, unless `x` holds a whole self-search (every
# row of the reference searched against the reference), as graphs of the
# reference's rows need; with `exclusion`, also each row left out of its
# own list, as dbscan's objects are. Results recorded before searches said
# what they held pass when their shape fits.
check_whole_self <- function(x, call, exclusion = FALSE) {
  r <- batch_range(x)
  if (!is.null(r) && (r[1] != 1 || r[2] != x$n_ref)) {
    argument_error(sprintf(paste0(
      "`x` is a batch of `query_rows` holding the query rows %.0f to %.0f ",
      "of %.0f only; combine the batches of a whole self-search with ",
      "rbind_results() first"), r[1], r[2], x$n_ref), call)
  }
  if (isFALSE(attr(x, "self_search")) || x$n_query != x$n_ref) {
    argument_error(paste0(
      "`x` must be a self-search (no `query`): its query rows are not the ",
      "reference's rows"), call)
  }
  if (exclusion && isFALSE(attr(x, "exclude_self"))) {
    argument_error(paste0(
      "`x` lists each row among its own neighbours (`exclude_self = ",
      "FALSE`); search with `exclude_self = TRUE`"), call)
  }
}

# The neighbour rows (integers) and distances of a whole k-NN self-search
# as R matrices, for the adapters that need both (see check_whole_self()).
knn_lists <- function(x, call, exclusion = FALSE) {
  check_whole_self(x, call, exclusion)
  need_distances(x$distance, call)
  idx <- x$index[, , drop = FALSE]
  storage.mode(idx) <- "integer"
  list(idx = idx, dist = x$distance[, , drop = FALSE])
}

need_distances <- function(distance, call) {
  if (is.null(distance)) {
    argument_error(
      "`x` has no distances (it was made with `xpDistance = FALSE`)", call)
  }
}

# Reference rows as integers where they fit, as R's graph packages expect.
as_row_numbers <- function(j) {
  if (length(j) && max(j) > .Machine$integer.max) as.numeric(j) else
    as.integer(j)
}

#' Search results as an edge list
#'
#' One row per neighbour pair (k-nearest-neighbour results) or per match
#' (radius results): the columns `query` (the query row; for a batch of
#' `query_rows`, the reference's row number), `ref` (the
#' reference row) and `distance` (absent when a streamed search wrote no
#' distances), query row after query row, each row's matches in the order
#' the search stored them. It is ready for
#' `igraph::graph_from_data_frame()`, whose first two columns name the
#' vertices of each edge and whose further columns become edge attributes;
#' for a self-search, pass `vertices = seq_len(x$n_ref)` so that rows
#' without any match stay in the graph.
#'
#' @param x The result of [knn_bigmatrix()], [knn_stream_bigmatrix()],
#'   [radius_bigmatrix()] or [radius_stream_bigmatrix()].
#' @param row.names,optional Not used (the generic's arguments).
#' @param ... Not used.
#' @return A data.frame with the columns `query`, `ref` and `distance`.
#' @seealso [as_sparse_matrix()], [as_kNN()], [as_frNN()].
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(200), 100, 2))
#' edges <- as.data.frame(radius_bigmatrix(x, radius = 0.2))
#' head(edges)
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   g <- igraph::graph_from_data_frame(edges, directed = FALSE,
#'                                      vertices = seq_len(100))
#'   table(igraph::components(g)$csize)
#' }
#' @md
#' @export
as.data.frame.orlivo_knn <- function(x, row.names = NULL, optional = FALSE,
                                     ...) {
  check_result(x)
  t <- ordered_triplets(x)
  cols <- list(query = as_row_numbers(t$i), ref = as_row_numbers(t$j),
               distance = t$x)
  cols <- cols[!vapply(cols, is.null, logical(1))]
  structure(cols, class = "data.frame",
            row.names = .set_row_names(length(t$j)))
}

#' @rdname as.data.frame.orlivo_knn
#' @export
as.data.frame.orlivo_knn_stream <- as.data.frame.orlivo_knn

#' @rdname as.data.frame.orlivo_knn
#' @export
as.data.frame.orlivo_radius <- as.data.frame.orlivo_knn

#' @rdname as.data.frame.orlivo_knn
#' @export
as.data.frame.orlivo_radius_stream <- as.data.frame.orlivo_knn

# ---- Neighbour graphs for uwot, igraph and graph clustering ----------------

# The neighbours of every row of a whole k-NN self-search with each row
# first, as its own nearest neighbour at distance 0: `idx` and `dist`
# matrices of n rows. A search that left each row out gains a first column
# (k + 1 columns); one that kept it keeps k columns, the row moved to the
# front of its list, ahead of duplicates of it at distance 0 that a tie by
# reference row put before it, and the list's last neighbour dropped where
# the row was not in its own list at all (more than k duplicates).
self_first <- function(x, call) {
  lists <- knn_lists(x, call)
  idx <- lists$idx
  dist <- lists$dist
  n <- nrow(idx)
  own <- seq_len(n)
  if (!isFALSE(attr(x, "exclude_self"))) {
    return(list(idx = cbind(own, idx, deparse.level = 0),
                dist = cbind(0, dist, deparse.level = 0)))
  }
  k <- ncol(idx)
  # Order each row's entries by their column, the row itself last, and keep
  # the first k - 1 others.
  key <- col(idx)
  key[idx == own] <- k + 1L
  o <- order(rep(own, k), as.vector(key), method = "radix")
  keep <- seq_len(k - 1L)
  others <- function(m) {
    matrix(as.vector(m)[o], n, k, byrow = TRUE)[, keep, drop = FALSE]
  }
  list(idx = cbind(own, others(idx), deparse.level = 0),
       dist = cbind(0, others(dist), deparse.level = 0))
}

#' Neighbours for uwot's UMAP
#'
#' Turns a k-nearest-neighbour self-search into the precomputed neighbours
#' that `uwot::umap()` takes as `nn_method`: a list of `idx`, the integer
#' matrix of neighbour rows, and `dist`, their distances, one row per row
#' of the data, in which each row is its own first neighbour at distance 0,
#' as uwot expects. Since uwot counts a row among its own neighbours, the
#' result has `k + 1` columns for the default search (`exclude_self =
#' TRUE`), and pass `n_neighbors = ncol(nn$idx)`. A search made with
#' `exclude_self = FALSE` keeps its `k` columns: each row is moved to the
#' front of its list, ahead of identical rows that the tie rule (equal
#' distances by reference row) put before it.
#'
#' UMAP reads the distances as they are: use the Euclidean or cosine metric,
#' as with uwot's own search. Only a whole self-search is taken: combine
#' batches of `query_rows` with [rbind_results()] first. The result is read
#' into R memory.
#'
#' @param x The result of [knn_bigmatrix()] or [knn_stream_bigmatrix()]
#'   (with distances) for every row of the reference, without `query`.
#' @return A list of `idx` (an integer matrix) and `dist` (a double matrix),
#'   one row per reference row.
#' @seealso [as_igraph()], [snn_graph()].
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(2000), 200, 10))
#' nn <- as_umap_nn(knn_bigmatrix(x, k = 14))
#' dim(nn$idx)                      # 200 x 15: each row first
#' if (requireNamespace("uwot", quietly = TRUE)) {
#'   emb <- uwot::umap(X = NULL, nn_method = nn, n_neighbors = 15)
#' }
#' @md
#' @export
as_umap_nn <- function(x) {
  call <- sys.call()
  check_result(x, kind = "knn")
  self_first(x, call)
}

#' Search results as a weighted igraph graph
#'
#' Makes an `igraph` graph of a self-search: one vertex per reference row
#' (vertex i is row i, also for rows without any neighbour) and one edge per
#' neighbour pair (k-nearest-neighbour results) or per pair within the
#' radius (radius results), with the edge attribute `weight`. Pairs of a row
#' with itself (`exclude_self = FALSE`) are left out.
#'
#' With `weights = "distance"`, `weight` is the distance of the pair, as
#' shortest-path functions want it; with `"similarity"` it is
#' `1 / (1 + distance)`, which is 1 for identical rows and falls towards 0
#' with distance, as community detection (`igraph::cluster_louvain()`,
#' `igraph::cluster_leiden()`) wants it. An undirected graph (the default)
#' has one edge per pair of rows, also where each is a neighbour of the
#' other; a directed one has an edge from each query row to each of its
#' neighbours. For clustering, the shared-nearest-neighbour graph of
#' [snn_graph()] is often the better start.
#'
#' @param x The result of [knn_bigmatrix()], [knn_stream_bigmatrix()],
#'   [radius_bigmatrix()] or [radius_stream_bigmatrix()] (with distances)
#'   for every row of the reference, without `query`.
#' @param weights `"distance"` (the default) or `"similarity"`.
#' @param directed Whether to make a directed graph.
#' @return An `igraph` graph of `x$n_ref` vertices.
#' @seealso [as.data.frame.orlivo_knn()] for the edge list, [snn_graph()].
#' @examples
#' x <- bigmemory::as.big.matrix(rbind(matrix(rnorm(100, 0, 0.1), 50),
#'                                     matrix(rnorm(100, 3, 0.1), 50)))
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   g <- as_igraph(knn_bigmatrix(x, k = 5), weights = "similarity")
#'   table(igraph::components(g)$membership)
#' }
#' @md
#' @export
as_igraph <- function(x, weights = c("distance", "similarity"),
                      directed = FALSE) {
  call <- sys.call()
  check_result(x)
  weights <- match.arg(weights)
  directed <- check_flag(directed, "directed", call)
  if (!requireNamespace("igraph", quietly = TRUE)) {
    stop("as_igraph() needs the igraph package", call. = FALSE)
  }
  check_whole_self(x, call)
  t <- ordered_triplets(x)
  need_distances(t$x, call)
  keep <- t$i != t$j
  if (!directed) {
    # One edge per pair: keep the first of (i, j) and (j, i), whose
    # distances are the same pair's.
    pair <- (pmin(t$i, t$j) - 1) * x$n_ref + pmax(t$i, t$j)
    keep <- keep & !duplicated(pair)
  }
  w <- t$x[keep]
  if (weights == "similarity") w <- 1 / (1 + w)
  g <- igraph::make_graph(as.vector(rbind(t$i[keep], t$j[keep])),
                          n = x$n_ref, directed = directed)
  igraph::set_edge_attr(g, "weight", value = w)
}

#' Shared-nearest-neighbour graph
#'
#' Builds, from a k-nearest-neighbour self-search, the shared-nearest-
#' neighbour (SNN) graph on which graph clustering (Louvain, Leiden) of
#' single-cell and other high-dimensional data is usually run: two rows are
#' joined when their neighbour lists share a row, each list counting the row
#' itself (so two rows that are each other's neighbours always share), with
#' a weight that grows with what they share.
#'
#' - `type = "rank"` follows Xu and Su (2015) as bluster's
#'   `makeSNNGraph(type = "rank")` describes it: with ranks 0 for the row
#'   itself and 1 to k for its neighbours, nearest first, the weight of two
#'   rows is `k - r / 2`, where `r` is the smallest sum of the two ranks of
#'   a row in both lists. Pairs of weight 0 (sharing only the last
#'   neighbour of both) are left out.
#' - `type = "jaccard"` follows Seurat's `FindNeighbors()` and bluster's
#'   `makeSNNGraph(type = "jaccard")`: the weight is the Jaccard index of the
#'   two lists (the rows in both over the rows in either), each list of
#'   k + 1 rows, the row itself included.
#'
#' Here k is the number of neighbours besides the row itself: the `k` of the
#' default search (`exclude_self = TRUE`), or `k - 1` for a search made with
#' `exclude_self = FALSE` (see [as_umap_nn()]); compare with Seurat's
#' `k.param`, which counts the row itself. Weights at or below `prune` are
#' left out (Seurat's `prune.SNN` is 1/15). Ties between neighbours are
#' ordered by reference row, as in the search, so the graph is
#' deterministic; results of other packages may differ where their searches
#' order ties otherwise.
#'
#' @param x The result of [knn_bigmatrix()] or [knn_stream_bigmatrix()]
#'   for every row of the reference, without `query`.
#' @param type `"rank"` (the default) or `"jaccard"`.
#' @param prune Weights at or below it are left out, a single number (0
#'   keeps every pair that shares a neighbour).
#' @return A symmetric `dgCMatrix` (`Matrix` package) of `x$n_ref` rows and
#'   columns holding the weights, with an empty diagonal; for igraph,
#'   `igraph::graph_from_adjacency_matrix(g, mode = "undirected",
#'   weighted = TRUE)`.
#' @references Xu, C. and Su, Z. (2015). Identification of cell types from
#'   single-cell transcriptomes using a novel clustering method.
#'   Bioinformatics 31, 1974-1980.
#' @seealso [as_igraph()], [as_umap_nn()].
#' @examples
#' x <- bigmemory::as.big.matrix(rbind(matrix(rnorm(100, 0, 0.1), 50),
#'                                     matrix(rnorm(100, 3, 0.1), 50)))
#' g <- snn_graph(knn_bigmatrix(x, k = 10))
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   graph <- igraph::graph_from_adjacency_matrix(g, mode = "undirected",
#'                                                weighted = TRUE)
#'   table(igraph::cluster_louvain(graph)$membership)
#' }
#' @md
#' @export
snn_graph <- function(x, type = c("rank", "jaccard"), prune = 0) {
  call <- sys.call()
  check_result(x, kind = "knn")
  type <- match.arg(type)
  ok <- is.numeric(prune) && length(prune) == 1L && is.finite(prune)
  if (!ok) argument_error("`prune` must be a single finite number", call)
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stop("snn_graph() needs the Matrix package", call. = FALSE)
  }
  if (x$n_ref > .Machine$integer.max) {
    stop("A sparse matrix cannot have more than 2147483647 rows or columns",
         call. = FALSE)
  }
  check_whole_self(x, call)
  idx <- self_first(x, call)$idx
  n <- nrow(idx)
  g <- run_native(snn_graph_impl(idx, match(type, c("rank", "jaccard")),
                                 as.numeric(prune)), call)
  # Already in compressed column form, rows ascending in each column.
  methods::new(methods::getClass("dgCMatrix", where = asNamespace("Matrix")),
               i = g$i, p = g$p, x = g$x, Dim = c(n, n))
}
