# Plain-R brute-force reference and big.matrix fixtures shared by the tests.
# The reference computes every distance directly from coordinate
# differences, not through inner products, so it is independent of the
# engine's arithmetic; on small integer data both are exact.

# Working distances between every query row (rows of the result) and every
# reference row (columns). Metric codes: 1 Euclidean, 2 squared Euclidean,
# 3 cosine distance.
ref_distances <- function(ref, query, metric) {
  ref <- as.matrix(ref)
  query <- as.matrix(query)
  storage.mode(ref) <- "double"
  storage.mode(query) <- "double"
  if (metric == 3) return(direct_cosine(ref, query))
  d <- outer(seq_len(nrow(query)), seq_len(nrow(ref)),
             function(i, j) rowSums((query[i, , drop = FALSE] -
                                       ref[j, , drop = FALSE])^2))
  if (metric == 1) sqrt(d) else d
}

# Cosine distances computed as the engine computes them directly, bit for
# bit: each row scaled by the power of 2 that brings its largest magnitude
# into [1/2, 1) (in two steps, as there), dot products summed in four
# interleaved sums (column c into sum c %% 4, in ascending order) added as
# (s0 + s1) + (s2 + s3), and 1 - a.b / sqrt(|a|^2 |b|^2) clamped to [0, 2].
direct_cosine <- function(ref, query) {
  scaled <- function(m) {
    largest <- apply(abs(m), 1, max)
    e <- ifelse(largest > 0, floor(log2(largest)) + 1, 0)
    e <- e + (largest * 2^-e >= 1) - (largest > 0 & largest * 2^-e < 0.5)
    (m * 2^(-trunc(e / 2))) * 2^(trunc(e / 2) - e)
  }
  dot <- function(a, b) {
    sums <- rep(list(0), 4)
    for (c in seq_len(ncol(a))) {
      k <- (c - 1) %% 4 + 1
      sums[[k]] <- sums[[k]] + outer(a[, c], b[, c])
    }
    (sums[[1]] + sums[[2]]) + (sums[[3]] + sums[[4]])
  }
  q <- scaled(query)
  r <- scaled(ref)
  q2 <- vapply(seq_len(nrow(q)), function(i) dot(q[i, , drop = FALSE],
                                                q[i, , drop = FALSE]), 0)
  r2 <- vapply(seq_len(nrow(r)), function(i) dot(r[i, , drop = FALSE],
                                                r[i, , drop = FALSE]), 0)
  sim <- dot(q, r) / sqrt(outer(q2, r2))
  ifelse(sim > 1, 0, ifelse(sim < -1, 2, 1 - sim))
}

# Exact k nearest neighbours: ascending distance, ties by reference row.
# `exclude_self` drops the pair (i, i), as a self-search does.
ref_knn <- function(ref, query = ref, k, metric = 1, exclude_self = FALSE) {
  d <- ref_distances(ref, query, metric)
  if (exclude_self) diag(d) <- Inf
  n_query <- nrow(d)
  index <- matrix(0L, n_query, k)
  distance <- matrix(0, n_query, k)
  for (i in seq_len(n_query)) {
    o <- order(d[i, ], seq_len(ncol(d)))[seq_len(k)]
    index[i, ] <- o
    distance[i, ] <- d[i, o]
  }
  list(index = index, distance = distance)
}

# Radius matches in the compressed-row layout of the radius routines.
ref_radius <- function(ref, query = ref, radius, metric = 1,
                       exclude_self = FALSE, sort = FALSE) {
  d <- ref_distances(ref, query, metric)
  if (exclude_self) diag(d) <- Inf
  index <- integer(0)
  distance <- numeric(0)
  n_match <- integer(nrow(d))
  for (i in seq_len(nrow(d))) {
    j <- which(d[i, ] <= radius)
    if (sort) j <- j[order(d[i, j], j)]
    index <- c(index, j)
    distance <- c(distance, d[i, j])
    n_match[i] <- length(j)
  }
  list(index = index, distance = distance,
       offset = c(1, 1 + cumsum(as.numeric(n_match))), n_match = n_match)
}

# A big.matrix holding `m`, in the requested flavour:
# "memory", "shared" or "filebacked"; `separated` stores one allocation per
# column; `type` is "double", "float" or "integer". The files of a
# file-backed one are removed when the test or function whose environment
# is `envir` ends.
make_bm <- function(m, type = "double", kind = "memory", separated = FALSE,
                    envir = parent.frame()) {
  m <- as.matrix(m)
  if (kind == "filebacked") {
    dir <- local_dir(envir)
    bm <- bigmemory::filebacked.big.matrix(
      nrow(m), ncol(m), type = type, separated = separated,
      backingfile = "bm.bin", descriptorfile = "bm.desc", backingpath = dir)
  } else if (kind == "shared") {
    bm <- bigmemory::big.matrix(nrow(m), ncol(m), type = type,
                                separated = separated, shared = TRUE)
  } else {
    bm <- bigmemory::big.matrix(nrow(m), ncol(m), type = type,
                                separated = separated, shared = FALSE)
  }
  bm[, ] <- m
  bm
}

# Reference norms are summed in 80-bit extended precision; where long double
# is no wider than double (some platforms, valgrind's emulation) the cases
# that show the difference cannot pass.
skip_without_extended_precision <- function() {
  testthat::skip_if(!isTRUE(.Machine$longdouble.digits >= 64),
                    "long double is not the 80-bit extended format")
}

# Small integer data: every product and sum is exact in double precision,
# and many distances tie exactly.
int_data <- function(n, p, max = 3L, seed = 1L) {
  set.seed(seed)
  matrix(sample.int(max + 1L, n * p, replace = TRUE) - 1L, n, p)
}
