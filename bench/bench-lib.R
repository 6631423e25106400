# Shared pieces of the benchmark scripts: settings from the environment,
# the machine and BLAS description, the dgemm bound helper, seeded data,
# timing and table printing. Sourced by most scripts here; `grep -l
# bench-lib bench/` lists which.

bench_dir <- function() {
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", args[grepl("^--file=", args)])
  if (length(file) == 1L) dirname(normalizePath(file)) else getwd()
}

env_num <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) as.numeric(v) else default
}

env_nums <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) as.numeric(strsplit(v, ",", fixed = TRUE)[[1]]) else default
}

env_strs <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) strsplit(v, ",", fixed = TRUE)[[1]] else default
}

# ---------------------------------------------------------------------------
# Machine and BLAS

cpu_model <- function() {
  info <- tryCatch(readLines("/proc/cpuinfo"), error = function(e) character())
  m <- grep("^model name", info, value = TRUE)
  if (length(m)) trimws(sub("^[^:]*:", "", m[1])) else "unknown"
}

load_average <- function() {
  l <- tryCatch(readLines("/proc/loadavg"), error = function(e) "")
  paste(strsplit(l, " ", fixed = TRUE)[[1]][1:3], collapse = " ")
}

# The dgemm bound helper, compiled once per R version into a cache directory
# and linked to the BLAS that R itself uses.
load_bound_helper <- function(dir = bench_dir()) {
  if (exists("bound_dgemm", mode = "function")) return(invisible(TRUE))
  Sys.setenv(PKG_LIBS = "$(BLAS_LIBS) $(FLIBS)")
  cache <- file.path(tempdir(), "orlivo-bench-cache")
  Rcpp::sourceCpp(file.path(dir, "bound_dgemm.cpp"), cacheDir = cache,
                  env = globalenv(), showOutput = FALSE)
  invisible(TRUE)
}

blas_threads <- function() {
  if (requireNamespace("RhpcBLASctl", quietly = TRUE)) {
    return(list(threads = RhpcBLASctl::blas_get_num_procs(),
                source = "RhpcBLASctl"))
  }
  rt <- blas_runtime_info()
  if (!is.null(rt$openblas_threads)) {
    return(list(threads = rt$openblas_threads,
                source = "openblas_get_num_threads()"))
  }
  env <- Sys.getenv("OPENBLAS_NUM_THREADS", "")
  if (nzchar(env)) return(list(threads = as.integer(env),
                               source = "OPENBLAS_NUM_THREADS"))
  list(threads = parallel::detectCores(), source = "nproc (assumed)")
}

machine_lines <- function() {
  rt <- blas_runtime_info()
  th <- blas_threads()
  blas <- extSoftVersion()[["BLAS"]]
  kind <- if (!is.null(rt$openblas_config)) rt$openblas_config else
    if (grepl("openblas", blas)) "OpenBLAS" else
      if (grepl("mkl", blas)) "MKL" else "reference BLAS or other"
  c(sprintf("date:        %s", format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z")),
    sprintf("machine:     %s, %d cores (nproc), %.1f GB RAM", cpu_model(),
            parallel::detectCores(),
            as.numeric(sub("kB", "", sub("MemTotal:", "",
              grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)))) /
              1024^2),
    sprintf("R:           %s", R.version.string),
    sprintf("BLAS:        %s", blas),
    sprintf("BLAS build:  %s%s", kind,
            if (!is.null(rt$openblas_core)) paste0(" (kernel ",
                                                   rt$openblas_core, ")")
            else ""),
    sprintf("BLAS threads: %s (from %s); OPENBLAS_NUM_THREADS=%s",
            th$threads, th$source, Sys.getenv("OPENBLAS_NUM_THREADS", "unset")),
    sprintf("load:        %s (1, 5, 15 min averages at start)", load_average()))
}

print_header <- function(title) {
  cat(title, "\n", strrep("=", nchar(title)), "\n", sep = "")
  cat(machine_lines(), sep = "\n")
  cat("\n")
}

# The block sizes the engine uses for block size B: min(B, rows) on each
# side (the engine's block_rows()). The bound must make the same dgemm_
# calls, so this follows that rule; change both together.
engine_blocks <- function(B, n_ref, n_query, p) {
  int_max <- 2147483647
  block_rows <- function(b, rows) max(1, min(b, rows, int_max))
  c(query = block_rows(B, n_query), reference = block_rows(B, n_ref))
}

# The dgemm bound for Orlivo's block size B on this data.
bound_for <- function(ref, query, B) {
  b <- engine_blocks(B, nrow(ref), nrow(query), ncol(ref))
  bound_dgemm(ref, query, b[["query"]], b[["reference"]])
}

# ---------------------------------------------------------------------------
# Data

# Seeded standard normal rows: n x p, plain double matrix.
make_data <- function(n, p, seed) {
  set.seed(seed)
  matrix(rnorm(n * p), nrow = n, ncol = p)
}

as_bm <- function(m) {
  bm <- bigmemory::big.matrix(nrow(m), ncol(m), type = "double")
  bm[, ] <- m
  bm
}

# ---------------------------------------------------------------------------
# Timing

# Runs `fn` up to `reps` times and returns the median elapsed seconds.
# A run longer than `long` seconds stops the repetitions after it, so that
# the slowest cases of a full run are measured once.
time_median <- function(fn, reps = 3, long = Inf) {
  times <- numeric(0)
  for (r in seq_len(reps)) {
    invisible(gc(verbose = FALSE))
    t <- system.time(fn())[["elapsed"]]
    times <- c(times, t)
    if (t > long) break
  }
  list(seconds = stats::median(times), best = min(times),
       runs = length(times), load = load_average())
}

fmt_s <- function(x) {
  ifelse(is.na(x), "-", ifelse(x >= 100, sprintf("%.0f", x),
                               ifelse(x >= 10, sprintf("%.1f", x),
                                      sprintf("%.3f", x))))
}

fmt_ratio <- function(x) ifelse(is.na(x), "-", sprintf("%.2f", x))

# Prints a data frame as an aligned plain-text table (also valid Markdown).
print_table <- function(df, con = stdout()) {
  df[] <- lapply(df, as.character)
  widths <- pmax(nchar(names(df)), vapply(df, function(col) max(nchar(col), 0L),
                                          integer(1)))
  line <- function(cells) {
    paste0("| ", paste(mapply(function(cell, w) formatC(cell, width = w,
                                                        flag = "-"),
                              cells, widths), collapse = " | "), " |")
  }
  out <- c(line(names(df)),
           paste0("|", paste(strrep("-", widths + 2), collapse = "|"), "|"),
           vapply(seq_len(nrow(df)), function(i) line(unlist(df[i, ])),
                  character(1)))
  writeLines(out, con)
}
