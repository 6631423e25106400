# Searches on the workers of a future plan, and searches over a range of the
# reference's own rows.
#
# When future::plan() has more than one worker, a search splits its query
# rows into chunks and runs each chunk as a future. A chunk is a whole number
# of the sequential call's query blocks (min(block_size, n_query) rows), so
# every chunk makes exactly the BLAS products of the sequential call and the
# results are identical bit for bit. The reference reaches the workers by its
# descriptor with the reference cache computed once here; the workers return
# their chunk's result and only this process writes results and outputs.
# Chunks of a self-search are ranges of the reference's rows, which the
# native routines take as the query while still leaving out each row's own
# pair.

# Future's multisession and cluster workers exchange every future with this
# session over sockets. R opens a socket without TCP_NODELAY unless the
# option `socketOptions` holds "no-delay" when the plan starts its workers,
# and then each future waits for TCP's delayed acknowledgement (about 40 ms;
# 'parallelly' already sets the option in the workers). The user's plan()
# starts the workers, so the user sets the option (see ?orlivo_parallel);
# Orlivo sets it, for that call only, where it starts workers itself.
with_no_delay <- function(expr) {
  if (is.null(getOption("socketOptions"))) {
    old <- options(socketOptions = "no-delay")
    on.exit(options(old))
  }
  expr
}

#' Parallel and cluster runs
#'
#' Every search of the package runs on the workers of the current
#' [future::plan()] when that plan has more than one worker, and in the
#' calling R process otherwise.
#'
#' With several workers, the query rows are split into chunks (by default
#' one per worker), each chunk is searched by one worker against the whole
#' reference, and the calling process assembles the results or writes them
#' into the outputs. The results are identical, bit for bit, to those of
#' the sequential call. Euclidean and squared Euclidean searches report
#' distances computed directly from the two rows, whatever the blocks, and
#' their chunks are of equal size; cosine distances come from the BLAS
#' products, so each cosine chunk is a whole number of the sequential
#' call's query blocks (equal to within one block), and every inner product
#' is computed by the same BLAS call. The reference
#' cache (row norms) is computed once, or taken from `prepared`, and sent to
#' the workers.
#'
#' The reference reaches the workers by its descriptor: a file-backed
#' reference must be at the same path on every host (a shared filesystem), a
#' shared-memory reference (`shared = TRUE`, the default of
#' [bigmemory::as.big.matrix()]) only reaches workers on the same host, and a
#' reference in unshared memory (`shared = FALSE`), as is an R matrix
#' copied for the call, is searched sequentially, with a warning. A
#' big.matrix query goes out by descriptor and row range when it is
#' shareable; R-matrix queries go out in chunks.
#'
#' Each worker limits the BLAS threads it uses during a chunk (with
#' 'RhpcBLASctl') to the available cores divided by the number of workers, so
#' that workers times BLAS threads do not exceed the cores; the calling
#' process keeps its own setting. A worker left with one BLAS thread
#' multiplies Euclidean and squared Euclidean searches in reference blocks
#' of at most 256 rows, which suit one thread better (memory only shrinks,
#' and the results are the same). The option `Orlivo.chunk_rows` (a positive
#' whole number, rounded up to a multiple of the query block) sets the number
#' of query rows per chunk instead of the default.
#'
#' Progress is reported through 'progressr' (wrap the call in
#' [progressr::with_progress()] or set [progressr::handlers()]) when
#' `progress = TRUE`. An error in a worker stops the call with the error the
#' sequential call would give; streamed outputs keep the chunks written
#' before it, and created output files are removed. After an error, chunks
#' still running finish on their workers and their results are discarded.
#' An interrupt while chunks are in flight, and any error while a chunk is
#' sent to a worker or its result received (a time limit set with
#' [setTimeLimit()], a worker process that died), sets the current plan
#' anew ([future::plan()] with the same plan), because such an exit can
#' stop a message to or from a worker half way: the old workers finish the
#' chunk they run and exit, and new ones start for the next search or
#' future. A time limit ends the call with R's own error; a lost worker
#' with an error of class `orlivo_worker_lost` naming the chunk and its
#' query rows (nothing of that chunk is written, and created output files
#' are removed). A cluster made by the caller ([parallel::makeCluster()]
#' given to the plan) cannot be restarted that way: make it anew after an
#' interrupt or a lost worker.
#'
#' Set `options(socketOptions = "no-delay")` before [future::plan()] starts
#' multisession or cluster workers: their sockets then send each message at
#' once, where TCP's delayed acknowledgement otherwise adds about 40 ms to
#' every future (each search sends one per worker). Orlivo does not set
#' this option when it is loaded, since it would change every socket the
#' session opens; it sets it only for the workers it starts itself, when it
#' sets the plan anew after an interrupt.
#'
#' With `progress = TRUE` and 'progressr' handlers listening (inside
#' [progressr::with_progress()], or after
#' `progressr::handlers(global = TRUE)`), progress is reported through
#' 'progressr' after every query block (at most about 200 updates per
#' search: groups of blocks beyond that), under a plan of several workers as
#' in a sequential run, which then searches group by group; without
#' handlers, a sequential search prints its progress line on the console.
#'
#' @section Ranges of the reference's rows: `query_rows = c(first, last)`
#'   searches rows `first` to `last` of the reference as the query, with
#'   `exclude_self` leaving out each row's own pair as in a self-search, so
#'   that a self-search can be run in batches or resumed.
#'   [knn_bigmatrix()], [count_within_radius()] and [radius_bigmatrix()]
#'   return the results of those rows; [knn_stream_bigmatrix()] writes them
#'   into rows `first` to `last` of outputs with one row per reference row
#'   (created outputs get that shape too, their other rows holding NA; the
#'   other rows of caller-supplied outputs are left as they are);
#'   [radius_stream_bigmatrix()] writes the matches of those rows, with
#'   outputs sized for them alone.
#'
#'   The result of a batch records its rows (its attribute `"query_rows"`,
#'   `c(first, last)`, is `"all"` for other searches, also in the record
#'   that [attach_result()] reads): [query_matches()], `as.list()`,
#'   `as.data.frame()`, [as_sparse_matrix()] and `print()` name its query
#'   rows by the reference's row numbers `first` to `last` and refuse
#'   others, and the adapters that need a whole self-search ([as_kNN()],
#'   [as_frNN()], [as_umap_nn()], [as_igraph()], [snn_graph()]) refuse it.
#'   [rbind_results()] combines the batches of a self-search into the
#'   whole result.
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(3000), 300, 10))
#' nn_first <- knn_bigmatrix(x, k = 5, query_rows = c(1, 150))
#' nn_rest <- knn_bigmatrix(x, k = 5, query_rows = c(151, 300))
#' query_matches(nn_rest, 151)
#' nn <- rbind_results(nn_first, nn_rest)
#' \dontrun{
#' future::plan(future::multisession, workers = 2)
#' nn <- knn_bigmatrix(x, k = 5)
#' future::plan(future::sequential)
#' }
#' @name orlivo_parallel
#' @md
NULL

# The query of a search over rows [first, last] of the reference, as the
# native routines take it.
rows_query <- function(first, last) {
  structure(as.numeric(c(first, last)), class = "orlivo_query_rows")
}

# Replaces the query of the checked search arguments by a range of the
# reference's rows when `query_rows` is given.
with_query_rows <- function(a, query_rows, query, call) {
  if (is.null(query_rows)) return(a)
  if (!is.null(query)) {
    argument_error(
      "`query_rows` selects rows of the reference; give no `query` with it",
      call)
  }
  n <- nrow(a$x)
  ok <- is.numeric(query_rows) && length(query_rows) == 2L &&
    all(is.finite(query_rows)) && all(query_rows == floor(query_rows)) &&
    query_rows[1] >= 1 && query_rows[1] <= query_rows[2] &&
    query_rows[2] <= n
  if (!ok) {
    argument_error(sprintf(paste0(
      "`query_rows` must be c(first, last), whole numbers with ",
      "1 <= first <= last <= %.0f"), as.numeric(n)), call)
  }
  a$query <- list(query = rows_query(query_rows[1], query_rows[2]),
                  query_matrix = NULL,
                  n_query = query_rows[2] - query_rows[1] + 1,
                  rows = as.numeric(query_rows))
  a
}

# The rows of a streamed k-NN output: one per query row, or one per
# reference row for a range of the reference's rows.
knn_output_rows <- function(a) {
  if (is.null(a$query$rows)) a$query$n_query else nrow(a$x)
}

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
  qb <- min(a$block_size, n)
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
       workers = if (parallel) workers else 1)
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
  qb <- min(a$block_size, n)
  list(op = op, params = params, metric = a$metric, cache = cache,
       # Query rows per routine call when progress is reported: whole query
       # blocks, so that each call makes the products of the whole search,
       # in at most about 200 groups.
       group_rows = qb * ceiling(ceiling(n / qb) / 200),
       block_size = a$block_size, exclude_self = a$exclude_self,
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

# Attaches the reference on a worker, with errors that name the host and
# the storage that could not be reached.
attach_reference <- function(job) {
  host <- Sys.info()[["nodename"]]
  fail <- function(message) {
    stop(errorCondition(message, class = "orlivo_worker_error", call = NULL))
  }
  if (!job$filebacked && host != job$host) {
    fail(sprintf(paste0(
      "The reference is in shared memory on host %s, which worker host %s ",
      "cannot reach; make it file-backed on a filesystem both hosts share"),
      job$host, host))
  }
  tryCatch(bigmemory::attach.big.matrix(job$ref), error = function(e) {
    fail(if (job$filebacked) {
      sprintf("Worker host %s cannot attach the file-backed reference %s: %s",
              host, job$path, conditionMessage(e))
    } else {
      sprintf("Worker host %s cannot attach the shared-memory reference: %s",
              host, conditionMessage(e))
    })
  })
}

# Reference rows per block of the Euclidean searches on workers with one
# BLAS thread: 256-row reference blocks suit a one-thread BLAS better than
# 1,024-row ones (bench/README.md).
worker_reference_block <- 256

# Searches one chunk: on a worker (the reference by descriptor, BLAS threads
# limited for the chunk) or in this process. With `tick` (a 'progressr'
# progressor), the chunk is searched in groups of query blocks, reporting
# the rows of each group when it is done.
run_chunk <- function(job, chunk, tick = NULL) {
  if (!is.null(job$threads)) {
    old <- RhpcBLASctl::blas_get_num_procs()
    RhpcBLASctl::blas_set_num_threads(job$threads)
    on.exit(RhpcBLASctl::blas_set_num_threads(old), add = TRUE)
    # Smaller reference blocks suit a one-thread BLAS (Euclidean searches
    # only, whose results do not depend on the blocks); with two threads
    # sharing each product they were slower.
    if (job$threads == 1) {
      cap <- set_reference_block_cap(worker_reference_block)
      on.exit(set_reference_block_cap(cap), add = TRUE)
    }
  }
  x <- if (!is.null(job$x)) job$x else attach_reference(job)
  if (chunk$kind == "big") {
    chunk <- list(kind = "matrix", m = bigmemory::attach.big.matrix(
      chunk$desc)[chunk$lo:chunk$hi, , drop = FALSE])
  }
  if (is.null(tick)) return(search_rows(job, x, chunk))
  n <- if (chunk$kind == "rows") chunk$last - chunk$first + 1 else nrow(chunk$m)
  starts <- seq(1, n, by = job$group_rows)
  parts <- lapply(starts, function(lo) {
    hi <- min(lo + job$group_rows - 1, n)
    part <- if (chunk$kind == "rows") {
      list(kind = "rows", first = chunk$first + lo - 1,
           last = chunk$first + hi - 1)
    } else {
      list(kind = "matrix", m = chunk$m[lo:hi, , drop = FALSE])
    }
    res <- search_rows(job, x, part)
    tick(amount = hi - lo + 1)
    res
  })
  join_results(job$op, parts)
}

# The results of consecutive query rows as one result of the routine's form.
join_results <- function(op, parts) {
  if (length(parts) == 1L) return(parts[[1L]])
  if (op == "count") return(unlist(parts))
  field <- function(name) lapply(parts, `[[`, name)
  n_query <- sum(unlist(field("n_query")))
  if (op == "knn") {
    return(list(index = do.call(rbind, field("index")),
                distance = do.call(rbind, field("distance")),
                n_ref = parts[[1L]]$n_ref, n_query = n_query))
  }
  n_match <- unlist(field("n_match"))
  list(index = unlist(field("index")), distance = unlist(field("distance")),
       offset = cumsum(c(1, as.numeric(n_match))), n_match = n_match,
       n_ref = parts[[1L]]$n_ref, n_query = n_query)
}

# One routine call for the query rows of `chunk` ("rows" of the reference
# or an R "matrix").
search_rows <- function(job, x, chunk) {
  query <- NULL
  qm <- NULL
  if (chunk$kind == "rows") {
    query <- rows_query(chunk$first, chunk$last)
  } else {
    qm <- chunk$m
  }
  p <- job$params
  switch(job$op,
    knn = knn_bigmatrix_impl(x@address, job$cache, job$metric, query, qm,
                             p$k, job$block_size, job$exclude_self, FALSE),
    count = count_within_radius_impl(x@address, job$cache, job$metric, query,
                                     qm, p$radius, job$block_size,
                                     job$exclude_self, FALSE),
    radius = radius_bigmatrix_impl(x@address, job$cache, job$metric, query,
                                   qm, p$radius, job$block_size,
                                   job$exclude_self, p$sort, FALSE))
}

# Runs the chunks of a search and hands each result to collect(i, value) in
# chunk order, so that the first error in query order stops the call, as in
# the sequential call. At most one chunk per worker is in flight beyond the
# one being collected, which bounds the results held here.
run_chunks <- function(a, op, params, chunks, collect, call) {
  n <- length(chunks$start)
  parallel <- chunks$workers > 1
  job <- search_job(op, a, chunks, params)
  tick <- if (a$progress && progress_listening()) {
    progressr::progressor(steps = a$query$n_query)
  }
  if (!parallel) {
    for (i in seq_len(n)) {
      collect(i, run_chunk(job, chunk_query(a, chunks, i, FALSE), tick))
      if (a$progress && is.null(tick)) {
        report_rows(chunks$end[i], a$query$n_query)
      }
    }
    return(invisible())
  }
  fs <- vector("list", n)
  launched <- 0L
  # The worker finds run_chunk() in its own Orlivo (which it needs for the
  # native routines anyway) rather than receiving it as a global: a closure
  # global, whose environment is the package namespace, made future's
  # handling of each chunk slower (bench/HISTORY.md).
  launch <- function(i) {
    future::future(
      quote(get("run_chunk", envir = asNamespace("Orlivo"))(job, chunk,
                                                            tick)),
      substitute = FALSE,
      globals = list(job = job, chunk = chunk_query(a, chunks, i, TRUE),
                     tick = tick),
      packages = "Orlivo", seed = NULL, lazy = FALSE)
  }
  # A FutureError means the worker could not run the chunk or return its
  # result (a worker process that died, a lost connection), not an error
  # of the search.
  # A time limit (setTimeLimit()) reached while waiting for a worker is
  # reported by future as such a failure; it is given back as R's own error.
  limits <- c(gettext("reached elapsed time limit", domain = "R"),
              gettext("reached CPU time limit", domain = "R"))
  lost <- function(i) {
    function(e) {
      for (limit in limits) {
        if (grepl(limit, conditionMessage(e), fixed = TRUE)) {
          stop(simpleError(limit, call = call))
        }
      }
      stop(errorCondition(sprintf(paste0(
        "A worker of the future plan was lost while searching chunk %d of ",
        "%d (query rows %.0f to %.0f): %s"), i, n, chunks$start[i],
        chunks$end[i], conditionMessage(e)),
        class = "orlivo_worker_lost", call = call))
    }
  }
  # After an error, futures still running are dropped: their workers finish
  # the chunk, and future collects and discards the result before it gives
  # the worker another future. After an interrupt that is not safe: R
  # stops a message to or from a worker at once, even half way (launching
  # a chunk sends its data and waits for replies; collecting one reads its
  # result), and a worker whose connection is left out of step gives wrong
  # or no results to every later future. So when an interrupt comes while
  # chunks are in flight, the plan is set anew, which shuts its workers down
  # (each finishes the chunk it runs, if any, and exits) and starts new ones
  # for the next future. The same holds for any error, a lost worker or a
  # time limit, that leaves this process while it talks to a worker
  # (`talking`): the plan is set anew.
  busy <- FALSE
  interrupted <- FALSE
  talking <- FALSE
  on.exit(if (talking || (interrupted && busy)) {
    with_no_delay(future::plan(future::plan("list"), substitute = FALSE))
  })
  withCallingHandlers({
    for (i in seq_len(n)) {
      busy <- TRUE
      while (launched < n && launched - i + 1 < chunks$workers) {
        launched <- launched + 1L
        talking <- TRUE
        fs[[launched]] <- tryCatch(launch(launched),
                                   FutureError = lost(launched))
        talking <- FALSE
      }
      # The result first (the exchange with the worker), then the value,
      # which signals the chunk's own error, if any, without talking.
      talking <- TRUE
      tryCatch(future::result(fs[[i]]), FutureError = lost(i))
      talking <- FALSE
      value <- future::value(fs[[i]])
      fs[i] <- list(NULL)
      busy <- launched > i
      collect(i, value)
    }
  }, interrupt = function(e) interrupted <<- TRUE)
  invisible()
}

# Whether progress signalled through 'progressr' reaches a handler:
# 'progressr' is enabled (by default only in interactive sessions) and the
# call runs inside with_progress(), or its global handler is registered.
progress_listening <- function() {
  if (!isTRUE(getOption("progressr.enable", TRUE))) return(FALSE)
  if (isTRUE(progressr::handlers(global = NA))) return(TRUE)
  for (i in seq_len(sys.nframe())) {
    if (identical(sys.function(i), progressr::with_progress)) return(TRUE)
  }
  FALSE
}

# The console progress line of the sequential searches.
report_rows <- function(done, n) {
  cat(sprintf("Processed %.0f / %.0f query rows\n", done, n))
}

# ---- The searches in chunks --------------------------------------------
# Each returns NULL when the search runs as one native call instead.

parallel_knn <- function(a, k, call) {
  chunks <- search_chunks(a, call)
  if (is.null(chunks)) return(NULL)
  n <- a$query$n_query
  index <- NULL
  distance <- NULL
  run_chunks(a, "knn", list(k = k), chunks, function(i, res) {
    if (is.null(index)) {
      index <<- matrix(0L, n, ncol(res$index))
      distance <<- matrix(0, n, ncol(res$index))
    }
    rows <- chunks$start[i]:chunks$end[i]
    index[rows, ] <<- res$index
    distance[rows, ] <<- res$distance
  }, call)
  list(index = index, distance = distance, n_ref = as.numeric(nrow(a$x)),
       n_query = as.numeric(n))
}

parallel_count <- function(a, radius, call,
                           chunks = search_chunks(a, call)) {
  if (is.null(chunks)) return(NULL)
  counts <- integer(a$query$n_query)
  run_chunks(a, "count", list(radius = radius), chunks, function(i, res) {
    counts[chunks$start[i]:chunks$end[i]] <<- res
  }, call)
  counts
}

parallel_radius <- function(a, radius, sort, call) {
  chunks <- search_chunks(a, call)
  if (is.null(chunks)) return(NULL)
  parts <- vector("list", length(chunks$start))
  run_chunks(a, "radius", list(radius = radius, sort = sort), chunks,
             function(i, res) parts[[i]] <<- res, call)
  res <- join_results("radius", parts)
  res$n_query <- as.numeric(a$query$n_query)
  res
}

# The checks the streamed routines make on an output before writing, with
# their messages.
check_stream_output <- function(m, rows, cols, name, index_like, largest) {
  fail <- function(message) stop(errorCondition(message, call = NULL))
  if (nrow(m) != rows || ncol(m) != cols) {
    fail(sprintf("%s has incompatible dimensions", name))
  }
  type <- bigmemory::typeof(m)
  if (index_like) {
    if (!type %in% c("integer", "double")) {
      fail(sprintf("%s big.matrix must store integers or doubles", name))
    }
    if (type == "integer" && largest > .Machine$integer.max) {
      fail(sprintf(paste0(
        "%s big.matrix stores integers but must hold values up to %.0f; use ",
        "a double big.matrix"), name, largest))
    }
  } else if (type != "double") {
    fail(sprintf("`%s` big.matrix must store doubles", name))
  }
}

parallel_knn_stream <- function(a, k, index, distance, call) {
  local <- !is.null(a$query$rows)
  chunks <- search_chunks(a, call, local = local)
  if (is.null(chunks)) return(NULL)
  n_out <- knn_output_rows(a)
  check_stream_output(index, n_out, k, "xpIndex", TRUE, nrow(a$x))
  if (!is.null(distance)) {
    check_stream_output(distance, n_out, k, "xpDistance", FALSE, 0)
  }
  first <- if (local) a$query$rows[1] else 1
  run_chunks(a, "knn", list(k = k), chunks, function(i, res) {
    # Written by the native writers: bigmemory's assignment stores through
    # the mapping, which kills R if the file cannot hold the page.
    row0 <- first - 2 + chunks$start[i]
    write_output_rows_impl(index@address, "xpIndex", row0, res$index)
    if (!is.null(distance)) {
      write_output_rows_impl(distance@address, "xpDistance", row0,
                             res$distance)
    }
  }, call)
  list(n_ref = as.numeric(nrow(a$x)), n_query = as.numeric(n_out))
}

# The writing pass of the streamed radius search in the chunks of
# search_chunks(), after counting them with parallel_count(): checks the
# outputs against the counts, writes the offsets in full, then each chunk's
# matches at their positions.
parallel_radius_stream <- function(a, radius, sort, n_match, index, distance,
                                   offset, chunks, call) {
  n <- a$query$n_query
  offsets <- cumsum(c(1, as.numeric(n_match)))
  total <- offsets[n + 1] - 1
  check_stream_output(index, total, 1, "xpIndex", TRUE, nrow(a$x))
  if (!is.null(distance)) {
    check_stream_output(distance, total, 1, "xpDistance", FALSE, 0)
  }
  check_stream_output(offset, n + 1, 1, "xpOffset", TRUE, total + 1)
  write_output_rows_impl(offset@address, "xpOffset", 0, offsets)
  run_chunks(a, "radius", list(radius = radius, sort = sort), chunks,
             function(i, res) {
    m <- length(res$index)
    if (m == 0) return()
    row0 <- offsets[chunks$start[i]] - 1
    write_output_rows_impl(index@address, "xpIndex", row0, res$index)
    if (!is.null(distance)) {
      write_output_rows_impl(distance@address, "xpDistance", row0,
                             res$distance)
    }
  }, call)
  list(n_match = n_match, n_ref = as.numeric(nrow(a$x)),
       n_query = as.numeric(n))
}
