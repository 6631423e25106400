# The R side of bench/out-of-core.sh (run that script, not this one).
# Searches over a file-backed reference larger than the machine's memory,
# against the same searches over a slice of it held in memory.
#
#   Rscript bench/out-of-core.R make DATA "NQ1 NQ2 ..."
#       builds the reference (DATA/reference.bin, .desc) unless one of the
#       size the settings ask for is already there, then the planted
#       queries for each query count (DATA/queries-NQ.rds).
#   Rscript bench/out-of-core.R run DATA RUN LABEL OP NQ WHERE
#       OP = knn | count | radius, WHERE = file (the whole file-backed
#       reference) | memory (its first OOC_SLICE rows copied into an
#       in-memory big.matrix first, untimed). Times the search (the median
#       of OOC_MEM_REPS runs in memory), checks the planted rows and saves a
#       summary to RUN/LABEL.rds.
#   Rscript bench/out-of-core.R report DATA RUN
#       cross-checks the runs and prints the table.
#
# Settings (environment; the driver documents them): OOC_MEM_GB,
# OOC_FACTOR, OOC_ROWS, OOC_P, OOC_SLICE, OOC_MEM_REPS, OOC_K, OOC_MATCHES,
# OOC_BLOCK, OOC_RESERVE_GB.

local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE))
  source(file.path(dirname(normalizePath(file)), "bench-lib.R"))
})
suppressPackageStartupMessages(library(bigmemory))

args <- commandArgs(trailingOnly = TRUE)
mode <- args[1]
data_dir <- args[2]

reference_seed <- 20261217
# Each query is its source row with every coordinate moved by +-nudge, so
# that its planted row lies nudge * sqrt(p) away, far nearer than any other.
nudge <- 1e-3

mem_total_gb <- function() {
  kb <- as.numeric(gsub("[^0-9]", "", grep("^MemTotal:",
                                           readLines("/proc/meminfo"),
                                           value = TRUE)))
  kb / 2^20
}

# The reference's shape: OOC_ROWS, or OOC_FACTOR times the memory
# (OOC_MEM_GB, default MemTotal) in rows of p doubles.
wanted_shape <- function() {
  p <- env_num("OOC_P", 64)
  rows <- env_num("OOC_ROWS", NA)
  if (is.na(rows)) {
    bytes <- env_num("OOC_FACTOR", 1.1) *
      env_num("OOC_MEM_GB", mem_total_gb()) * 2^30
    rows <- floor(bytes / (8 * p))
  }
  c(rows = rows, p = p)
}

path <- function(...) file.path(data_dir, ...)
marker_line <- function(rows, p) {
  sprintf(paste("rows=%.0f p=%d seed=%d generator=xoshiro256-polar",
                "type=double layout=column-major"),
          rows, as.integer(p), reference_seed)
}

# A reference is reused when its descriptor, its file's size and the marker
# written after the last byte all match: an interrupted build never is.
reference_ok <- function(rows, p) {
  file.exists(path("reference.desc")) && file.exists(path("reference.done")) &&
    isTRUE(file.size(path("reference.bin")) == 8 * rows * p) &&
    identical(readLines(path("reference.done")), marker_line(rows, p)) && {
      x <- attach.big.matrix(path("reference.desc"))
      nrow(x) == rows && ncol(x) == p && typeof(x) == "double"
    }
}

free_gb <- function(dir) {
  out <- system2("df", c("-Pk", shQuote(dir)), stdout = TRUE)
  as.numeric(strsplit(trimws(out[2]), " +")[[1]][4]) / 2^20
}

# Writes the backing file column by column with bench/normal_file.cpp, which
# holds 8 MiB at a time; bigmemory only makes the descriptor and the
# (sparse) file of the right size. The marker goes last.
build_reference <- function(rows, p) {
  unlink(c(path(c("reference.done", "reference.bin", "reference.desc")),
           Sys.glob(path("queries-*.rds"))))
  need <- 8 * rows * p / 2^30
  reserve <- env_num("OOC_RESERVE_GB", 30)
  have <- free_gb(data_dir)
  if (have - need < reserve) {
    stop(sprintf(paste("out-of-core: the reference needs %.1f GB and would",
                       "leave %.1f GB free in %s, below OOC_RESERVE_GB = %g"),
                 need, have - need, data_dir, reserve), call. = FALSE)
  }
  cat(sprintf("building a %.0f x %d reference (%.1f GB) in %s\n", rows, p,
              need, data_dir))
  Rcpp::sourceCpp(file.path(bench_dir(), "normal_file.cpp"),
                  cacheDir = file.path(tempdir(), "orlivo-bench-cache"),
                  env = globalenv(), showOutput = FALSE)
  x <- filebacked.big.matrix(rows, p, type = "double",
                             backingfile = "reference.bin",
                             descriptorfile = "reference.desc",
                             backingpath = data_dir)
  rm(x)
  invisible(gc())
  started <- Sys.time()
  write_normal_file(path("reference.bin"), rows, p, reference_seed, 8L)
  system("sync")
  writeLines(marker_line(rows, p), path("reference.done"))
  cat(sprintf("  written in %.0f s\n",
              as.numeric(Sys.time() - started, units = "secs")))
}

# Planted queries: seeded source rows, each moved by +-nudge per column.
make_queries <- function(x, nq) {
  file <- path(sprintf("queries-%d.rds", nq))
  if (file.exists(file)) {
    q <- readRDS(file)
    if (q$rows == nrow(x) && q$p == ncol(x)) return(invisible())
  }
  set.seed(nq)
  src <- sort(sample.int(nrow(x), nq))
  rows <- x[src, , drop = FALSE]
  query <- rows + nudge * matrix(sample(c(-1, 1), length(rows), TRUE), nq)
  planted <- sqrt(rowSums((query - rows)^2))
  saveRDS(list(rows = nrow(x), p = ncol(x), src = src, query = query,
               planted = planted), file)
}

if (mode == "make") {
  dir.create(data_dir, showWarnings = FALSE, recursive = TRUE)
  shape <- wanted_shape()
  if (reference_ok(shape[["rows"]], shape[["p"]])) {
    cat(sprintf("reusing the %.0f x %d reference in %s\n", shape[["rows"]],
                shape[["p"]], data_dir))
  } else {
    build_reference(shape[["rows"]], shape[["p"]])
  }
  x <- attach.big.matrix(path("reference.desc"))
  for (nq in as.integer(strsplit(args[3], " +")[[1]])) make_queries(x, nq)
  quit(save = "no")
}

# Radius giving about OOC_MATCHES matches per query row over the whole
# reference besides the planted row: between two standard normal rows the
# squared distance is twice a chi-squared variable with p degrees of freedom.
radius_for <- function(n_ref, p) {
  sqrt(2 * stats::qchisq(env_num("OOC_MATCHES", 5) / n_ref, p))
}

if (mode == "run") {
  suppressPackageStartupMessages(library(Orlivo))
  run_dir <- args[3]
  label <- args[4]
  op <- args[5]
  nq <- as.integer(args[6])
  where <- args[7]
  x <- attach.big.matrix(path("reference.desc"))
  q <- readRDS(path(sprintf("queries-%d.rds", nq)))
  n_ref <- nrow(x)
  p <- ncol(x)
  k <- env_num("OOC_K", 5)
  block <- env_num("OOC_BLOCK", 1024)
  radius <- radius_for(n_ref, p)
  nq <- nrow(q$query)
  if (where == "memory") {
    # The slice is read from the file rather than through bigmemory's
    # mapping, so that the peak RSS holds no mapped pages of the file.
    rows <- min(n_ref, env_num("OOC_SLICE", 2e6))
    ref <- big.matrix(rows, p, type = "double")
    con <- file(path("reference.bin"), "rb")
    for (j in seq_len(p)) {
      seek(con, 8 * n_ref * (j - 1))
      ref[, j] <- readBin(con, "double", rows)
    }
    close(con)
  } else {
    ref <- x
    rows <- n_ref
  }
  search <- function() switch(
    op,
    knn = knn_bigmatrix(ref, query = q$query, k = k, block_size = block,
                        progress = FALSE),
    count = count_within_radius(ref, query = q$query, radius = radius,
                                block_size = block, progress = FALSE),
    radius = radius_bigmatrix(ref, query = q$query, radius = radius,
                              block_size = block, progress = FALSE),
    stop("unknown operation: ", op))
  # The in-memory search is short and noisy: it runs OOC_MEM_REPS times and
  # its median counts; the out-of-core search runs once per round.
  reps <- if (where == "memory") env_num("OOC_MEM_REPS", 3) else 1
  load_start <- load_average()
  times <- NULL
  for (r in seq_len(reps)) {
    invisible(gc())
    t <- system.time(res <- search())
    times <- rbind(times, t[c("elapsed", "user.self", "sys.self")])
  }
  load_end <- load_average()
  t <- apply(times, 2, stats::median)
  # The planted row must be found wherever the searched rows include it: the
  # first neighbour at its distance, or one of the radius matches.
  has <- q$src <= rows
  summary <- switch(
    op,
    knn = list(distance = res$distance,
               planted_ok = all(res$index[has, 1] == q$src[has]) &&
                 isTRUE(all.equal(res$distance[has, 1], q$planted[has],
                                  tolerance = 1e-12))),
    count = list(count = res, planted_ok = all(res[has] >= 1)),
    radius = {
      qrow <- rep(seq_len(nq), res$n_match)
      found <- tabulate(qrow[res$index == q$src[qrow]], nq) == 1
      list(count = res$n_match, planted_ok = all(found[has]))
    })
  out <- c(list(label = label, op = op, nq = nq, where = where, rows = rows,
                build = Sys.getenv("OOC_LIB_NAME"),
                n_ref = n_ref, p = p, k = k, block = block, radius = radius,
                planted = sum(has), seconds = t[["elapsed"]],
                user = t[["user.self"]], system = t[["sys.self"]],
                load_start = load_start, load_end = load_end), summary)
  saveRDS(out, file.path(run_dir, paste0(label, ".rds")))
  cat(sprintf(paste("%s: %s, %d queries, %.0f rows (%s): %.1f s (user %.1f,",
                    "system %.1f; median of %s), planted rows %s;",
                    "load %s -> %s\n"),
              label, op, nq, rows, where, out$seconds, out$user, out$system,
              paste(sprintf("%.1f", times[, "elapsed"]), collapse = ", "),
              if (out$planted_ok) "found" else "MISSED", load_start,
              load_end))
  quit(save = "no", status = if (out$planted_ok) 0 else 1)
}

if (mode == "report") {
  run_dir <- args[3]
  runs <- lapply(Sys.glob(file.path(run_dir, "*.rds")), readRDS)
  rss_mb <- function(label) {
    f <- file.path(run_dir, paste0(label, ".rss"))
    if (file.exists(f)) as.numeric(readLines(f)) / 1024 else NA
  }
  fmt_mb <- function(x) ifelse(is.na(x), "-", sprintf("%.0f", x))
  cold <- file.path(run_dir, "cold-read.txt")
  cold_s <- if (file.exists(cold)) as.numeric(readLines(cold)) else NA
  # Cases in the order k-NN, count, radius search, fewer queries first.
  runs <- runs[order(match(vapply(runs, `[[`, "", "op"),
                           c("knn", "count", "radius")),
                     vapply(runs, `[[`, 0, "nq"))]
  build <- function(r) if (is.null(r$build)) "" else r$build
  key <- vapply(runs, function(r) paste(r$op, r$nq, build(r)), "")
  failed_file <- file.path(run_dir, "failed")
  failed <- if (file.exists(failed_file)) readLines(failed_file) else
    character()
  ok <- !length(failed)
  rows <- list()
  for (kk in unique(key)) {
    rs <- runs[key == kk]
    file_runs <- Filter(function(r) r$where == "file", rs)
    mem_runs <- Filter(function(r) r$where == "memory", rs)
    if (!length(file_runs)) next
    f1 <- file_runs[[1]]
    # A subset of the rows can only have farther neighbours and fewer
    # matches than the whole reference.
    consistent <- all(vapply(rs, `[[`, TRUE, "planted_ok"))
    for (m in mem_runs) {
      consistent <- consistent && if (f1$op == "knn") {
        all(f1$distance <= m$distance)
      } else {
        all(f1$count >= m$count)
      }
    }
    # The count and the radius search of the same queries must agree.
    other <- Filter(function(r) r$where == "file" && r$nq == f1$nq &&
                      build(r) == build(f1) &&
                      setequal(c(r$op, f1$op), c("count", "radius")), runs)
    if (length(other)) consistent <- consistent &&
      identical(as.integer(other[[1]]$count), as.integer(f1$count))
    ok <- ok && consistent
    ooc <- vapply(file_runs, `[[`, 0, "seconds")
    scaled <- vapply(mem_runs, function(m) m$seconds * f1$n_ref / m$rows, 0)
    rounds <- min(length(ooc), length(scaled))
    ratio <- if (rounds) ooc[seq_len(rounds)] / scaled[seq_len(rounds)] else NA
    # CPU seconds (user + system) per row: steadier than wall time when
    # other processes share the cores.
    cpu <- function(r) r$user + r$system
    cpu_ratio <- if (length(mem_runs)) stats::median(
      vapply(file_runs, cpu, 0)) / stats::median(
        vapply(mem_runs, function(m) cpu(m) * f1$n_ref / m$rows, 0)) else NA
    rss_file <- max(vapply(file_runs, function(r) rss_mb(r$label), 0))
    budget <- 1024 + 8 * f1$n_ref / 2^20
    rows[[length(rows) + 1]] <- data.frame(
      operation = f1$op, build = build(f1),
      queries = format(f1$nq, big.mark = ","),
      rounds = length(ooc),
      `out-of-core (s)` = fmt_s(stats::median(ooc)),
      `user + system (s)` = sprintf("%.1f + %.1f", f1$user, f1$system),
      `in memory, scaled (s)` = if (length(scaled))
        fmt_s(stats::median(scaled)) else "-",
      `ratio per row` = if (rounds > 1)
        sprintf("%s (%s-%s)", fmt_ratio(stats::median(ratio)),
                fmt_ratio(min(ratio)), fmt_ratio(max(ratio))) else
          fmt_ratio(ratio[1]),
      `CPU ratio per row` = fmt_ratio(cpu_ratio),
      `cold read (s)` = fmt_s(cold_s),
      `peak RSS (MB)` = fmt_mb(rss_file),
      `RSS budget (MB)` = sprintf("%.0f", budget),
      `in-memory peak RSS (MB)` = if (length(mem_runs))
        fmt_mb(max(vapply(mem_runs, function(r) rss_mb(r$label), 0)))
      else "-",
      checks = if (consistent) "ok" else "FAILED",
      load = paste(f1$load_start, "->", f1$load_end),
      check.names = FALSE, stringsAsFactors = FALSE)
  }
  any_run <- runs[[1]]
  slice <- Filter(function(r) r$where == "memory", runs)
  cat(sprintf(paste("reference: %s x %d doubles, %.1f GB, file-backed;",
                    "k = %d, radius %.4f, block size %g; in-memory slice:",
                    "%s rows\n\n"),
              format(any_run$n_ref, big.mark = ",", scientific = FALSE),
              any_run$p,
              8 * any_run$n_ref * any_run$p / 2^30, any_run$k,
              any_run$radius, any_run$block,
              if (length(slice)) format(slice[[1]]$rows, big.mark = ",",
                                        scientific = FALSE) else "-"))
  table <- do.call(rbind, rows)
  # The build column only where OOC_LIBS named builds to compare.
  if (all(table$build == "")) table$build <- NULL
  print_table(table)
  cat("\nout-of-core: the search over the whole file, page cache dropped",
      "before it when run as root; in memory, scaled: the same queries over",
      "the slice, times n_ref / slice rows; ratio per row: out-of-core /",
      "scaled, within each round; CPU ratio per row: the same for user +",
      "system CPU seconds (medians); cold read: dd of the whole file after",
      "dropping the cache; peak RSS: /usr/bin/time -v; RSS budget: 1 GB",
      "plus 8 bytes per reference row; checks: planted rows found, the whole",
      "reference's k-th distances no larger (counts no smaller) than the",
      "slice's, count and radius search agreeing; load: 1, 5, 15 min",
      "averages at the start and end of the out-of-core search.\n",
      fill = 78)
  if (length(failed)) cat("\nFAILED (no result or a planted row missed):",
                          failed, "\n")
  quit(save = "no", status = if (ok) 0 else 1)
}

stop("unknown mode: ", mode)
