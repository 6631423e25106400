# Time of streamed searches that write much into file-backed outputs, for
# two builds of Orlivo side by side: each round runs every case once with
# each build, alternating which goes first, each in a fresh R process (the
# call alone is timed, the outputs created in the call: reservation and
# writes included). Prints each round's times and the median ratio
# B / A per case.
#
#   Rscript bench/output-writes.R LIB_A LIB_B [ROUNDS] [DIR]
#
# LIB_A, LIB_B: R libraries holding the two builds; ROUNDS: default 5;
# DIR: where outputs are created (default tempdir(); a disk filesystem to
# measure file writes).

args <- commandArgs(trailingOnly = TRUE)
libs <- c(A = args[1], B = args[2])
rounds <- if (length(args) >= 3) as.integer(args[3]) else 5L
dir <- if (length(args) >= 4) args[4] else tempdir()

# Each case: the reference's rows and columns (standard normal values) and
# the call. "dense" writes about 10 million matches from little arithmetic,
# so that its time is mostly writing.
cases <- list(
  knn = list(40000, 6, quote(knn_stream_bigmatrix(
    x, k = 50, backingpath = out, prefix = "knn", progress = FALSE))),
  radius = list(40000, 6, quote(radius_stream_bigmatrix(
    x, radius = 0.9, backingpath = out, prefix = "rad", progress = FALSE))),
  dense = list(5000, 2, quote(radius_stream_bigmatrix(
    x, radius = 1.5, backingpath = out, prefix = "dense",
    progress = FALSE))))

time_case <- function(lib, case, dir) {
  callr::r(function(case, dir) {
    suppressMessages(library(bigmemory))
    library(Orlivo)
    set.seed(42)
    x <- as.big.matrix(matrix(rnorm(case[[1]] * case[[2]]), case[[1]]))
    expr <- case[[3]]
    out <- tempfile("orlivo-writes-", tmpdir = dir)
    dir.create(out)
    on.exit(unlink(out, recursive = TRUE))
    t <- system.time(res <- eval(expr))[["elapsed"]]
    rm(res)
    invisible(gc())
    t
  }, list(case = cases[[case]], dir = dir),
  libpath = unique(c(lib, .libPaths())))
}

times <- array(NA_real_, c(rounds, length(cases), 2),
               list(NULL, names(cases), names(libs)))
for (r in seq_len(rounds)) {
  order <- if (r %% 2 == 1) c("A", "B") else c("B", "A")
  for (case in names(cases)) {
    for (which in order) {
      times[r, case, which] <- time_case(libs[[which]], case, dir)
    }
    cat(sprintf("round %d %-6s A %.3f s  B %.3f s  B/A %.3f\n", r, case,
                times[r, case, "A"], times[r, case, "B"],
                times[r, case, "B"] / times[r, case, "A"]))
  }
}
for (case in names(cases)) {
  cat(sprintf("%-6s median B/A over %d rounds: %.3f\n", case, rounds,
              median(times[, case, "B"] / times[, case, "A"])))
}
