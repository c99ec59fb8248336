# Room for what is unpacked: every archive member and every decompressed
# table is written to the temporary folder, so what one read may write is
# bounded twice before anything is written (the cap of the option
# morvane.max_unpacked, and the free space of the temporary folder), and
# every write is checked afterwards, so that a full folder is an error that
# says so, never a table read short.

# The default cap, in bytes, on the tables that one read unpacks: many times
# a full NCBI dump, far below what a hostile archive could claim.
unpack_cap_default <- 8 * 2^30

unpack_cap <- function(call = NULL) {
  cap <- getOption("morvane.max_unpacked", unpack_cap_default)
  if (!is.numeric(cap) || length(cap) != 1L || is.na(cap) || cap <= 0) {
    abort(paste0("The option morvane.max_unpacked must be a positive number of bytes, ",
      "not ", describe(cap), "."), "argument", call)
  }
  as.double(cap)
}

# A path that a program cannot take for an option: relative paths get "./".
program_path <- function(path) {
  if (startsWith(path, "/")) path else paste0("./", path)
}

# The bytes free in the folder `dir` for an unprivileged writer, as df says;
# Inf where df cannot tell.
free_space <- function(dir = tempdir()) {
  said <- suppressWarnings(tryCatch(system2("df", c("-P", "-k", shQuote(program_path(dir))),
    stdout = TRUE, stderr = FALSE), error = function(e) character(0)))
  fields <- strsplit(trimws(utils::tail(said, 1L)), "[[:space:]]+")
  kib <- if (length(said) >= 2L) suppressWarnings(as.numeric(fields[[1L]][4L])) else NA
  if (is.na(kib)) Inf else kib * 1024
}

# Sizes as people read them.
format_bytes <- function(bytes) {
  if (!is.finite(bytes)) return("an unknown amount")
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB", "PiB")
  i <- max(1L, min(length(units), floor(log(max(bytes, 1), 1024)) + 1L))
  if (i == 1L) paste(bytes, "bytes") else sprintf("%.1f %s", bytes / 1024^(i - 1L), units[i])
}

# The account of one read's unpacking: admit(size, what) before `size`
# bytes are written for `what`, an error when they would pass the cap or
# do not fit in the folder; full(what) is the error for a write that did
# not complete. Errors are of class morvane_error_archive, or of `kind`;
# a full folder's also of morvane_error_space.
unpack_budget <- function(shown, call, kind = "archive", arg = "path") {
  cap <- unpack_cap(call)
  free <- free_space()
  used <- 0
  admit <- function(size, what) {
    used <<- used + size
    if (used > cap) {
      abort(paste0("`", arg, "` would unpack to more than ", format_bytes(cap), " (", what,
        " in ", shown, " is listed at ", format_bytes(size), "): a damaged or hostile ",
        "archive, or a dump larger than expected; to read it, raise the cap with ",
        "options(morvane.max_unpacked = <bytes>)."), kind, call, arg = arg)
    }
    if (size > free) full(what, size)
    invisible()
  }
  full <- function(what, size = NA) {
    abort(unpack_full_message(arg, shown, what, size), c("space", kind), call, arg = arg)
  }
  list(admit = admit, full = full, cap = function() cap, free = function() free)
}

unpack_full_message <- function(arg, shown, what, size = NA) {
  paste0("`", arg, "` could not be unpacked: the temporary folder is full (", what,
    " of ", shown, if (!is.na(size)) paste0(" needs ", format_bytes(size)), ", ",
    tempdir(), " has ", format_bytes(free_space()), " free), although the file may ",
    "well be intact. Free some room there, or set TMPDIR to a roomier folder before R ",
    "starts.")
}

# Whether a tool's messages `msg` say that it could not write its output.
says_no_room <- function(msg) {
  any(grepl("No space left|Disk quota|write error|Cannot write|short write|File too large",
    msg, ignore.case = TRUE))
}

# Whether a tool's messages `msg` say that the temporary folder cannot be
# written at all.
says_unwritable <- function(msg) {
  any(grepl("Permission denied|Read-only file system|failed to create file", msg,
    ignore.case = TRUE))
}
