#' Exact k nearest neighbours of the rows of a big.matrix
#'
#' Finds, for every query row, the `k` reference rows with the smallest
#' distance. Every query row is compared with every reference row, block by
#' block with BLAS matrix products, so the result is exact, and equal
#' distances are ordered by reference row, so it is deterministic.
#' `knn_bigmatrix()` returns the neighbours as R matrices;
#' [knn_stream_bigmatrix()] writes them into `big.matrix` outputs instead.
#'
#' Without `query`, the reference is searched against itself, and
#' `exclude_self = TRUE` leaves each row out of its own neighbour list (an
#' identical second row still counts). The exclusion acts only when the
#' query is the reference itself: `query = NULL`, the very same `big.matrix`
#' object as `x`, or a descriptor identical to `x` when `x` is a descriptor.
#' An R matrix holding the same values, a descriptor of `x` attached anew or
#' a `sub.big.matrix()` view are other queries, and no row is excluded.
#'
#' To leave each row out of its own result, use `exclude_self = TRUE`; with
#' `exclude_self = FALSE` a row's distance to itself is exactly 0 under
#' every metric (see the Accuracy section).
#'
#' Memory stays bounded by `block_size`: a search holds one block of at most
#' `block_size` query rows, one of at most `block_size` reference rows (each
#' also copied row by row, and as floats where the products are
#' single-precision) and two product blocks used in turn
#' (`block_size^2` doubles each, 8 MiB at the default; floats, half that,
#' for single-precision products),
#' besides the result; a k-NN search with `k` above 64 also keeps up to
#' `2 * k` candidates of 16 bytes for each query row of a block (31 MiB for
#' `k = 1000` at the default), and a cosine search 12 bytes per reference
#' row (each row's scale and scaled squared norm, for its direct cosines),
#' beside the 8 of the reference cache. The result does not depend on
#' `block_size`. A reference read from its file, and one larger than memory,
#' take more: see the section References larger than memory.
#'
#' While running, the search can be stopped with the interrupt key; it then
#' returns nothing and leaves nothing allocated.
#'
#' @param x The reference: a `big.matrix` of doubles, floats, integers,
#'   shorts or chars, or a `big.matrix.descriptor` of one (attached for the
#'   call), or a numeric
#'   matrix or a data.frame of numeric columns. A matrix or data.frame is
#'   copied once per call into an in-memory `big.matrix` of doubles, which
#'   costs 8 bytes per value outside R's heap for the duration of the call
#'   and a copying pass that bigmemory makes slowly (about a second for
#'   100,000 x 32 values, as long as a search of a few hundred query rows);
#'   a data.frame, or an integer matrix, is first turned into a double R
#'   matrix, a second copy. To search the same data repeatedly, convert it
#'   once with [bigmemory::as.big.matrix()] and pass the `big.matrix`.
#'   Integer, short and char storage (counts, genotypes, pixel values) takes
#'   2 to 8 times less memory and disk than doubles; its values are widened
#'   to doubles exactly as they are read, and its `NA` is refused as a
#'   non-finite value.
#' @param query The query rows: `NULL` (the default) to search the rows of
#'   `x` themselves, a numeric matrix, a data.frame of numeric columns, a
#'   numeric vector (one query row), or a `big.matrix` of the types `x`
#'   takes or its descriptor. It must have as many columns as `x`. A query
#'   of no rows gives a result of no rows (except in
#'   [knn_stream_bigmatrix()], whose outputs cannot have 0 rows).
#' @param k The number of neighbours per query row, a single positive whole
#'   number no larger than the number of reference rows (one fewer when each
#'   row is excluded from its own list).
#' @param metric The distance: `"euclidean"`, `"sqeuclidean"` (squared
#'   Euclidean) or `"cosine"` (1 minus the cosine similarity), a unique
#'   prefix of one of them, or the code 1, 2 or 3. When it is not given and
#'   `prepared` is, the metric that `prepared` was made for is used.
#' @param prepared `NULL`, or the result of [knn_prepare_bigmatrix()] for
#'   `x`, which saves computing its row norms (a search computes them as
#'   it first reads each block of the reference); it is refused when it
#'   was made for a metric that needs other norms or for a reference of
#'   another shape.
#' @param exclude_self Whether to leave each row out of its own neighbour
#'   list when the query is the reference itself (see Details).
#' @param block_size The largest number of rows in one block of query rows
#'   and in one block of reference rows, a single positive whole number.
#' @param progress Whether to report progress after each block of query
#'   rows: through 'progressr' when its handlers listen (inside
#'   [progressr::with_progress()] or after
#'   `progressr::handlers(global = TRUE)`; see [orlivo_parallel]), otherwise,
#'   in a sequential run, as a console line (`Processed i / n query rows`).
#' @param query_rows `NULL`, or `c(first, last)`: search rows `first` to
#'   `last` of the reference as the query, leaving out each row's own pair
#'   when `exclude_self = TRUE`, to run a self-search in batches (see
#'   [orlivo_parallel]); `query` must then be `NULL`.
#' @return For `knn_bigmatrix()`, an object of class `orlivo_knn`, a list
#'   with
#'   \describe{
#'   \item{`index`}{an integer matrix of n_query rows and `k` columns: row i
#'     holds the 1-based reference rows of the neighbours of query row i,
#'     nearest first;}
#'   \item{`distance`}{a double matrix of the same shape with their
#'     distances (Euclidean, squared Euclidean or cosine distance, as
#'     `metric` says);}
#'   \item{`n_ref`, `n_query`}{the reference and query row counts, as
#'     integers (doubles beyond 2147483647).}
#'   }
#'   Its attribute `"metric"` holds the metric's name.
#'   The attributes `"query_rows"` (`"all"`, or `c(first, last)` for a
#'   batch of `query_rows`, see [orlivo_parallel]), `"self_search"` and
#'   `"exclude_self"` (whether the query was the reference itself, and each
#'   row left out of its own list) say what it holds.
#'   Use [query_matches()]
#'   or `as.list()` for one data.frame per query row, and
#'   [as_sparse_matrix()] for a sparse query x reference matrix.
#' @section Accuracy:
#' The inner products only pick the candidates: every pair that may be a
#' neighbour (or, in the radius searches, a match) is decided, ranked and
#' reported with a distance computed directly from its two rows, in a fixed
#' order. A pair's distance therefore depends on its two rows alone, and
#' results are identical whatever the block size, the BLAS, the number of
#' workers, in memory or streamed. With p columns and u = 2^-53:
#' * `"euclidean"` and `"sqeuclidean"`: the squared distance is
#'   `sum((q - r)^2)` by direct coordinate differences, within
#'   `(p / 4 + 2) * u` of the exact value relative to it (a few units in the
#'   last place in practice), on any finite data, however far it lies from
#'   the origin (map coordinates, timestamps). Where squared distances fall
#'   below double's normal range (distances below about 1.5e-154), their
#'   rounding is absolute instead, at most `p * 2^-1075` on the squared
#'   distance. A row's distance to itself or to a duplicate is exactly 0.
#'   To keep this cheap on data far from the origin, rows are multiplied
#'   minus a per-column shift chosen from a sample of the reference (none
#'   for data near the origin; see [knn_prepare_bigmatrix()]); the direct
#'   distances are always taken from the rows as stored.
#' * `"cosine"`: `1 - sum(q * r) / sqrt(sum(q^2) * sum(r^2))`, computed
#'   from each row scaled by a power of 2 (so tiny and huge rows alike),
#'   within `(p / 2 + 6) * u` of the exact value in absolute terms. A row's
#'   distance to itself, to a duplicate, or to the same row times a power
#'   of 2 is exactly 0; other nearly parallel rows, whose distance is below
#'   that bound, may not be told apart. Only rows of zeros are refused as
#'   zero-norm.
#'
#' @section References larger than memory:
#' A file-backed reference on disk is read from its file rather than
#' through its mapping, so the pages read do not stay in the process's
#' memory: 64 KiB per column at a time, the next rows asked for ahead. Its
#' row norms are computed as each block is first read, so a search whose
#' query fits in one block reads the file once.
#'
#' Every block of query rows reads the whole reference. Where the file is
#' larger than the memory the page cache can take (`MemAvailable` in
#' `/proc/meminfo`), each of those reads comes from the disk again. On
#' Linux the search then reads the file past the page cache (direct reads,
#' which neither cost the system time of filling and emptying the cache
#' nor evict what other programs keep there), and asks for each stretch of
#' 64 MiB while it works on the one before, so the disk and the processor
#' work at once; it holds two such stretches more. Writes made through
#' the `big.matrix` before the search are seen. The search also takes
#' query blocks of more than `block_size` rows: as many
#' as the option `Orlivo.query_block_budget` allows, in bytes, at
#' `24 * (p + block_size)` bytes per query row (the rows and their product
#' blocks; a k-NN search with `k` above 64 keeps its candidates besides).
#' It is 512 MiB when unset (about 20,000 query rows at `p = 64` and the
#' default block size); a larger budget trades memory for fewer reads of
#' the reference, and 0 keeps query blocks at `block_size` rows. The
#' results are the same whatever the query blocks; progress is reported
#' once per query block, and a search split into chunks (see
#' [orlivo_parallel]) splits on those blocks. For example,
#' `options(Orlivo.query_block_budget = 2e9)` lets a search of 75,000
#' query rows read a reference larger than memory once.
#'
#' @section Low dimension:
#' At low dimension (map coordinates, point clouds: up to 6 columns) and
#' from 2,048 reference rows, the Euclidean and squared Euclidean searches
#' (k-NN with `k` up to 64, counts and radius searches) go through a
#' spatial index instead of comparing every pair: a kd-tree over the
#' reference rows, built for the call (or kept in `prepared`, see
#' [knn_prepare_bigmatrix()]), whose nodes' bounding boxes rule out
#' the rows that cannot be neighbours or matches. Every pair it keeps is
#' decided and ranked on the same direct distance as in every other search,
#' so the results are identical to those of the block walk, bit for bit,
#' ties and the order of matches included. The index holds a copy of the
#' reference rows as doubles in its own order, with their row numbers and
#' the boxes of its nodes (leaves of a few dozen rows): about `10 * p + 10`
#' bytes per reference row, until the search returns. It is held in memory
#' while it takes at most half the memory available (`MemAvailable`); a
#' larger one, such as that of a file larger than memory, is written to a
#' temporary file (beside the reference's file where it is file-backed,
#' else in [tempdir()]; removed from the directory at once, its space freed
#' when the search returns), which the system reads back as the search
#' moves through it. Such an index is built for 4,096 query rows or more
#' (fewer do not pay for its building), and its searches take query rows
#' in blocks of at least 65,536 for k-NN and counts. Where no directory has
#' room for it, the search compares every pair, a block at a time.
#' `options(Orlivo.spatial_index = FALSE)` makes every search compare every
#' pair, as without the index; `TRUE` (the default) restores the choice.
#'
#' @seealso [knn_stream_bigmatrix()] for results that should live in
#'   `big.matrix` storage, [radius_bigmatrix()] for all neighbours within a
#'   distance.
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(3000), 300, 10))
#' nn <- knn_bigmatrix(x, k = 5)                 # each row's 5 nearest others
#' nn
#' q <- knn_bigmatrix(x, query = matrix(rnorm(20), 2, 10), k = 3,
#'                    metric = "cosine")
#' query_matches(q, 2)
#' @md
#' @export
knn_bigmatrix <- function(x, query = NULL, k,
                          metric = c("euclidean", "sqeuclidean", "cosine"),
                          prepared = NULL, exclude_self = TRUE,
                          block_size = 1024, progress = interactive(),
                          query_rows = NULL) {
  call <- sys.call()
  a <- search_args(x, query, metric, missing(metric), prepared, exclude_self,
                   block_size, progress, call)
  a <- with_query_rows(a, query_rows, query, call)
  k <- check_k(k, call)
  if (empty_query(a, call, k)) {
    return(structure(
      list(index = matrix(integer(), 0L, k), distance = matrix(0, 0L, k),
           n_ref = row_count(nrow(a$x)), n_query = 0L),
      class = "orlivo_knn", metric = metric_label(a$metric)))
  }
  res <- run_native({
    res <- parallel_knn(a, k, call)
    if (is.null(res)) {
      res <- knn_bigmatrix_impl(a$x@address, a$cache, a$metric,
                                a$query$query, a$query$query_matrix, k,
                                a$block_size, a$exclude_self, a$progress)
    }
    res
  }, call, a, k = k)
  with_query_info(
    structure(with_row_counts(res), class = "orlivo_knn",
              metric = metric_label(a$metric)),
    query_info(a))
}

#' Exact k nearest neighbours written into big.matrix outputs
#'
#' The search of [knn_bigmatrix()], with the result written into two
#' `big.matrix` objects, one query row at a time, instead of R matrices:
#' the result can then be larger than R's memory, or live in files that other
#' R sessions attach.
#'
#' The outputs are the caller's `xpIndex` and `xpDistance`, or are created
#' when those are `NULL`: in memory when `backingpath` is `NULL`, otherwise
#' as file-backed matrices `<prefix>_index.bin` and `<prefix>_distance.bin`
#' (with their `.desc` descriptor files) in `backingpath`. When every output
#' was created there, `<prefix>_result.dcf` records the search beside them,
#' and [attach_result()] reopens the result in a later R session; a result
#' holding `big.matrix` objects cannot be kept with `saveRDS()`. Existing
#' files are never overwritten, and files created by a call that fails or is
#' interrupted are removed.
#' Each output has one row per query row and `k` columns; cell (i, j) holds
#' what `knn_bigmatrix()` returns in its `index` and `distance` matrices.
#'
#' A search that fails or is interrupted part way leaves the rows of the
#' query blocks already finished written in caller-supplied outputs.
#'
#' Outputs in files (file-backed, or in shared memory) have their whole
#' range reserved on their filesystem before anything is written into
#' them: created ones as they are created, the
#' caller's before the search starts. Without room the call stops before
#' writing, with an error of class `orlivo_output_error` naming the output,
#' its file, the bytes needed and the bytes free, and created files are
#' removed. Where the filesystem cannot reserve space ahead, created
#' outputs are filled with zeros instead and the caller's are not reserved.
#' Such files are written with `pwrite()`, each write checked: a file cut
#' short during the search is an `orlivo_output_error`, not a crash.
#'
#' @inheritParams knn_bigmatrix
#' @inheritSection knn_bigmatrix Low dimension
#' @param xpIndex The output for the neighbours' reference rows: `NULL` to
#'   create one, or a `big.matrix` of integers or doubles (or its descriptor)
#'   with one row per query row and `k` columns.
#' @param xpDistance The output for the distances: `NULL` to create one,
#'   `FALSE` for none, or a `big.matrix` of doubles (or its descriptor) with
#'   one row per query row and `k` columns.
#' @param index_type The element type of a created index output,
#'   `"integer"` or `"double"`; a reference of more than 2147483647 rows
#'   always gets `"double"`.
#' @param backingpath `NULL` to create outputs in memory, or an existing
#'   directory in which created outputs are file-backed.
#' @param prefix The start of the file names of outputs created in
#'   `backingpath`.
#' @return An object of class `orlivo_knn_stream`, a list with `index` and
#'   `distance` (the output `big.matrix` objects, `distance` being `NULL`
#'   when `xpDistance = FALSE`) and `n_ref` and `n_query` (the row counts, as
#'   integers, doubles beyond 2147483647). Its attribute `"metric"` holds
#'   the metric's name.
#'   The attributes `"query_rows"` (`"all"`, or `c(first, last)` for a
#'   batch of `query_rows`, see [orlivo_parallel]), `"self_search"` and
#'   `"exclude_self"` (whether the query was the reference itself, and each
#'   row left out of its own list) say what it holds.
#'   [query_matches()], `as.list()` and [as_sparse_matrix()] read from the
#'   outputs.
#' @seealso [knn_bigmatrix()]; [attach_result()] to open file-backed
#'   outputs in another session.
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(3000), 300, 10))
#' dir <- tempfile("orlivo-")
#' dir.create(dir)
#' out <- knn_stream_bigmatrix(x, k = 5, backingpath = dir)
#' out
#' out$index[1:3, ]
#' list.files(dir)
#' rm(out)
#' unlink(dir, recursive = TRUE)
#' @md
#' @export
knn_stream_bigmatrix <- function(x, query = NULL, k,
                                 metric = c("euclidean", "sqeuclidean",
                                            "cosine"),
                                 prepared = NULL, xpIndex = NULL,
                                 xpDistance = NULL,
                                 index_type = c("integer", "double"),
                                 backingpath = NULL, prefix = "knn",
                                 exclude_self = TRUE, block_size = 1024,
                                 progress = interactive(),
                                 query_rows = NULL) {
  call <- sys.call()
  a <- search_args(x, query, metric, missing(metric), prepared, exclude_self,
                   block_size, progress, call)
  a <- with_query_rows(a, query_rows, query, call)
  k <- check_k(k, call)
  n_query <- knn_output_rows(a)
  if (n_query == 0) {
    # bigmemory cannot make an output without rows; this is the routine's
    # own message for the same input.
    argument_error("Query input must have at least one row", call)
  }
  out <- output_factory(backingpath, prefix, index_type, call)
  out$reserve(c(if (is.null(xpIndex)) "index",
                if (is.null(xpDistance)) "distance"))
  ok <- FALSE
  on.exit(if (!ok) {
    index <- distance <- NULL
    out$discard()
  })
  index <- if (is.null(xpIndex)) {
    out$create("index", n_query, k, out$index_type(nrow(a$x)))
  } else {
    output_bigmatrix(xpIndex, "xpIndex", call)
  }
  distance <- if (is.null(xpDistance)) {
    out$create("distance", n_query, k, "double")
  } else if (isFALSE(xpDistance)) {
    NULL
  } else {
    output_bigmatrix(xpDistance, "xpDistance", call)
  }
  check_outputs(list(xpIndex = if (!is.null(xpIndex)) index,
                     xpDistance = if (!is.null(xpDistance)) distance), a, call)
  reserve_outputs(list(xpIndex = if (!is.null(xpIndex)) index,
                       xpDistance = if (!is.null(xpDistance)) distance), call)
  # A batch writes only its own rows: the other rows of created outputs hold
  # NA rather than the zeros they were created with, which read as row 0.
  if (!is.null(a$query$rows)) {
    fill_unwritten(list(if (is.null(xpIndex)) index,
                        if (is.null(xpDistance)) distance), a$query$rows)
  }
  out_rows <- knn_output_rows(a)
  res <- run_native({
    res <- parallel_knn_stream(a, k, index, distance, call)
    if (is.null(res)) {
      res <- knn_stream_bigmatrix_impl(
        a$x@address, a$cache, a$metric, a$query$query, a$query$query_matrix,
        index@address, if (!is.null(distance)) distance@address, k,
        a$block_size, a$exclude_self, a$progress)
    }
    res
  }, call, a, k = k, dims = list(xpIndex = list(index, c(out_rows, k)),
                                 xpDistance = list(distance, c(out_rows, k))))
  res <- with_row_counts(res)
  info <- query_info(a)
  out$record(c(list(kind = "knn", k = k, metric = metric_label(a$metric),
                    sorted = TRUE, n_ref = res$n_ref, n_query = res$n_query),
               info),
             list(index = index, distance = distance))
  ok <- TRUE
  with_query_info(
    structure(list(index = index, distance = distance, n_ref = res$n_ref,
                   n_query = res$n_query),
              class = "orlivo_knn_stream", metric = metric_label(a$metric)),
    info)
}
