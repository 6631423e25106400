# The help topic ?orlivo_parallel: searches on the workers of a future plan
# and searches over a range of the reference's own rows.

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
