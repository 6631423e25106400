# The outputs of the streamed searches: created in memory or as files under
# `backingpath`, or supplied by the caller.

# Outputs of one streamed call: checks `backingpath`, `prefix` and
# `index_type` up front, creates outputs in memory or as
# <backingpath>/<prefix>_<name>.bin, records what the search was in
# <backingpath>/<prefix>_result.dcf (`record`, read by attach_result()), and
# removes the files it created when the call fails (`discard`).
output_factory <- function(backingpath, prefix, index_type, call) {
  types <- c("integer", "double")
  if (identical(index_type, types)) index_type <- "integer"
  if (!is.character(index_type) || length(index_type) != 1L ||
      !index_type %in% types) {
    argument_error("`index_type` must be \"integer\" or \"double\"", call)
  }
  if (!is.null(backingpath)) {
    check_backingpath(backingpath, call)
    check_prefix(prefix, call)
    if (grepl("[/\\]", prefix)) {
      # Files go into `backingpath` itself; a directory in the prefix would
      # put them elsewhere, where attach_result() does not look.
      argument_error(paste0(
        "`prefix` must be a file name prefix without \"/\" or \"\\\"; ",
        "give the directory as `backingpath`"), call)
    }
    backingpath <- normalizePath(backingpath)
  }
  files <- function(name) {
    paste0(prefix, "_", name, c(".bin", ".desc"))
  }
  created <- character(0)
  created_names <- character(0)

  list(
    # Refuses to start when a file to be created already exists.
    reserve = function(names) {
      if (is.null(backingpath) || length(names) == 0L) return(invisible())
      f <- c(unlist(lapply(names, files)), record_file(prefix))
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
      created_names <<- c(created_names, name)
      # The file is sparse: its space is taken now, before anything
      # (search or fill) writes into it.
      reserve_output(bm, output_argument(name), TRUE, call)
      bm
    },
    # Writes the record of the search when every output of the result (the
    # non-NULL ones of `outputs`) was created here, so that attach_result()
    # finds them all; outputs supplied by the caller live elsewhere.
    record = function(fields, outputs) {
      names <- names(outputs)[!vapply(outputs, is.null, logical(1))]
      if (is.null(backingpath) || !all(names %in% created_names)) {
        return(invisible())
      }
      path <- file.path(backingpath, record_file(prefix))
      created <<- c(created, path)
      write_record(path, fields, names)
    },
    # The caller drops its references to the outputs first: a file stays
    # on its filesystem, holding its space, until its mapping goes.
    discard = function() {
      unlink(created)
      if (length(created) > 0L) gc(verbose = FALSE)
    }
  )
}

check_backingpath <- function(backingpath, call) {
  if (!is.character(backingpath) || length(backingpath) != 1L ||
      is.na(backingpath) || !dir.exists(backingpath)) {
    argument_error("`backingpath` must be the path of an existing directory",
                   call)
  }
}

check_prefix <- function(prefix, call) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) ||
      !nzchar(prefix)) {
    argument_error("`prefix` must be a single non-empty string", call)
  }
}

# The argument through which the user supplies the output `name` creates.
output_argument <- function(name) {
  paste0("xp", toupper(substring(name, 1, 1)), substring(name, 2))
}

# Takes the whole range of the file behind an output (file-backed or in
# shared memory) on its filesystem, keeping its contents, so that writing
# it cannot run out of space part way. `created`: an output made for this
# call, which gets zeros written over its range where the filesystem
# cannot reserve space ahead (the caller's outputs are then left as they
# are). Fails with an error of class orlivo_output_error naming `arg`.
reserve_output <- function(output, arg, created, call) {
  if (is.null(output) || !bigmemory::is.shared(output)) return(invisible())
  r <- reserve_output_impl(output@address, created)
  if (r$status %in% c("done", "no file")) return(invisible())
  message <- if (r$status == "no space") {
    sprintf(paste0(
      "Not enough space for `%s`: its file %s needs %.0f bytes, and its ",
      "filesystem has %.0f bytes free"), arg, r$path, r$needed, r$available)
  } else {
    sprintf("Cannot reserve the %.0f bytes of `%s` in its file %s: %s",
            r$needed, arg, r$path, r$reason)
  }
  stop(errorCondition(message, class = "orlivo_output_error", call = call))
}

# reserve_output() for each caller-supplied output of a named list (NULL
# and FALSE entries are skipped).
reserve_outputs <- function(outputs, call) {
  for (name in names(outputs)) {
    if (methods::is(outputs[[name]], "big.matrix")) {
      reserve_output(outputs[[name]], name, FALSE, call)
    }
  }
}

# A caller-supplied output (or its descriptor, attached). Its type and
# dimensions are checked by the routines, which name it.
output_bigmatrix <- function(value, arg, call) {
  as_bigmatrix(value, arg, NULL, call)
}

# Sets the rows of k-NN outputs (a list; NULL entries are skipped) outside
# rows[1]:rows[2] to NA, a slice of rows at a time to bound the row indices
# held.
fill_unwritten <- function(outputs, rows) {
  slice <- 2^20
  for (bm in Filter(Negate(is.null), outputs)) {
    na <- if (bigmemory::typeof(bm) == "integer") NA_integer_ else NA_real_
    n <- nrow(bm)
    for (span in list(c(1, rows[1] - 1), c(rows[2] + 1, n))) {
      start <- span[1]
      while (start <= span[2]) {
        end <- min(span[2], start + slice - 1)
        bm[start:end, ] <- na
        start <- end + 1
      }
    }
  }
}

# Refuses outputs (a named list of xpIndex, xpDistance and xpOffset; NULL
# entries are skipped) that must not or cannot be written: read-only ones,
# ones sharing cells with the reference, the query or an output before
# them, and, for the outputs named in `shapes` (each c(rows, columns, the
# largest value it must hold)), ones of other dimensions or of a type that
# cannot hold their values. The routines refuse the same with the same
# messages; checking here stops the call before any pass over the data, and
# covers the outputs written in R (chunk results, offsets when nothing
# matches). Shapes are checked once the counts that set them are known.
check_outputs <- function(outputs, a, call, shapes = NULL) {
  outputs <- Filter(Negate(is.null), outputs)
  for (name in names(outputs)) {
    if (bigmemory::is.readonly(outputs[[name]])) {
      argument_error(paste0("`", name, "` is a read-only big.matrix; ",
                            "results cannot be written into it"), call)
    }
  }
  seen <- Filter(Negate(is.null), list(x = a$x, query = a$query$big))
  for (name in names(outputs)) {
    for (other in names(seen)) {
      if (same_cells(outputs[[name]], seen[[other]])) {
        argument_error(paste0(
          "`", name, "` shares storage with `", other, "`; outputs must ",
          "not overlap the reference, the query or each other"), call)
      }
    }
    seen[[name]] <- outputs[[name]]
  }
  fail <- function(message) stop(errorCondition(message, call = call))
  for (name in intersect(names(outputs), names(shapes))) {
    m <- outputs[[name]]
    shape <- shapes[[name]]
    if (nrow(m) != shape[1] || ncol(m) != shape[2]) {
      fail(sprintf("%s has incompatible dimensions", name))
    }
    type <- bigmemory::typeof(m)
    if (name == "xpDistance") {
      if (type != "double") {
        fail(sprintf("`%s` big.matrix must store doubles", name))
      }
    } else if (!type %in% c("integer", "double")) {
      fail(sprintf("%s big.matrix must store integers or doubles", name))
    } else if (type == "integer" && shape[3] > .Machine$integer.max) {
      fail(sprintf(paste0(
        "%s big.matrix stores integers but must hold values up to %.0f; use ",
        "a double big.matrix"), name, shape[3]))
    }
  }
}

# Whether two big.matrix objects share a cell. Objects describing one
# storage (the same shared memory segment or backing file, however they
# were attached) address it with the same total layout, so their views
# overlap exactly when their row ranges and their column ranges do. Memory
# that is not shared belongs to one object.
same_cells <- function(a, b) {
  where <- function(m) {
    if (!bigmemory::is.shared(m)) {
      return(list(id = m@address, rows = c(0, nrow(m)), cols = c(0, ncol(m))))
    }
    d <- bigmemory::describe(m)@description
    id <- if (identical(d$sharedType, "FileBacked")) {
      normalizePath(file.path(d$dirname, d$filename), mustWork = FALSE)
    } else {
      d$sharedName
    }
    list(id = c(d$sharedType, id),
         rows = d$rowOffset[1] + c(0, d$nrow),
         cols = d$colOffset[1] + c(0, d$ncol))
  }
  wa <- where(a)
  wb <- where(b)
  meet <- function(u, v) u[1] < v[2] && v[1] < u[2]
  identical(wa$id, wb$id) && meet(wa$rows, wb$rows) && meet(wa$cols, wb$cols)
}
