# The progress line: one update per finished query block, each overwriting
# the one before it ("\r"), from the routines and from the user-facing
# functions, and nothing at all with progress = FALSE.

test_that("every search prints one progress update per query block", {
  x <- make_bm(int_data(10, 2, max = 4))
  total <- length(within(x, radius = 2, block_size = 4)$index)
  line <- function(n, done) {
    paste0("\rProcessed ", done, " / ", n, " query rows", collapse = "")
  }
  blocks_of_4 <- line(10, c(4, 8, 10))
  # Each call prints `lines` with P = TRUE and nothing with P = FALSE.
  cases <- list(
    list(quote(knn(x, k = 2L, block_size = 4, exclude_self = TRUE,
                   progress = P)), blocks_of_4),
    list(quote(knn(x, k = 2L, block_size = 100, exclude_self = TRUE,
                   progress = P)), line(10, 10)),
    list(quote(knn(x, matrix(1, 5, 2), k = 2L, block_size = 2,
                   exclude_self = TRUE, progress = P)), line(5, c(2, 4, 5))),
    list(quote(count(x, radius = 2, block_size = 4, progress = P)),
         blocks_of_4),
    list(quote(within(x, radius = 2, block_size = 4, progress = P)),
         blocks_of_4),
    # the streamed routines: the writing pass only
    list(quote(knn_stream(x, sentinel_bm(10, 2, "integer"), k = 2L,
                          block_size = 4, exclude_self = TRUE,
                          progress = P)), blocks_of_4),
    list(quote(radius_stream(x, sentinel_bm(total, 1, "integer"),
                             xpOffset = sentinel_bm(11, 1, "integer"),
                             radius = 2, block_size = 4, progress = P)),
         blocks_of_4),
    # the user-facing functions pass `progress` on
    list(quote(knn_bigmatrix(x, k = 2, progress = P)), line(10, 10)),
    list(quote(knn_stream_bigmatrix(x, k = 2, progress = P)), line(10, 10)),
    list(quote(count_within_radius(x, radius = 1, progress = P)),
         line(10, 10)),
    list(quote(radius_bigmatrix(x, radius = 1, progress = P)), line(10, 10)),
    # one walk, also when the outputs are created from its counts
    list(quote(radius_stream_bigmatrix(x, radius = 1, block_size = 4,
                                       progress = P)), blocks_of_4)
  )
  for (case in cases) {
    on <- do.call(substitute, list(case[[1]], list(P = TRUE)))
    off <- do.call(substitute, list(case[[1]], list(P = FALSE)))
    info <- deparse1(case[[1]])
    expect_identical(capture.output(res <- eval(on)), case[[2]], info = info)
    expect_silent(eval(off))
  }
})

test_that("under progressr handlers a sequential search reports every block", {
  x <- make_bm(int_data(10, 2, max = 4, seed = 3) + 1)
  q <- int_data(5, 2, max = 4, seed = 4) + 1
  blocks <- c(4, 4, 2)
  cases <- list(
    list(quote(knn_bigmatrix(x, k = 2, block_size = 4, progress = P)),
         blocks),
    list(quote(knn_bigmatrix(x, query = q, k = 2, metric = "cosine",
                             block_size = 2, progress = P)), c(2, 2, 1)),
    list(quote(count_within_radius(x, radius = 2, block_size = 4,
                                   progress = P)), blocks),
    list(quote(radius_bigmatrix(x, radius = 2, block_size = 4, sort = TRUE,
                                progress = P)), blocks),
    list(quote(knn_stream_bigmatrix(x, k = 2, block_size = 4,
                                    query_rows = c(2, 10), progress = P)),
         c(4, 4, 1)),
    # one walk, its outputs created from its counts
    list(quote(radius_stream_bigmatrix(x, radius = 2, block_size = 4,
                                       progress = P)), blocks)
  )
  plain <- function(res) {
    lapply(unclass(res), function(v) if (is(v, "big.matrix")) v[, ] else v)
  }
  for (case in cases) {
    on <- do.call(substitute, list(case[[1]], list(P = TRUE)))
    off <- do.call(substitute, list(case[[1]], list(P = FALSE)))
    info <- deparse1(case[[1]])
    printed <- capture.output(got <- progress_steps(eval(on)))
    expect_identical(got$steps, case[[2]], info = info)
    expect_identical(plain(got$value), plain(eval(off)), info = info)
    expect_false(any(grepl("Processed", printed)), info = info)
  }
})
