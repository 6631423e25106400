# Peak memory of one in-memory radius search with a large result, read from
# the process's own VmHWM (Linux): the peak resident set is reset just
# before the search where the kernel allows it (/proc/self/clear_refs), and
# the growth above the resident set at that moment is printed next to the
# size of the result (12 bytes per match: an integer index and a double
# distance). Run it in a fresh R process per measurement:
#
#   Rscript bench/radius-memory.R [n_ref] [n_query] [radius]
#
# Defaults: 20,000 reference and 10,000 query rows of uniform points in the
# unit square, radius 0.53: about 1.05e8 matches.

args <- as.numeric(commandArgs(trailingOnly = TRUE))
n_ref <- if (length(args) >= 1) args[1] else 20000
n_query <- if (length(args) >= 2) args[2] else 10000
radius <- if (length(args) >= 3) args[3] else 0.53

suppressPackageStartupMessages({
  library(bigmemory)
  library(Orlivo)
})

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

set.seed(1)
x <- as.big.matrix(matrix(runif(n_ref * 2), n_ref, 2))
query <- matrix(runif(n_query * 2), n_query, 2)
invisible(gc(verbose = FALSE))
reset <- tryCatch({
  writeLines("5", "/proc/self/clear_refs")
  TRUE
}, error = function(e) FALSE, warning = function(w) FALSE)
before <- status_kb("VmRSS")
seconds <- system.time(res <- radius_bigmatrix(x, query, radius = radius,
                                               progress = FALSE))[["elapsed"]]
peak <- status_kb("VmHWM")
total <- length(res$index)
result_mb <- (as.numeric(object.size(res$index)) +
                as.numeric(object.size(res$distance))) / 2^20
cat(sprintf(paste0("Orlivo %s: %s matches (index + distance %.0f MB) in ",
                   "%.1f s; RSS before %.0f MB, peak %.0f MB%s: %.0f MB ",
                   "above the start, %.2f times the result\n"),
            as.character(utils::packageVersion("Orlivo")),
            format(total, big.mark = ","), result_mb, seconds,
            before / 1024, peak / 1024,
            if (reset) "" else " (peak not reset: includes setup)",
            (peak - before) / 1024, (peak - before) / 1024 / result_mb))
