# The Euclidean distance scan, run on explicit inputs through the internal
# routine, with the SSE2 scan and (where the CPU has them) the AVX2 and
# AVX-512F scans that searches use instead. All must make exactly the visits
# of a plain row-by-row scan: the same rows, in ascending order, with the
# same working distances, each tested against the bound the visits before
# it left; and a radius count must count the rows a radius search visits.

# The row-by-row scan in R: working distance (q + r) - (d + d) clamped at 0,
# kept when below the bound (at most the bound when inclusive). keep = 0
# leaves the bound as it is (radius passes); keep = k lowers it to the
# largest of the k smallest distances visited, all k starting at the bound
# (k-NN fold).
scan_reference <- function(dot, q, ref_norms, from, to, bound, inclusive,
                           keep) {
  row <- numeric(0)
  distance <- numeric(0)
  kept <- rep(bound, keep)
  for (r in from - 1 + seq_len(to - from + 1)) {
    s <- (q + ref_norms[r]) - (dot[r] + dot[r])
    if (!is.na(s) && s < 0) s <- 0
    if (!is.na(s) && (if (inclusive) s <= bound else s < bound)) {
      row <- c(row, r)
      distance <- c(distance, s)
      if (keep > 0) {
        kept[which.max(kept)] <- s
        bound <- max(kept)
      }
    }
  }
  count <- if (inclusive && keep == 0) as.numeric(length(row)) else NA_real_
  list(row = row, distance = distance, count = count)
}

# x rounded to float, as a single-precision product leaves inner products.
as_float <- function(x) {
  readBin(writeBin(x, raw(), size = 4), "double", n = length(x), size = 4)
}

# Every scan the CPU has against the row-by-row scan, on double inner
# products and on float ones; `case` names the arguments of
# Orlivo:::euclidean_scan_impl other than `simd` and `single`.
expect_scans_match <- function(case, info) {
  for (single in c(FALSE, TRUE)) {
    rounded <- if (single) list(dot = as_float(case$dot)) else list()
    want <- do.call(scan_reference, utils::modifyList(case, rounded))
    for (simd in 0:2) {
      got <- do.call(Orlivo:::euclidean_scan_impl,
                     c(case, list(simd = simd, single = single)))
      label <- paste(c("SSE2", "AVX2", "AVX-512F")[simd + 1],
                     if (single) "float" else "double", info)
      if (simd == 0) expect_false(is.null(got), info = label)
      if (!is.null(got)) expect_identical(got, want, info = label)
    }
  }
}

test_that("both scans visit what a row-by-row scan visits on tied data", {
  # Inner products of small integers: exact, with many equal distances, so
  # several rows of one 8-row step pass the bound and the k-NN bound drops
  # between rows of a step. Ranges start and end at every offset of a step.
  data <- int_data(203, 3, max = 2, seed = 8)
  query <- int_data(37, 3, max = 2, seed = 9)
  norms <- rowSums(data^2) + 0
  set.seed(10)
  for (j in seq_len(nrow(query))) {
    dot <- as.vector(data %*% query[j, ]) + 0
    q <- sum(query[j, ]^2) + 0
    for (keep in c(0L, 1L, 9L)) {
      from <- sample.int(20, 1)
      to <- sample(c(from - 1, from + sample.int(15, 1), 203), 1)
      bound <- if (keep > 0 && j %% 2 == 0) Inf else sample(0:6, 1)
      case <- list(dot = dot, q = q, ref_norms = norms, from = from, to = to,
                   bound = bound, inclusive = j %% 3 == 0, keep = keep)
      expect_scans_match(case, paste("query", j, "keep", keep, "rows", from,
                                     "to", to, "bound", bound))
    }
  }
})

test_that("both scans clamp, skip NaN and drop the bound within a step", {
  n <- 21
  base <- list(dot = rep(0, n), q = 1, ref_norms = rep(1, n), from = 1,
               to = n, bound = 2, inclusive = TRUE, keep = 0L)
  with_case <- function(...) utils::modifyList(base, list(...))
  cases <- list(
    # distances 2 everywhere: on the inclusive bound, not below it
    on_bound = base,
    below_bound = with_case(inclusive = FALSE),
    # d + d above q + r: negative differences clamp to 0
    clamped = with_case(dot = c(5, 0.5, 1, rep(3, n - 3)), bound = 0),
    # NaN inner products and infinite norms never pass
    nan_and_inf = with_case(dot = replace(rep(0.25, n), c(2, 9, 10), NaN),
                            ref_norms = replace(rep(1, n), c(4, 16), Inf)),
    # falling distances: each row lowers the k-NN bound below the next
    falling = with_case(dot = seq(0, 2, length.out = n), ref_norms = rep(5, n),
                        q = 0, bound = Inf, inclusive = FALSE, keep = 1L),
    rising = with_case(dot = seq(2, 0, length.out = n), ref_norms = rep(5, n),
                       q = 0, bound = Inf, inclusive = FALSE, keep = 3L),
    # ranges shorter than a step, and no row at all
    short = with_case(from = 6, to = 12, keep = 2L, bound = Inf),
    one_row = with_case(from = 9, to = 9),
    empty = with_case(from = 9, to = 8)
  )
  for (name in names(cases)) expect_scans_match(cases[[name]], name)
})

test_that("the scan routine refuses inputs it would read out of range", {
  call <- function(dot = 1:4 + 0, ref_norms = rep(1, 4), from = 1, to = 4) {
    Orlivo:::euclidean_scan_impl(dot, 1, ref_norms, from, to, 1, TRUE, 0L,
                                 0L)
  }
  range_error <- "`from` and `to` must give a range of rows of `dot`"
  cases <- list(
    list(quote(call(ref_norms = rep(1, 3))),
         "`dot` and `ref_norms` must have the same length"),
    list(quote(call(from = 0)), range_error),
    list(quote(call(to = 5)), range_error),
    list(quote(call(from = 3, to = 1)), range_error),
    list(quote(call(from = NaN)), range_error),
    list(quote(Orlivo:::euclidean_scan_impl(1, 1, 1, 1, 1, 1, TRUE, 0L, 3L)),
         "`simd` must be 0, 1 or 2"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
})
