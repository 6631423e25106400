# The in-memory radius search gathers its matches in one pass, while the
# streamed search counts first and writes in a second pass: both must give
# the same result, equal to the brute-force reference. within() and
# radius_stream() are the routines with named arguments (helper-fixtures.R).

# The streamed search into outputs of the size `total`, read back in the
# in-memory layout.
streamed <- function(x, query_matrix = NULL, query = NULL, radius, metric,
                     block_size, exclude_self, sort_matches, total) {
  n_query <- if (!is.null(query_matrix)) nrow(query_matrix) else
    if (!is.null(query)) nrow(query) else nrow(x)
  index <- bigmemory::big.matrix(total, 1, type = "integer", init = -1)
  distance <- bigmemory::big.matrix(total, 1, type = "double", init = -1)
  offset <- bigmemory::big.matrix(n_query + 1, 1, type = "double", init = -1)
  res <- radius_stream(x, xpIndex = index, xpDistance = distance,
                       xpOffset = offset, query_matrix = query_matrix,
                       query = query, radius = radius, metric = metric,
                       block_size = block_size, exclude_self = exclude_self,
                       sort_matches = sort_matches)
  list(index = index[, 1], distance = distance[, 1], offset = offset[, 1],
       n_match = res$n_match, n_ref = res$n_ref, n_query = res$n_query)
}

test_that("one pass equals the streamed search and the reference", {
  # Integer data in 1..3 with rows far from all others: exact distances,
  # many of them exactly on the radius, query rows without any match, and
  # no zero rows (which the cosine distance refuses).
  data <- rbind(int_data(17, 3, max = 2, seed = 4) + 1, c(40, 40, 40))
  queries <- rbind(int_data(6, 3, max = 2, seed = 5) + 1, c(-30, 1, 1),
                   c(3, 3, 3))
  storage.mode(data) <- "integer"  # float storage then takes it silently
  storages <- list(list(type = "double", kind = "memory"),
                   list(type = "float", kind = "memory"),
                   list(type = "double", kind = "shared"),
                   list(type = "double", kind = "filebacked",
                        separated = TRUE),
                   list(type = "float", kind = "filebacked"))
  for (s in storages) {
    x <- do.call(make_bm, c(list(data), s))
    query_kinds <- list(self = list(), matrix = list(query_matrix = queries),
                        big.matrix = list(query = make_bm(queries)))
    for (qk in names(query_kinds)) {
      q <- if (qk == "self") data else queries
      for (metric in 1:3) {
        # Radius 2 is reached exactly (squared distances 4 or 2); cosine
        # distances of these rows are small, so cosine has its own radius.
        radius <- if (metric == 3) 0.2 else 2
        for (exclude_self in c(FALSE, TRUE)) for (sort in c(FALSE, TRUE)) {
          # Cosine distances of integer data round, so only the two
          # searches are compared exactly there; the reference is checked
          # on the Euclidean metrics.
          expected <- if (metric < 3) {
            ref_radius(data, q, radius, metric,
                       exclude_self = exclude_self && qk == "self",
                       sort = sort)
          }
          for (block_size in c(1, 4, 100)) {
            info <- paste(s$type, s$kind, qk, metric, exclude_self, sort,
                          block_size)
            args <- c(list(x = x, radius = radius, metric = metric,
                           block_size = block_size,
                           exclude_self = exclude_self,
                           sort_matches = sort), query_kinds[[qk]])
            got <- do.call(within, args)
            expect_identical(
              got, do.call(streamed, c(args, total = length(got$index))),
              info = info)
            if (!is.null(expected)) {
              expect_identical(got[1:4], expected, info = info)
            }
          }
        }
      }
    }
  }
})

test_that("one pass keeps rows with many matches and rows with none", {
  # Dense rows (every reference row) between empty rows, in one query block
  # and across many: the result grows through several storage chunks.
  data <- int_data(5000, 2, max = 9, seed = 8)
  queries <- rbind(c(99, 99), c(4, 5), c(99, 99), c(5, 4), c(4, 4))
  x <- make_bm(data)
  for (block_size in c(3, 1024, 5000)) {
    got <- within(x, queries, radius = 10, metric = 1L,
                  block_size = block_size, exclude_self = FALSE,
                  sort_matches = TRUE)
    expect_identical(got$n_match, c(0L, 5000L, 0L, 5000L, 5000L))
    expect_identical(got$offset, c(1, 1, 5001, 5001, 10001, 15001))
    expect_identical(got[1:4], ref_radius(data, queries, 10, sort = TRUE))
  }
})

test_that("a query block with a million matches keeps every row's order", {
  # A block's matches are staged 2^16 at a time and moved to a list per
  # query row whenever the staging fills: 1,100 x 1,000 pairs, nearly all
  # within the radius, in one block (the staging fills many times, each
  # row's matches spread over many of its fills) and in blocks of 7 rows
  # (it never fills), sorted and not, and a self-search.
  set.seed(17)
  data <- matrix(runif(1100 * 2), 1100)
  x <- make_bm(data)
  query <- data[1:1000, ] + 0.001
  for (sort in c(FALSE, TRUE)) {
    expected <- ref_radius(data, query, 1.3, sort = sort)
    self <- ref_radius(data, data, 1.3, exclude_self = TRUE, sort = sort)
    expect_gt(length(expected$index), 2^20)
    for (block_size in c(7, 1100)) {
      info <- paste(sort, block_size)
      got <- list(
        within(x, query, radius = 1.3, metric = 1L, block_size = block_size,
               exclude_self = FALSE, sort_matches = sort),
        within(x, radius = 1.3, metric = 1L, block_size = block_size,
               exclude_self = TRUE, sort_matches = sort))
      for (i in 1:2) {
        want <- list(expected, self)[[i]]
        expect_identical(got[[i]][c("index", "offset", "n_match")],
                         want[c("index", "offset", "n_match")], info = info)
        # The search shifts the rows, which may move the last bit.
        expect_equal(got[[i]]$distance, want$distance, tolerance = 1e-14,
                     info = info)
      }
    }
  }
})
