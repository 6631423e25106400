# Neighbour graphs for other packages: uwot's precomputed neighbours, a
# weighted igraph graph, the shared-nearest-neighbour graph, and the
# README's recipes that use them.

# Small integer data with ties; rows 1, 2 and 3 identical.
graph_fixture <- function() {
  m <- int_data(20, 3, max = 3L, seed = 8L)
  m[2:3, ] <- m[rep(1, 2), ]
  m
}

# The SNN weights of plain R: for lists `idx` (each row first, then its
# neighbours nearest first), every pair of rows whose lists meet.
ref_snn <- function(idx, type) {
  n <- nrow(idx)
  k <- ncol(idx) - 1
  w <- matrix(0, n, n)
  for (i in seq_len(n)) for (j in seq_len(n)) {
    shared <- intersect(idx[i, ], idx[j, ])
    if (i == j || length(shared) == 0L) next
    w[i, j] <- if (type == "rank") {
      k - min(match(shared, idx[i, ]) + match(shared, idx[j, ]) - 2) / 2
    } else {
      length(shared) / length(union(idx[i, ], idx[j, ]))
    }
  }
  w
}

test_that("as_umap_nn() puts each row first among its own neighbours", {
  m <- graph_fixture()
  x <- make_bm(m)
  left_out <- as_umap_nn(knn_bigmatrix(x, k = 4, progress = FALSE))
  expect_identical(dim(left_out$idx), c(20L, 5L))
  expect_true(is.integer(left_out$idx))
  expect_identical(left_out$idx[, 1], 1:20)
  expect_identical(left_out$dist[, 1], rep(0, 20))
  # Kept in their lists, rows 2 and 3 come after row 1, their duplicate:
  # they are moved to the front, and the lists are the same.
  kept <- knn_bigmatrix(x, k = 5, exclude_self = FALSE, progress = FALSE)
  expect_identical(kept$index[3, 1:3], 1:3)
  expect_identical(as_umap_nn(kept), left_out)
  streamed <- knn_stream_bigmatrix(x, k = 5, exclude_self = FALSE,
                                   progress = FALSE)
  expect_identical(as_umap_nn(streamed), left_out)
  # With fewer places than duplicates, row 3 is not in its own list at all.
  short <- as_umap_nn(knn_bigmatrix(x, k = 2, exclude_self = FALSE,
                                    progress = FALSE))
  expect_identical(short$idx[1:3, ], cbind(1:3, c(2L, 1L, 1L)))
  expect_identical(short$dist[1:3, ], matrix(0, 3, 2))

  expect_error(as_umap_nn(knn_bigmatrix(x, k = 2, query_rows = c(1, 10),
                                        progress = FALSE)),
               "is a batch of `query_rows`", class = "orlivo_argument_error")
  expect_error(as_umap_nn(knn_bigmatrix(x, query = m[1:5, ], k = 2,
                                        progress = FALSE)),
               "must be a self-search", class = "orlivo_argument_error")
  expect_error(as_umap_nn(knn_stream_bigmatrix(x, k = 2, xpDistance = FALSE,
                                               progress = FALSE)),
               "has no distances", class = "orlivo_argument_error")
})

test_that("as_igraph() gives one weighted edge per neighbour pair", {
  skip_if_not_installed("igraph")
  m <- rbind(graph_fixture(), c(50, 50, 50))   # row 21 has no match
  x <- make_bm(m)
  r <- radius_bigmatrix(x, radius = 1.5, exclude_self = FALSE,
                        progress = FALSE)
  e <- as.data.frame(r)
  e <- e[e$query < e$ref, ]
  for (weights in c("distance", "similarity")) {
    g <- as_igraph(r, weights = weights)
    expect_false(igraph::is_directed(g))
    expect_equal(igraph::vcount(g), 21)
    got <- igraph::as_data_frame(g)
    got <- got[order(got$from, got$to), ]
    expect_equal(got$from, e$query)
    expect_equal(got$to, e$ref)
    want <- if (weights == "distance") e$distance else 1 / (1 + e$distance)
    expect_identical(got$weight, want)
  }
  # Directed: an edge from each row to each of its neighbours.
  nn <- knn_bigmatrix(x, k = 3, progress = FALSE)
  g <- as_igraph(nn, directed = TRUE)
  e <- as.data.frame(nn)
  expect_equal(igraph::as_data_frame(g),
               stats::setNames(e, c("from", "to", "weight")))
  pairs <- unique(cbind(pmin(e$query, e$ref), pmax(e$query, e$ref)))
  expect_equal(igraph::ecount(as_igraph(nn)), nrow(pairs))
  expect_error(as_igraph(radius_bigmatrix(x, radius = 1, query_rows = c(1, 5),
                                          progress = FALSE)),
               "is a batch of `query_rows`", class = "orlivo_argument_error")
})

test_that("snn_graph() weighs shared neighbours by rank or by Jaccard index", {
  x <- make_bm(graph_fixture())
  searches <- list(knn_bigmatrix(x, k = 4, progress = FALSE),
                   knn_stream_bigmatrix(x, k = 5, exclude_self = FALSE,
                                        progress = FALSE))
  idx <- as_umap_nn(searches[[1]])$idx
  for (type in c("rank", "jaccard")) {
    want <- ref_snn(idx, type)
    for (res in searches) {
      g <- snn_graph(res, type = type)
      expect_s4_class(g, "dgCMatrix")
      expect_identical(as.matrix(g), want, info = type)
    }
    pruned <- snn_graph(searches[[1]], type = type, prune = 0.3)
    expect_identical(as.matrix(pruned), want * (want > 0.3), info = type)
  }
  # Lists naming rows that do not exist are refused before any is read.
  expect_error(Orlivo:::snn_graph_impl(matrix(c(1L, 3L), 1), 1L, 0),
               "Neighbour lists hold a row outside 1 to 1", fixed = TRUE)
  expect_error(snn_graph(searches[[1]], prune = NA),
               "`prune` must be a single finite number",
               class = "orlivo_argument_error")
  expect_error(snn_graph(knn_bigmatrix(x, k = 2, query_rows = c(3, 20),
                                       progress = FALSE)),
               "is a batch of `query_rows`", class = "orlivo_argument_error")
})

test_that("the README's graph recipes run and find the three clouds", {
  readme <- file.path(test_path(), "..", "..", "README.md")
  skip_if_not(file.exists(readme), "README.md is not beside the tests")
  for (pkg in c("callr", "dbscan", "uwot", "igraph")) {
    skip_if_not_installed(pkg)
  }
  lines <- readLines(readme)
  start <- which(lines == "## Clustering, UMAP and graphs")
  expect_length(start, 1L)
  end <- start + which(startsWith(lines[-seq_len(start)], "## "))[[1L]]
  section <- lines[start:end]
  open <- which(section == "```r")
  close <- which(section == "```")
  expect_length(open, 4L)
  chunks <- mapply(function(a, b) paste(section[(a + 1):(b - 1)],
                                        collapse = "\n"),
                   open, close[seq_along(open)])
  got <- callr::r(function(chunks) {
    env <- new.env()
    for (chunk in chunks) {
      utils::capture.output(eval(parse(text = chunk), env))
    }
    list(db = env$db$cluster, emb = dim(env$emb), louvain = env$louvain,
         leiden = env$leiden, vertices = igraph::vcount(env$knn_graph))
  }, list(chunks))
  truth <- rep(1:3, each = 500)
  # The clusters are the clouds, relabelled: each cluster within one cloud,
  # each cloud in one cluster (dbscan's noise, 0, aside).
  same_split <- function(cluster) {
    tab <- table(cluster[cluster != 0], truth[cluster != 0]) > 0
    all(rowSums(tab) == 1) && all(colSums(tab) == 1)
  }
  expect_true(same_split(got$db))
  expect_lt(mean(got$db == 0), 0.1)
  expect_true(same_split(got$louvain))
  expect_true(same_split(got$leiden))
  expect_identical(got$emb, c(1500L, 2L))
  expect_equal(got$vertices, 1500)
})
