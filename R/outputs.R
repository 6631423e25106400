# The outputs of the streamed searches: created in memory or as files under
# `backingpath`, or supplied by the caller.

# Outputs of one streamed call: checks `backingpath`, `prefix` and
# `index_type` up front, creates outputs in memory or as
# <backingpath>/<prefix>_<name>.bin, and removes the files it created when
# the call fails (`discard`).
output_factory <- function(backingpath, prefix, index_type, call) {
  types <- c("integer", "double")
  if (identical(index_type, types)) index_type <- "integer"
  if (!is.character(index_type) || length(index_type) != 1L ||
      !index_type %in% types) {
    argument_error("`index_type` must be \"integer\" or \"double\"", call)
  }
  if (!is.null(backingpath)) {
    if (!is.character(backingpath) || length(backingpath) != 1L ||
        is.na(backingpath) || !dir.exists(backingpath)) {
      argument_error("`backingpath` must be the path of an existing directory",
                     call)
    }
    if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) ||
        !nzchar(prefix)) {
      argument_error("`prefix` must be a single non-empty string", call)
    }
    backingpath <- normalizePath(backingpath)
  }
  files <- function(name) {
    paste0(prefix, "_", name, c(".bin", ".desc"))
  }
  created <- character(0)

  list(
    # Refuses to start when a file to be created already exists.
    reserve = function(names) {
      if (is.null(backingpath) || length(names) == 0L) return(invisible())
      f <- unlist(lapply(names, files))
      there <- f[file.exists(file.path(backingpath, f))]
      if (length(there) > 0L) {
        argument_error(paste0(
          "`backingpath` already holds ", paste(there, collapse = ", "),
          "; choose another `prefix` or remove them"), call)
      }
    },
    index_type = function(n_ref) {
      # Integer outputs hold reference rows only up to the integer range.
      if (n_ref > .Machine$integer.max) "double" else index_type
    },
    create = function(name, nrow, ncol, type) {
      if (is.null(backingpath)) {
        # Not shared: shared memory is often small (/dev/shm) and a result
        # that exhausts it would crash the session.
        return(bigmemory::big.matrix(nrow, ncol, type = type, shared = FALSE))
      }
      f <- files(name)
      bm <- bigmemory::filebacked.big.matrix(
        nrow, ncol, type = type, backingfile = f[1], descriptorfile = f[2],
        backingpath = backingpath)
      created <<- c(created, file.path(backingpath, f))
      bm
    },
    discard = function() {
      unlink(created)
    }
  )
}

# A caller-supplied output (or its descriptor, attached). Its type and
# dimensions are checked by the routines, which name it.
output_bigmatrix <- function(value, arg, call) {
  as_bigmatrix(value, arg, NULL, call)
}
