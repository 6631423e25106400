# Distances by direct differences in long double, through a small C routine
# compiled on first use: an oracle with more precision and exponent range
# than the engine's doubles (on x86 and most other platforms, long double has
# 64 significant bits and 15 exponent bits, so squares of values near 1e-170
# or 1e150 neither underflow nor overflow). Tests that need it skip when no
# compiler is at hand.

oracle_env <- new.env()

oracle_source <- "
#include <math.h>
/* out[i + j m]: the distance of query row i (of m) to reference row j (of
   n), p columns each, column-major: Euclidean (1), squared Euclidean (2)
   or cosine (3). */
void oracle_distances(const double *q, const int *m, const double *r,
                      const int *n, const int *p, const int *metric,
                      double *out) {
  for (int i = 0; i < *m; ++i) {
    for (int j = 0; j < *n; ++j) {
      long double d2 = 0, dot = 0, qq = 0, rr = 0;
      for (int c = 0; c < *p; ++c) {
        long double a = q[i + (long)c * *m], b = r[j + (long)c * *n];
        d2 += (a - b) * (a - b);
        dot += a * b;
        qq += a * a;
        rr += b * b;
      }
      long double v = *metric == 1 ? sqrtl(d2)
                    : *metric == 2 ? d2
                    : 1 - dot / sqrtl(qq * rr);
      out[i + (long)j * *m] = (double)v;
    }
  }
}
"

oracle_routine <- function() {
  if (!is.null(oracle_env$ok)) return(oracle_env$ok)
  oracle_env$ok <- FALSE
  dir <- tempfile("oracle")
  dir.create(dir)
  src <- file.path(dir, "oracle.c")
  writeLines(oracle_source, src)
  lib <- file.path(dir, paste0("oracle", .Platform$dynlib.ext))
  # In its own directory, where R CMD SHLIB leaves its object file.
  status <- withr::with_dir(dir, suppressWarnings(system2(
    file.path(R.home("bin"), "R"),
    c("CMD", "SHLIB", "-o", basename(lib), "oracle.c"),
    stdout = FALSE, stderr = FALSE)))
  if (identical(status, 0L) && file.exists(lib)) {
    oracle_env$symbol <- getNativeSymbolInfo("oracle_distances", dyn.load(lib))
    oracle_env$ok <- TRUE
  }
  oracle_env$ok
}

# The oracle's distances between query rows (rows of the result) and
# reference rows (columns); skips the test when the oracle cannot be built.
oracle_distances <- function(ref, query, metric) {
  if (!oracle_routine()) testthat::skip("no C compiler for the oracle")
  ref <- as.matrix(ref)
  query <- as.matrix(query)
  storage.mode(ref) <- "double"
  storage.mode(query) <- "double"
  out <- .C(oracle_env$symbol, query, nrow(query), ref, nrow(ref),
            ncol(ref), as.integer(metric),
            out = double(nrow(query) * nrow(ref)))$out
  matrix(out, nrow(query))
}
