# What a dump reader is given, and what it reads.
#
# The native readers open a path and read plain text; the column reader reads
# it twice (once to count lines, once to fill). So a compressed file is read
# through a decompressed temporary copy, a pipe or FIFO through a temporary
# copy of its bytes (it can be read only once), and an archive, or a
# compression that R cannot undo, is refused with an error that says what the
# file is. A plain regular file costs one read of its first 512 bytes.

# Byte signatures at the start of a file.
input_magic <- list(
  gzip = as.raw(c(0x1f, 0x8b, 0x08)),
  xz = as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)),
  zstd = as.raw(c(0x28, 0xb5, 0x2f, 0xfd)),
  zip = as.raw(c(0x50, 0x4b, 0x03, 0x04)),
  zip = as.raw(c(0x50, 0x4b, 0x05, 0x06)),  # an empty zip archive
  `7z` = as.raw(c(0x37, 0x7a, 0xbc, 0xaf, 0x27, 0x1c))
)

# Connections that decompress each kind, and the programs that do it faster
# and, unlike R's gzip and bzip2 connections, report a truncated stream.
input_connection <- list(gzip = gzfile, bzip2 = bzfile, xz = xzfile)
input_program <- c(gzip = "gzip", bzip2 = "bzip2", xz = "xz")

# Bytes copied per block: large enough that R's per-call costs vanish, small
# enough that memory stays flat whatever the file's size.
input_block <- 4194304L

# The kind of file whose first bytes are `head`: one of the names of
# input_magic, "tar", or "text" for anything else.
input_kind <- function(head) {
  # bzip2: "BZh", the block size digit, then the magic of a first block or
  # of the end of an empty stream; "BZh" alone could start a line of text.
  if (length(head) >= 10L && identical(head[1:3], charToRaw("BZh")) &&
      head[4L] >= as.raw(0x31) && head[4L] <= as.raw(0x39) &&
      (identical(head[5:10], as.raw(c(0x31, 0x41, 0x59, 0x26, 0x53, 0x59))) ||
       identical(head[5:10], as.raw(c(0x17, 0x72, 0x45, 0x38, 0x50, 0x90))))) {
    return("bzip2")
  }
  for (k in seq_along(input_magic)) {
    m <- input_magic[[k]]
    if (length(head) >= length(m) && identical(head[seq_along(m)], m)) {
      return(names(input_magic)[k])
    }
  }
  if (is_tar_header(head)) "tar" else "text"
}

input_label <- c(gzip = "gzip-compressed", bzip2 = "bzip2-compressed",
  xz = "xz-compressed", zstd = "zstd-compressed")

# The value of `expr`, a native reader's call, with the reader's own errors
# (a file that cannot be opened or read, a field too long for an R string or
# holding a NUL byte) restated as input errors that name `arg`.
classed_read <- function(expr, arg, call) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "morvane_error")) stop(e)
    stop_arg(arg, paste0("cannot be read: ", conditionMessage(e), "."), call, "input")
  })
}

# The path that a dump reader should open for the checked, existing file
# `path` (see the top of this file). Temporary copies are removed when the
# function that called this one exits, by an on.exit() added to its frame;
# that function must add any exit code of its own with `add = TRUE`.
# Errors name `arg` and report `call`.
dmp_input <- function(path, arg = "file", call = sys.call(-1), frame = parent.frame()) {
  size <- file.info(path, extra_cols = FALSE)$size
  regular <- !is.na(size) && size > 0
  head <- if (regular) readBin(path, "raw", 512L)
  if (regular && input_kind(head) == "text") return(path)

  copy <- tempfile("morvane-input-")
  plain <- tempfile("morvane-input-")
  do.call(on.exit, list(call("unlink", c(copy, plain)), TRUE, FALSE), envir = frame)
  shown <- paste0("'", path, "'")
  refuse <- function(msg, kind = "input") stop_arg(arg, msg, call, kind)

  if (!regular) {
    # A pipe, FIFO or device reports no size (as does an empty file, whose
    # copy is as empty): its bytes are read once, into the copy.
    input_copy(file(path, raw = TRUE), copy, function(msg) {
      if (says_no_room(msg)) {
        abort(unpack_full_message(arg, shown, "its copy"), c("space", "input"), call, arg = arg)
      }
      refuse(paste0("could not be read (", shown, "): ", msg))
    })
    path <- copy
    head <- readBin(path, "raw", 512L)
  }
  kind <- input_kind(head)
  if (kind == "text") return(path)
  if (kind %in% c("zip", "tar")) {
    refuse(paste0("is a ", kind, " archive (", shown, "), not a dump table: ",
      "read the dump in an archive with read_taxdump()."))
  }
  if (kind == "7z") {
    refuse(paste0("is a 7z archive (", shown, "), not a dump table: unpack it first."))
  }
  if (kind == "zstd") {
    refuse(paste0("is zstd-compressed (", shown, "), which R cannot ",
      "decompress: decompress it first (zstd -d)."))
  }

  input_decompress(path, kind, plain, function(msg) {
    if (says_no_room(msg)) {
      abort(unpack_full_message(arg, shown, "its decompressed copy"), c("space", "input"),
        call, arg = arg)
    }
    refuse(paste0("is a truncated or corrupt ", kind, " file (", shown, "): ", msg))
  })
  unlink(copy)
  inner <- input_kind(readBin(plain, "raw", 512L))
  if (inner %in% c("tar", "zip")) {
    refuse(paste0("is a ", input_label[[kind]], " ", inner, " archive (",
      shown, "), not a dump table: read the dump in an archive with read_taxdump()."))
  }
  if (inner %in% names(input_label)) {
    refuse(paste0("is compressed twice (", shown, "): decompress it first."))
  }
  plain
}

# Copies everything `con` (an unopened connection) yields into the file
# `to`, one block at a time. `fail` gets the message of an error or warning
# of the connection, or "short write" when the copy did not take every byte
# (R only warns when a write fails, as on a full disk).
input_copy <- function(con, to, fail) {
  out <- file(to, "wb")
  copied <- 0
  msg <- tryCatch({
    open(con, "rb")
    repeat {
      block <- readBin(con, "raw", input_block)
      if (!length(block)) break
      write_block(block, out)
      copied <- copied + length(block)
    }
    NULL
  }, warning = conditionMessage, error = conditionMessage,
  finally = {
    close(out)
    close(con)
  })
  if (!is.null(msg)) fail(msg)
  # Bytes that the system took but could not store show only now.
  if (!identical(file.info(to, extra_cols = FALSE)$size, copied)) fail("short write")
  invisible(to)
}

# writeBin() that stops where R would only warn: a write that fails (a full
# disk) is an error saying "short write", of class
# morvane_error_short_write, which the callers turn into the error of a
# full folder.
write_block <- function(block, con) {
  tryCatch(writeBin(block, con), warning = function(w) abort("short write", "short_write"))
}

# Decompresses the file `path` of `kind` into `to`. The system's program
# reads its own input and reports damage; without one, R's connection does
# the work, and the end of the stream is checked.
input_decompress <- function(path, kind, to, fail,
                             program = Sys.which(input_program[[kind]])) {
  if (nzchar(program)) {
    messages <- tempfile("morvane-input-")
    on.exit(unlink(messages))
    # "./" keeps a relative name such as "-" or "-V" from being an option.
    status <- suppressWarnings(system2(program, c("-dc", shQuote(program_path(path))),
      stdout = to, stderr = messages))
    if (!identical(as.integer(status), 0L)) {
      # On a full disk the program's own messages may find no room either.
      said <- if (file.exists(messages)) trimws(readLines(messages, warn = FALSE))
      if (!length(said) && free_space(dirname(to)) < 1048576) said <- "short write"
      # The first line says what went wrong; bzip2 adds advice after it.
      said <- utils::head(said[nzchar(said)], 1L)
      fail(if (length(said)) paste(said, collapse = "; ") else
        paste(input_program[[kind]], "stopped with status", status))
    }
    return(invisible(to))
  }
  input_copy(input_connection[[kind]](path), to, fail)
  # R's connections stop quietly where a stream is cut short, so each
  # format's end is checked from the file itself.
  ok <- switch(kind,
    gzip = gzip_trailer_matches(path, to),
    bzip2 = bzip2_ends_whole(path),
    xz = xz_ends_whole(path))
  if (!ok) {
    fail(switch(kind,
      gzip = "the decompressed length differs from the one the file records",
      bzip2 = "the file does not end with the end of a bzip2 stream",
      xz = "the file does not end with the footer of an xz stream"))
  }
  invisible(to)
}

# The last `n` bytes of the file `path` (fewer for a shorter file).
file_tail <- function(path, n) {
  size <- file.info(path, extra_cols = FALSE)$size
  con <- file(path, "rb")
  on.exit(close(con))
  if (size > n) seek(con, size - n)
  readBin(con, "raw", n)
}

# gzip: the file ends with the trailer of the stream that made the end of
# the decompressed copy `to`: the trailer holds the CRC-32 and the length
# (modulo 2^32) of what its own stream decompresses to, so the last that
# many bytes of `to` have that CRC-32. A file cut short ends inside
# compressed data instead; a file of several streams one after another
# (which R's connection reads through) passes, as its last stream's
# trailer describes the end of the copy.
gzip_trailer_matches <- function(path, to) {
  size <- file.info(path, extra_cols = FALSE)$size
  total <- file.info(to, extra_cols = FALSE)$size
  trailer <- as.double(as.integer(file_tail(path, 8L)))
  if (size < 18 || length(trailer) < 8L) return(FALSE)
  crc <- sum(trailer[1:4] * 256^(0:3))
  last <- sum(trailer[5:8] * 256^(0:3))
  # A last stream of 4 GiB or more records its length modulo 2^32.
  for (n in seq(last, by = 2^32, length.out = max(0, (total - last) %/% 2^32 + 1))) {
    if (identical(file_crc32(to, skip = total - n), crc)) return(TRUE)
  }
  FALSE
}

# The CRC-32 of the file `path` after its first `skip` bytes, as a number.
file_crc32 <- function(path, skip = 0) {
  as.numeric(paste0("0x", digest::digest(file = path, algo = "crc32", serialize = FALSE,
    skip = skip)))
}

# bzip2: a stream ends with the 48-bit end-of-stream magic 0x177245385090,
# the 32-bit checksum of the stream, and 0 to 7 bits of padding to a byte.
# The magic is not byte-aligned, so the last 11 bytes are searched as bits
# (most significant bit first) for the magic at one of the 8 places that
# leave the checksum and the padding after it.
bzip2_ends_whole <- function(path) {
  tail <- file_tail(path, 11L)
  if (length(tail) < 10L) return(FALSE)
  bits <- as.integer(matrix(rawToBits(tail), 8L)[8:1, ])
  magic <- as.integer(matrix(rawToBits(as.raw(c(0x17, 0x72, 0x45, 0x38, 0x50, 0x90))),
    8L)[8:1, ])
  n <- length(bits)
  for (pad in 0:7) {
    from <- n - pad - 80L + 1L
    if (from >= 1L && identical(bits[from:(from + 47L)], magic)) return(TRUE)
  }
  FALSE
}

# xz: a stream ends with a 12-byte footer whose last two bytes are "YZ",
# possibly followed by stream padding (NUL bytes in groups of four); the
# footer's stream flags repeat those of the header.
xz_ends_whole <- function(path) {
  tail <- file_tail(path, 4096L)
  n <- length(tail)
  while (n >= 4L && all(tail[(n - 3L):n] == as.raw(0L))) n <- n - 4L
  if (n < 12L || !identical(tail[(n - 1L):n], charToRaw("YZ"))) return(FALSE)
  head <- readBin(path, "raw", 8L)
  identical(tail[(n - 3L):(n - 2L)], head[7:8])
}

# The size and modification time of the file `path`, to tell whether it
# changed while a reader read it (NULL for an empty file and for what is not
# a regular file, such as a pipe, which is read once into a copy).
file_stamp <- function(path) {
  info <- file.info(path, extra_cols = FALSE)
  if (is.na(info$size) || info$size == 0 || isTRUE(info$isdir)) return(NULL)
  list(size = info$size, mtime = as.double(info$mtime))
}

# An error naming `arg` when the file `path` no longer has the `stamp` it had
# before it was read: its rows may mix two versions, or stop short.
check_stamp <- function(path, stamp, shown, arg = "file", call = sys.call(-1)) {
  if (is.null(stamp)) return(invisible())
  now <- file_stamp(path)
  if (!identical(now, stamp)) {
    stop_arg(arg, paste0("changed while it was read ('", shown, "'): read it again once ",
      "nothing writes to it."), call, "input")
  }
  invisible()
}
