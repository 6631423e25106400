# Randomized differential testing. Each configuration draws a small reference
# of integer data (so every distance is exact and many tie), a storage flavour,
# a query kind, a metric, exclusion, k, a radius and independent block sizes
# for every call, then checks every routine against the brute-force reference
# and the routines against each other:
#   - k-NN and radius search in memory = the brute-force reference;
#   - streamed outputs = the in-memory results, cell by cell, and nothing
#     written outside a sub-matrix output view;
#   - radius counts = the lengths of the radius slices;
#   - k-NN with every available neighbour = sorted radius search with a
#     radius that takes in every row.
# Every configuration is reproducible from its seed, which failure messages
# show. ORLIVO_SOAK=1 runs many more and larger configurations.

soak <- identical(Sys.getenv("ORLIVO_SOAK"), "1")
n_configs <- if (soak) 2000L else 100L
max_rows <- if (soak) 70L else 22L
first_seed <- if (soak) 100000L else 1L

pick <- function(x) x[sample.int(length(x), 1L)]
coin <- function(p = 0.5) stats::runif(1) < p

# A big.matrix holding `m` in one of the flavours a user can build, as
# list(bm, parent). "view" is a sub.big.matrix inside a larger matrix whose
# other cells hold NaN, so any read outside the view turns into an error or a
# wrong result; the parent is kept so that its storage outlives the view.
make_input <- function(m, type, kind, envir = parent.frame()) {
  if (kind == "view") {
    parent <- bigmemory::big.matrix(nrow(m) + 3, ncol(m) + 2, type = type,
                                    separated = coin())
    parent[, ] <- NaN
    view <- bigmemory::sub.big.matrix(parent, firstRow = 3,
                                      lastRow = nrow(m) + 2, firstCol = 2,
                                      lastCol = ncol(m) + 1)
    view[, ] <- m
    return(list(bm = view, parent = parent))
  }
  list(bm = make_bm(m, type = type,
                    kind = if (kind %in% c("shared", "filebacked")) kind
                           else "memory",
                    separated = kind == "separated", envir = envir),
       parent = NULL)
}

# An output big.matrix pre-filled with the sentinel (helper-fixtures.R), as
# list(bm, parent). "view" places the output inside a larger matrix so that
# stray writes show up in the margin.
make_output <- function(n, ncol, type, kind, envir = parent.frame()) {
  if (kind == "view") {
    parent <- sentinel_bm(n + 2, ncol + 2, type, "shared",
                          separated = coin())
    view <- bigmemory::sub.big.matrix(parent, firstRow = 2, lastRow = n + 1,
                                      firstCol = 2, lastCol = ncol + 1)
    return(list(bm = view, parent = parent, n = n, ncol = ncol))
  }
  list(bm = sentinel_bm(n, ncol, type,
                        if (kind == "filebacked") kind else "memory",
                        separated = kind == "separated", envir = envir),
       parent = NULL)
}

# TRUE when the cells around an output view still hold the sentinel.
margin_intact <- function(out) {
  if (is.null(out$parent)) return(TRUE)
  all_cells <- out$parent[, ]
  all_cells[seq_len(out$n) + 1, seq_len(out$ncol) + 1] <- sentinel
  all(all_cells == sentinel)
}

draw_config <- function(seed) {
  set.seed(seed)
  cfg <- list(seed = seed, metric = sample.int(3L, 1L),
              p = sample.int(5L, 1L), n_ref = sample.int(max_rows, 1L),
              vmax = pick(c(1L, 2L, 3L, 9L)), signed = coin(0.3),
              dup = coin(), type = pick(c("double", "float")),
              kind = pick(c("memory", "separated", "shared", "filebacked",
                            "view")),
              query = pick(c("self", "self_ptr", "dense", "dense_int",
                             "other_bm", "copy_bm")),
              exclude_self = coin(), cache = pick(c("none", "prepared",
                                                    "prepared_other")))
  cfg$n_query <- if (cfg$query %in% c("self", "self_ptr", "copy_bm")) {
    cfg$n_ref
  } else {
    sample.int(max_rows, 1L)
  }
  cfg
}

# Integer data; rows copied from `from` give exact zero distances and ties.
draw_rows <- function(n, cfg, from = NULL) {
  m <- matrix(sample.int(cfg$vmax + 1L, n * cfg$p, replace = TRUE) - 1L,
              n, cfg$p)
  if (cfg$signed) m <- m - cfg$vmax %/% 2L
  if (cfg$dup && n >= 2) {
    src <- if (is.null(from)) m else from
    dst <- sample.int(n, sample.int(n, 1L))
    m[dst, ] <- src[sample.int(nrow(src), length(dst), replace = TRUE), ]
  }
  if (cfg$metric == 3) {
    zero <- which(rowSums(m != 0) == 0)
    m[cbind(zero, sample.int(cfg$p, length(zero), replace = TRUE))] <- 1L
  }
  m
}

# Block sizes around the row counts, 1, and one block for everything.
draw_block <- function(cfg, allow_zero = FALSE) {
  n <- c(cfg$n_ref, cfg$n_query)
  b <- c(1, n - 1, n, n + 1, sample.int(max(n) + 1L, 1L), 1e6)
  if (allow_zero) b <- c(b, 0)
  b <- b[b >= (if (allow_zero) 0 else 1)]
  pick(b)
}

run_config <- function(seed) {
  cfg <- draw_config(seed)
  ref <- draw_rows(cfg$n_ref, cfg)
  x <- make_input(ref, cfg$type, cfg$kind)
  qm <- switch(cfg$query,
               self = , self_ptr = , copy_bm = ref,
               draw_rows(cfg$n_query, cfg, from = ref))
  # The query big.matrix objects stay referenced for the whole configuration.
  query_bm <- switch(cfg$query,
                     self_ptr = x,
                     other_bm = make_input(qm, pick(c("double", "float")),
                                           pick(c("memory", "separated",
                                                  "filebacked", "view"))),
                     copy_bm = make_input(qm, cfg$type, "memory"),
                     NULL)
  query <- addr(query_bm$bm)
  # draw_rows() gives integer storage; "dense" passes doubles.
  query_matrix <- switch(cfg$query, dense = qm + 0, dense_int = qm, NULL)
  excl <- cfg$exclude_self && cfg$query %in% c("self", "self_ptr")
  metric <- cfg$metric
  ref_cache <- switch(cfg$cache,
    none = NULL,
    prepared = Orlivo:::knn_prepare_bigmatrix_impl(x$bm@address, metric,
                                                   coin())$row_cache,
    prepared_other = {
      # Metrics 1 and 2 share squared norms; metric 3 takes its own.
      m2 <- if (metric == 3) 3L else pick(c(1L, 2L))
      Orlivo:::knn_prepare_bigmatrix_impl(x$bm@address, m2, TRUE)$row_cache
    })
  desc <- paste(sprintf("%s=%s", names(cfg), unlist(cfg)), collapse = " ")
  call_args <- list(x = x$bm@address, ref_cache = ref_cache, metric = metric,
                    query = query, query_matrix = query_matrix)
  n_ref <- cfg$n_ref
  n_query <- cfg$n_query
  counts <- list(n_ref = as.numeric(n_ref), n_query = as.numeric(n_query))

  d <- ref_distances(ref, qm, metric)
  if (excl) diag(d) <- Inf
  n_avail <- n_ref - excl

  # k-NN in memory and streamed.
  if (n_avail == 0) {
    expect_error(
      do.call(Orlivo:::knn_bigmatrix_impl,
              c(call_args, list(k = 1L, block_size = draw_block(cfg),
                                exclude_self = cfg$exclude_self,
                                progress = FALSE))),
      "No neighbours are available with `exclude_self = TRUE`", fixed = TRUE,
      info = desc)
  } else {
    k <- pick(c(1L, n_avail, sample.int(n_avail, 1L)))
    bs <- draw_block(cfg)
    got <- do.call(Orlivo:::knn_bigmatrix_impl,
                   c(call_args, list(k = k, block_size = bs,
                                     exclude_self = cfg$exclude_self,
                                     progress = FALSE)))
    want <- ref_knn(ref, qm, k = k, metric = metric, exclude_self = excl)
    expect_identical(got$index, want$index, info = paste(desc, "k", k, bs))
    expect_identical(got$distance, want$distance,
                     info = paste(desc, "k", k, bs))
    expect_identical(got[c("n_ref", "n_query")], counts, info = desc)

    out_kind <- pick(c("memory", "separated", "filebacked", "view"))
    idx <- make_output(n_query, k, pick(c("integer", "double")), out_kind)
    dst <- if (coin(0.8)) make_output(n_query, k, "double", out_kind)
    bs_stream <- draw_block(cfg)
    res <- do.call(Orlivo:::knn_stream_bigmatrix_impl,
                   c(call_args, list(xpIndex = addr(idx$bm),
                                     xpDistance = addr(dst$bm), k = k,
                                     block_size = bs_stream,
                                     exclude_self = cfg$exclude_self,
                                     progress = FALSE)))
    sdesc <- paste(desc, "k", k, "stream", out_kind, bs_stream)
    expect_identical(res, counts, info = sdesc)
    expect_identical(as.numeric(idx$bm[, ]), as.numeric(got$index),
                     info = sdesc)
    expect_true(margin_intact(idx), info = sdesc)
    if (!is.null(dst)) {
      expect_identical(as.vector(dst$bm[, ]), as.vector(got$distance),
                       info = sdesc)
      expect_true(margin_intact(dst), info = sdesc)
    }
  }

  # Radius family. Candidate radii are attained distances, so the inclusive
  # boundary is exercised with exact ties. Metric 1 compares squared
  # distances with radius^2; a root whose square falls below the integer
  # it came from would sit on the other side of the boundary, so only roots
  # that square back to at least their integer are used.
  finite_d <- d[is.finite(d)]
  radii <- c(0, unique(finite_d))
  if (metric == 1) radii <- radii[radii * radii >= round(radii^2)]
  radius <- pick(radii)
  sort_matches <- coin()
  rdesc <- paste(desc, "radius", radius, "sort", sort_matches)
  want_r <- ref_radius(ref, qm, radius = radius, metric = metric,
                       exclude_self = excl, sort = sort_matches)

  n_counted <- do.call(Orlivo:::count_within_radius_impl,
                       c(call_args, list(radius = radius,
                                         block_size = draw_block(cfg, TRUE),
                                         exclude_self = cfg$exclude_self,
                                         progress = FALSE)))
  expect_identical(n_counted, want_r$n_match, info = rdesc)

  got_r <- do.call(Orlivo:::radius_bigmatrix_impl,
                   c(call_args, list(radius = radius,
                                     block_size = draw_block(cfg, TRUE),
                                     exclude_self = cfg$exclude_self,
                                     sort_matches = sort_matches,
                                     progress = FALSE)))
  expect_identical(got_r, c(want_r, counts), info = rdesc)
  expect_identical(diff(got_r$offset), as.numeric(n_counted), info = rdesc)

  total <- length(got_r$index)
  if (total > 0) {
    # A big.matrix cannot have zero rows, so an empty result has no outputs.
    out_kind <- pick(c("memory", "separated", "filebacked", "view"))
    idx <- make_output(total, 1, pick(c("integer", "double")), out_kind)
    dst <- if (coin(0.8)) make_output(total, 1, "double", out_kind)
    off <- make_output(n_query + 1, 1, pick(c("integer", "double")), out_kind)
    bs_stream <- draw_block(cfg, TRUE)
    res <- do.call(Orlivo:::radius_stream_bigmatrix_impl,
                   c(call_args, list(xpIndex = addr(idx$bm),
                                     xpDistance = addr(dst$bm),
                                     xpOffset = addr(off$bm), radius = radius,
                                     block_size = bs_stream,
                                     exclude_self = cfg$exclude_self,
                                     sort_matches = sort_matches,
                                     progress = FALSE)))
    sdesc <- paste(rdesc, "stream", out_kind, bs_stream)
    expect_identical(res, c(list(n_match = got_r$n_match), counts),
                     info = sdesc)
    expect_identical(as.numeric(idx$bm[, ]), as.numeric(got_r$index),
                     info = sdesc)
    expect_identical(as.numeric(off$bm[, ]), got_r$offset, info = sdesc)
    expect_true(margin_intact(idx) && margin_intact(off), info = sdesc)
    if (!is.null(dst)) {
      expect_identical(as.vector(dst$bm[, ]), got_r$distance, info = sdesc)
      expect_true(margin_intact(dst), info = sdesc)
    }
  }

  # Every available neighbour by k-NN = sorted radius search whose radius
  # takes in every row.
  if (n_avail > 0) {
    all_k <- do.call(Orlivo:::knn_bigmatrix_impl,
                     c(call_args, list(k = n_avail,
                                       block_size = draw_block(cfg),
                                       exclude_self = cfg$exclude_self,
                                       progress = FALSE)))
    wide <- 2 * max(c(finite_d, 1)) + 1
    all_r <- do.call(Orlivo:::radius_bigmatrix_impl,
                     c(call_args, list(radius = wide,
                                       block_size = draw_block(cfg, TRUE),
                                       exclude_self = cfg$exclude_self,
                                       sort_matches = TRUE,
                                       progress = FALSE)))
    expect_identical(all_r$n_match, rep(as.integer(n_avail), n_query),
                     info = desc)
    expect_identical(as.vector(t(all_k$index)), all_r$index, info = desc)
    expect_identical(as.vector(t(all_k$distance)), all_r$distance,
                     info = desc)
  }
  invisible(NULL)
}

test_that("random configurations agree with brute force and with each other", {
  # The fixtures cast into integer, float and short storage on purpose.
  loadNamespace("bigmemory")
  old <- options(bigmemory.typecast.warning = FALSE)
  on.exit(options(old), add = TRUE)
  for (seed in seq(first_seed, length.out = n_configs)) run_config(seed)
})

test_that("tied data cut into odd scan ranges gives exact results", {
  # Values 0..2: many rows tie and pass the bound within one 8-row step of
  # the distance scan, and the k-NN bound drops between rows of a step.
  # Block sizes 61 and 64 cut the scan ranges at odd places; self exclusion
  # splits them again.
  data <- int_data(203, 3, max = 2, seed = 8)
  query <- int_data(37, 3, max = 2, seed = 9)
  x <- make_bm(data)
  expect_identical(knn(x, query, k = 9L, metric = 2L, block_size = 61)$index,
                   ref_knn(data, query, 9, 2)$index)
  expect_identical(knn(x, k = 9L, block_size = 64, exclude_self = TRUE)$index,
                   ref_knn(data, k = 9, metric = 1, exclude_self = TRUE)$index)
  expect_identical(count(x, radius = 1, block_size = 64, exclude_self = TRUE),
                   ref_radius(data, radius = 1, exclude_self = TRUE)$n_match)
  radius <- within(x, query, radius = 2, metric = 2L, block_size = 61,
                   sort_matches = TRUE)
  want <- ref_radius(data, query, radius = 2, metric = 2, sort = TRUE)
  expect_identical(radius[names(want)], want)
})
