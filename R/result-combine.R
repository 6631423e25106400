# Combining the batches of a self-search (`query_rows`) into the result of
# the whole search.

#' Combine the batches of a self-search into one result
#'
#' A self-search run in batches of the reference's rows (`query_rows`, see
#' [orlivo_parallel]) gives one result per batch, each holding its own query
#' rows only. `rbind_results()` puts them together, like `rbind()`, into the
#' result of the whole self-search, which every reader and adapter then
#' takes ([as_kNN()], [as_frNN()], [as_umap_nn()], [as_igraph()],
#' [snn_graph()], ...). The batches may come in any order but must tile the
#' reference: together they hold each row once, from 1 to the last.
#'
#' The batches must come from one kind of search (all k-nearest-neighbour or
#' all radius searches) of one reference with the same settings (`k` or
#' `radius`, the metric, `exclude_self`, and `sort` for radius searches).
#' Streamed k-NN batches written into the same outputs (each batch given the
#' `xpIndex` and `xpDistance` of the first) combine into a streamed result
#' over those outputs, reading nothing; any other combination is read into
#' R memory and gives the in-memory result of [knn_bigmatrix()] or
#' [radius_bigmatrix()], identical to the result of the whole search.
#'
#' @param ... The results of the batches, or a single list of them.
#' @return An object of class `orlivo_knn_stream`, `orlivo_knn` or
#'   `orlivo_radius` holding every row of the reference as a query row.
#' @seealso [orlivo_parallel] for `query_rows`.
#' @examples
#' x <- bigmemory::as.big.matrix(matrix(rnorm(3000), 300, 10))
#' parts <- lapply(list(c(1, 100), c(101, 300)), function(rows) {
#'   knn_bigmatrix(x, k = 5, query_rows = rows)
#' })
#' whole <- rbind_results(parts)
#' identical(whole$index, knn_bigmatrix(x, k = 5)$index)
#' @md
#' @export
rbind_results <- function(...) {
  call <- sys.call()
  parts <- list(...)
  if (length(parts) == 1L && is.list(parts[[1L]]) &&
      is.null(attr(parts[[1L]], "class"))) {
    parts <- parts[[1L]]
  }
  if (length(parts) == 0L) argument_error("no results to combine", call)
  kinds <- vapply(parts, function(p) {
    if (inherits(p, c("orlivo_knn", "orlivo_knn_stream"))) "knn" else
      if (inherits(p, c("orlivo_radius", "orlivo_radius_stream"))) "radius"
      else NA_character_
  }, character(1))
  if (anyNA(kinds) || length(unique(kinds)) != 1L) {
    argument_error(paste0(
      "the results to combine must all be k-nearest-neighbour or all radius ",
      "search results of Orlivo"), call)
  }
  for (p in parts) check_attached(p, call)
  ranges <- lapply(parts, batch_range)
  if (any(vapply(ranges, is.null, logical(1)))) {
    argument_error(paste0(
      "the results to combine must be batches of a self-search (made with ",
      "`query_rows`)"), call)
  }
  first <- parts[[1L]]
  setting <- function(p) {
    list(n_ref = p$n_ref, metric = attr(p, "metric"),
         exclude_self = attr(p, "exclude_self"),
         k = if (kinds[1] == "knn") as.numeric(ncol(p$index)),
         radius = attr(p, "radius"), sorted = attr(p, "sorted"),
         distance = is.null(p$distance))
  }
  if (!all(vapply(parts, function(p) identical(setting(p), setting(first)),
                  logical(1)))) {
    argument_error(paste0(
      "the batches to combine must come from searches of one reference with ",
      "the same settings (k or radius, metric, exclude_self, sort, ",
      "distances)"), call)
  }
  o <- order(vapply(ranges, `[`, numeric(1), 1L))
  parts <- parts[o]
  ranges <- ranges[o]
  lo <- vapply(ranges, `[`, numeric(1), 1L)
  hi <- vapply(ranges, `[`, numeric(1), 2L)
  n <- first$n_ref
  gap <- which(c(lo, n + 1) != c(0, hi) + 1)
  if (length(gap)) {
    g <- gap[[1L]]
    where <- if (g > length(lo)) {
      sprintf("rows %.0f to %.0f are missing", hi[g - 1] + 1, n)
    } else if (g == 1L) {
      sprintf("rows 1 to %.0f are missing", lo[1] - 1)
    } else if (lo[g] <= hi[g - 1]) {
      sprintf("rows %.0f to %.0f are in two batches", lo[g],
              min(hi[g - 1], hi[g]))
    } else {
      sprintf("rows %.0f to %.0f are missing", hi[g - 1] + 1, lo[g] - 1)
    }
    argument_error(paste0(
      "the batches must hold each row of the reference (1 to ",
      format(n, scientific = FALSE), ") exactly once: ", where), call)
  }
  attrs <- list(metric = attr(first, "metric"), query_rows = "all",
                self_search = TRUE, exclude_self = attr(first, "exclude_self"))
  if (kinds[1] == "knn") {
    whole <- combine_knn_outputs(parts)
    if (!is.null(whole)) {
      return(with_query_info(structure(whole, class = "orlivo_knn_stream"),
                             attrs))
    }
    take <- function(m, p) {
      if (is.null(m)) return(NULL)
      m[stored_rows(p, held_rows(p)), , drop = FALSE]
    }
    index <- do.call(rbind, lapply(parts, function(p) take(p$index, p)))
    storage.mode(index) <- "integer"
    res <- list(index = index,
                distance = do.call(rbind, lapply(parts, function(p) {
                  take(p$distance, p)
                })),
                n_ref = n, n_query = n)
    return(with_query_info(structure(res, class = "orlivo_knn"), attrs))
  }
  t <- lapply(parts, result_triplets)
  n_match <- unlist(lapply(parts, function(p) as.integer(p$n_match)))
  res <- list(index = as.integer(unlist(lapply(t, `[[`, "j"))),
              distance = unlist(lapply(t, `[[`, "x")),
              offset = cumsum(c(1, as.numeric(n_match))),
              n_match = n_match, n_ref = n, n_query = n)
  with_query_info(structure(res, class = "orlivo_radius",
                            radius = attr(first, "radius"),
                            sorted = attr(first, "sorted")), attrs)
}

# The streamed result over the outputs of streamed k-NN batches that all
# wrote into the same outputs, or NULL when they did not.
combine_knn_outputs <- function(parts) {
  streamed <- vapply(parts, inherits, logical(1), "orlivo_knn_stream")
  if (!all(streamed)) return(NULL)
  first <- parts[[1L]]
  same <- function(a, b) {
    if (is.null(a) || is.null(b)) return(is.null(a) && is.null(b))
    same_cells(a, b) && identical(dim(a), dim(b))
  }
  shared <- vapply(parts, function(p) {
    same(p$index, first$index) && same(p$distance, first$distance)
  }, logical(1))
  if (!all(shared)) return(NULL)
  list(index = first$index, distance = first$distance, n_ref = first$n_ref,
       n_query = first$n_ref)
}
