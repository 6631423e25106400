# The streamed radius search against the in-memory one on the same search:
# a file-backed reference (default 200,000 x 32, standard normal), an R
# matrix query of reference rows plus noise, and a radius that gives about
# RS_MATCHES matches per query row. Each round runs, in one fresh R process
# per build, radius_bigmatrix(), radius_stream_bigmatrix() with created
# outputs and radius_stream_bigmatrix() with the caller's outputs (created
# beforehand, untimed), in an order that rotates from round to round; the
# ratios stream / in-memory are taken within the process. Prints every
# round and the median ratios per build.
#
#   Rscript bench/radius-stream.R [LIB ...]
#
# LIB: R libraries holding the builds to compare (default: the library
# path of this R). Settings (environment variables):
#   RS_NREF     reference rows (default 200000)
#   RS_P        columns (default 32)
#   RS_NQUERY   query rows (default 10000)
#   RS_MATCHES  matches per query row wanted (default 60)
#   RS_ROUNDS   rounds (default 5)
#   RS_CLOCK    "elapsed" (default) or "cpu" (user + system time of the
#               process, BLAS threads included: steadier on a loaded
#               machine, blind to waiting for the disk)
#   RS_DIR      where the reference and the created outputs go (default
#               tempdir())

args <- commandArgs(trailingOnly = TRUE)
libs <- if (length(args) > 0) args else .libPaths()[1]
env <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) as.numeric(v) else default
}
n_ref <- env("RS_NREF", 200000)
p <- env("RS_P", 32)
n_query <- env("RS_NQUERY", 10000)
per_row <- env("RS_MATCHES", 60)
rounds <- env("RS_ROUNDS", 5)
dir <- Sys.getenv("RS_DIR", tempdir())
clock <- Sys.getenv("RS_CLOCK", "elapsed")
stopifnot(clock %in% c("elapsed", "cpu"))

suppressMessages(library(bigmemory))
work <- tempfile("orlivo-radius-stream-", tmpdir = dir)
dir.create(work)
on.exit(unlink(work, recursive = TRUE))
set.seed(20261218)
x <- filebacked.big.matrix(n_ref, p, type = "double",
                           backingfile = "ref.bin", descriptorfile = "ref.desc",
                           backingpath = work)
for (start in seq(1, n_ref, by = 50000)) {
  rows <- start:min(n_ref, start + 49999)
  x[rows, ] <- matrix(rnorm(length(rows) * p), ncol = p)
}
flush(x)
query <- x[sample(n_ref, n_query), ] + matrix(rnorm(n_query * p, sd = 0.1),
                                              ncol = p)
# The radius: the distance below which a fraction per_row / n_ref of the
# pairs of a sample lie.
sample_ref <- x[sample(n_ref, 20000), ]
d <- sqrt(pmax(0, outer(rowSums(query[1:50, ]^2), rowSums(sample_ref^2), "+") -
                 2 * query[1:50, ] %*% t(sample_ref)))
radius <- unname(quantile(d, per_row / n_ref))
rm(d, sample_ref)
# Corrected twice from the counts of 500 query rows, the volume of a ball
# growing as the radius to the power p.
per_row_found <- NA
for (step in 1:2) {
  per_row_found <- mean(Orlivo::count_within_radius(x, query[1:500, ],
                                                    radius = radius,
                                                    progress = FALSE))
  radius <- radius * (per_row / per_row_found)^(1 / p)
}
per_row_found <- mean(Orlivo::count_within_radius(x, query[1:500, ],
                                                  radius = radius,
                                                  progress = FALSE))
saveRDS(query, file.path(work, "query.rds"))

cat("Orlivo: streamed radius search against the in-memory one\n")
cat(sprintf("date: %s; load: %s\n",
            format(Sys.time(), tz = "UTC", usetz = TRUE),
            paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                  collapse = " ")))
big <- function(n) format(n, big.mark = ",", scientific = FALSE)
cat(sprintf(paste0("reference %s x %d file-backed, query %s rows (R matrix), ",
                   "radius %.4f (%.1f matches per row); clock: %s\n"),
            big(n_ref), p, big(n_query), radius, per_row_found, clock))

# callr gives the child this process's library path unless told: `lib`
# goes first, so that its Orlivo is the one loaded.
run_round <- function(lib, round) {
  callr::r(function(work, radius, round, clock) {
    suppressMessages(library(bigmemory))
    library(Orlivo)
    x <- attach.big.matrix(file.path(work, "ref.desc"))
    query <- readRDS(file.path(work, "query.rds"))
    out <- tempfile("out-", tmpdir = work)
    dir.create(out)
    on.exit(unlink(out, recursive = TRUE))
    # The caller's outputs, sized from a count made beforehand (untimed).
    n_match <- count_within_radius(x, query, radius = radius,
                                   progress = FALSE)
    total <- sum(as.numeric(n_match))
    own <- list(
      index = big.matrix(total, 1, type = "integer", backingpath = out,
                         backingfile = "i.bin", descriptorfile = "i.desc"),
      distance = big.matrix(total, 1, type = "double", backingpath = out,
                            backingfile = "d.bin", descriptorfile = "d.desc"),
      offset = big.matrix(nrow(query) + 1, 1, type = "double",
                          backingpath = out, backingfile = "o.bin",
                          descriptorfile = "o.desc"))
    calls <- list(
      memory = function() radius_bigmatrix(x, query, radius = radius,
                                           progress = FALSE),
      created = function() radius_stream_bigmatrix(
        x, query, radius = radius, backingpath = out,
        prefix = paste0("c", sample.int(1e9, 1)), progress = FALSE),
      caller = function() radius_stream_bigmatrix(
        x, query, radius = radius, xpIndex = own$index,
        xpDistance = own$distance, xpOffset = own$offset, progress = FALSE))
    order <- names(calls)[(seq_along(calls) + round - 2) %% 3 + 1]
    times <- c(memory = NA, created = NA, caller = NA)
    for (name in order) {
      invisible(gc())
      t <- system.time(res <- calls[[name]]())
      times[[name]] <- if (clock == "cpu") {
        t[["user.self"]] + t[["sys.self"]]
      } else {
        t[["elapsed"]]
      }
      rm(res)
    }
    c(times, matches = total)
  }, list(work = work, radius = radius, round = round, clock = clock),
  libpath = unique(c(lib, .libPaths())))
}

ratios <- list()
for (round in seq_len(rounds)) {
  for (lib in if (round %% 2 == 1) libs else rev(libs)) {
    t <- run_round(lib, round)
    r <- t[c("created", "caller")] / t[["memory"]]
    ratios[[lib]] <- rbind(ratios[[lib]], r)
    cat(sprintf(paste0("round %d %s: memory %.2f s, created %.2f s, ",
                       "caller's %.2f s; created/memory %.2f, ",
                       "caller's/memory %.2f; %.0f matches\n"),
                round, lib, t[["memory"]], t[["created"]], t[["caller"]],
                r[[1]], r[[2]], t[["matches"]]))
  }
}
for (lib in libs) {
  m <- apply(ratios[[lib]], 2, median)
  cat(sprintf(paste0("%s: median over %d rounds: created/memory %.2f, ",
                     "caller's/memory %.2f\n"), lib, rounds, m[[1]], m[[2]]))
}
