# Chunk running: searching one chunk on a worker or in this process, running
# all chunks of a search under the future plan in query order, and the
# progress they report.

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
  # The options as the calling process had them, on a worker too.
  mode <- set_spatial_index(job$spatial_index)
  on.exit(set_spatial_index(mode), add = TRUE)
  budget <- options(Orlivo.query_block_budget = job$query_block_budget)
  on.exit(options(budget), add = TRUE)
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
