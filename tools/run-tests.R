# Runs the testthat suite in tests/testthat against the installed Orlivo
# package and ends with one line "N passed, M failed" (", K skipped" added
# when tests were skipped). Exits with status 1 when any expectation failed,
# any test raised an error, or the run itself could not complete.
#
#   Rscript tools/run-tests.R
#   ORLIVO_TEST_FILTER='knn|radius' Rscript tools/run-tests.R
#
# Works under `Rscript file` and `R -f file` (the latter is how the valgrind
# check runs it), from any working directory.

script_path <- function() {
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  short <- which(args == "-f")
  if (length(short) > 0L) file <- c(file, args[short[[1L]] + 1L])
  if (length(file) == 0L) {
    stop("run-tests.R must be run as a script (Rscript tools/run-tests.R)")
  }
  normalizePath(file[[1L]], mustWork = TRUE)
}

test_path <- file.path(dirname(dirname(script_path())), "tests", "testthat")
if (!dir.exists(test_path)) {
  stop("test directory not found: ", test_path)
}

# Tests guarded by skip_on_cran() belong to the developer suite.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")

filter <- Sys.getenv("ORLIVO_TEST_FILTER")
if (!nzchar(filter)) filter <- NULL

suppressPackageStartupMessages(library(testthat))

# Report every failure rather than stopping after the default ten. Without a
# terminal (CI, log files) print one line per test file, not spinner frames.
reporter <- ProgressReporter$new(
  show_praise = FALSE, max_failures = Inf,
  update_interval = if (cli::is_dynamic_tty()) 0.1 else Inf
)

results <- tryCatch(
  test_dir(test_path, filter = filter, package = "Orlivo",
           load_package = "installed", reporter = reporter,
           stop_on_failure = FALSE),
  error = function(e) {
    message("Test run aborted: ", conditionMessage(e))
    NULL
  }
)

n_passed <- 0L
n_failed <- 0L
n_skipped <- 0L
run_failed <- is.null(results)
for (test in results) {
  for (result in test$results) {
    if (inherits(result, "expectation_success")) {
      n_passed <- n_passed + 1L
    } else if (inherits(result, "expectation_failure") ||
               inherits(result, "expectation_error")) {
      n_failed <- n_failed + 1L
    } else if (inherits(result, "expectation_skip")) {
      n_skipped <- n_skipped + 1L
    }
  }
}
# A test or file that stopped with an error fails the run even if the error
# was not recorded as an expectation.
if (!run_failed && any(as.data.frame(results)$error)) run_failed <- TRUE

summary_line <- sprintf("%d passed, %d failed", n_passed, n_failed)
if (n_skipped > 0L) {
  summary_line <- sprintf("%s, %d skipped", summary_line, n_skipped)
}
cat("\n", summary_line, "\n", sep = "")

quit(save = "no", status = if (n_failed > 0L || run_failed) 1L else 0L)
