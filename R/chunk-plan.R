# Chunk planning: how a search's query rows split into chunks, and what each
# chunk sends to the worker that searches it. A chunk is a whole number of
# the sequential call's query blocks where the results depend on the blocks,
# so every chunk makes exactly the sequential call's BLAS products.

# Whether a big.matrix can be attached by another process.
shareable <- function(m) bigmemory::is.shared(m) || bigmemory::is.filebacked(m)

# The chunks of a search, or NULL when the search runs as one native call:
# the plan has one worker, the query fits in one chunk, or the reference
# cannot be shared (then with a warning). `local = TRUE` asks for chunks run
# in this process even under a sequential plan (the streamed k-NN over a
# range of rows, whose outputs have other rows than the query).
search_chunks <- function(a, call, local = FALSE) {
  # A sequential search reports progress to 'progressr' group by group.
  local <- local || (isTRUE(a$progress) && progress_listening())
  workers <- future::nbrOfWorkers()
  n <- a$query$n_query
  if (n < 1) return(NULL)
  qb <- query_block(a)
  n_blocks <- ceiling(n / qb)
  parallel <- workers > 1 && n_blocks > 1
  if (parallel && !shareable(a$x)) {
    warning(warningCondition(if (isTRUE(a$x_copied)) {
      paste0(
        "The reference is an R matrix, which the workers of the future ",
        "plan cannot attach, so it is searched sequentially; convert it ",
        "once with bigmemory::as.big.matrix() (shared or file-backed) to ",
        "search it in parallel")
    } else {
      paste0(
        "The reference is a big.matrix in unshared memory, which the ",
        "workers of the future plan cannot attach, so it is searched ",
        "sequentially; create it with shared = TRUE or file-backed to ",
        "search it in parallel")
    }, class = "orlivo_not_shareable_warning", call = call))
    parallel <- FALSE
  }
  if (!parallel && !local) return(NULL)
  per_chunk <- getOption("Orlivo.chunk_rows")
  n_chunks <- if (!is.null(per_chunk)) {
    check_whole(per_chunk, "options(Orlivo.chunk_rows)", call)
    ceiling(n_blocks / ceiling(per_chunk / qb))
  } else if (parallel) {
    # One chunk per worker: each chunk reads the whole reference, so chunks
    # are few and large, and since chunks are launched in query order as
    # earlier ones are collected, more chunks than workers would leave a
    # worker idle while it waits for a slower chunk before it.
    min(workers, n_blocks)
  } else {
    # Run here only to bound the memory of one chunk's result.
    ceiling(n_blocks / max(1, floor(65536 / qb)))
  }
  # Chunk boundaries on whole units of `unit` query rows, the chunks' sizes
  # differing by at most one unit, so that no worker is left with a larger
  # share (10 blocks in 4 chunks are 2, 3, 2, 3 blocks, not 3, 3, 3, 1).
  # The unit is the query block: cosine distances come from the products,
  # so their chunks must make the sequential call's products. The default
  # chunks of Euclidean searches, which report direct distances whatever
  # the blocks, are split by rows instead (10,000 rows in blocks of 1,024
  # were 5,120 and 4,880 rows on two workers, and the larger chunk set the
  # time). With `Orlivo.chunk_rows` every chunk but the last has the size
  # asked for.
  by_rows <- parallel && is.null(per_chunk) &&
    metric_label(a$metric) != "cosine"
  unit <- if (by_rows) 1 else qb
  bounds <- if (!is.null(per_chunk)) {
    c(seq(0, n_blocks - 1, by = ceiling(per_chunk / qb)), n_blocks)
  } else {
    floor(seq(0, ceiling(n / unit), length.out = n_chunks + 1))
  }
  starts <- bounds[-length(bounds)] * unit + 1
  list(start = starts, end = pmin(bounds[-1] * unit, n),
       workers = if (parallel) workers else 1, query_block = qb)
}

# The query rows per block of the search as one native call would make it:
# the block size, or more for a file-backed reference that the searches
# read from the disk each time (see ?knn_bigmatrix), so that chunks and
# progress groups hold whole blocks of that call.
query_block <- function(a) {
  qb <- a$block_size
  if (bigmemory::is.filebacked(a$x)) {
    qb <- planned_query_block(a$x, a$metric, qb)
  }
  min(qb, a$query$n_query)
}

# What every chunk of a search needs, sent with each future: the reference's
# descriptor, its cache, the scalars, and the BLAS threads per worker.
search_job <- function(op, a, chunks, params) {
  x <- a$x
  cache <- a$cache
  if (is.null(cache)) {
    cache <- knn_prepare_bigmatrix_impl(x@address, a$metric, TRUE)$row_cache
  }
  parallel <- chunks$workers > 1
  n <- a$query$n_query
  qb <- chunks$query_block
  list(op = op, params = params, metric = a$metric, cache = cache,
       # Query rows per routine call when progress is reported: whole query
       # blocks, so that each call makes the products of the whole search,
       # in at most about 200 groups.
       group_rows = qb * ceiling(ceiling(n / qb) / 200),
       block_size = a$block_size, exclude_self = a$exclude_self,
       spatial_index = spatial_index_option(),
       query_block_budget = getOption("Orlivo.query_block_budget"),
       x = if (!parallel) x,
       ref = if (parallel) bigmemory::describe(x),
       filebacked = bigmemory::is.filebacked(x),
       path = if (bigmemory::is.filebacked(x)) {
         file.path(bigmemory::dir.name(x), bigmemory::file.name(x))
       },
       host = Sys.info()[["nodename"]],
       threads = if (parallel) {
         max(1L, parallelly::availableCores() %/% chunks$workers)
       })
}

# The query of chunk i (local query rows start..end), as the worker gets it.
chunk_query <- function(a, chunks, i, parallel) {
  lo <- chunks$start[i]
  hi <- chunks$end[i]
  q <- a$query
  if (is.null(q$query_matrix)) {
    first <- if (!is.null(q$rows)) q$rows[1] else 1
    big <- q$big
    self <- is.null(big) || identical(big@address, a$x@address)
    if (self) {
      return(list(kind = "rows", first = first + lo - 1,
                  last = first + hi - 1))
    }
    if (parallel && shareable(big)) {
      return(list(kind = "big", desc = bigmemory::describe(big), lo = lo,
                  hi = hi))
    }
    return(list(kind = "matrix", m = big[lo:hi, , drop = FALSE]))
  }
  list(kind = "matrix", m = q$query_matrix[lo:hi, , drop = FALSE])
}
