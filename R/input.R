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

# A tar header block: the POSIX magic "ustar" at byte 257, or, for the old
# format without it, a header checksum that adds up (the sum of the block's
# bytes, its checksum field counted as blanks, stored as octal digits).
is_tar_header <- function(head) {
  if (length(head) < 512L) return(FALSE)
  if (identical(head[258:262], charToRaw("ustar"))) return(TRUE)
  field <- rawToChar(head[149:156][head[149:156] != as.raw(0)])
  field <- trimws(field)
  if (!grepl("^[0-7]{1,7}$", field)) return(FALSE)
  bytes <- as.integer(head[1:512])
  bytes[149:156] <- 32L
  sum(bytes) == strtoi(field, 8L)
}

input_label <- c(gzip = "gzip-compressed", bzip2 = "bzip2-compressed",
  xz = "xz-compressed", zstd = "zstd-compressed")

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

  if (!regular) {
    # A pipe, FIFO or device reports no size (as does an empty file, whose
    # copy is as empty): its bytes are read once, into the copy.
    input_copy(file(path, raw = TRUE), copy, function(msg) {
      stop_arg(arg, paste0("could not be read (", shown, "): ", msg), call)
    })
    path <- copy
    head <- readBin(path, "raw", 512L)
  }
  kind <- input_kind(head)
  if (kind == "text") return(path)
  if (kind %in% c("zip", "tar")) {
    stop_arg(arg, paste0("is a ", kind, " archive (", shown, "), not a dump table: ",
      "read the dump in an archive with read_taxdump()."), call)
  }
  if (kind == "7z") {
    stop_arg(arg, paste0("is a 7z archive (", shown, "), not a dump table: ",
      "unpack it first."), call)
  }
  if (kind == "zstd") {
    stop_arg(arg, paste0("is zstd-compressed (", shown, "), which R cannot ",
      "decompress: decompress it first (zstd -d)."), call)
  }

  input_decompress(path, kind, plain, function(msg) {
    stop_arg(arg, paste0(input_failure(msg, paste("a truncated or corrupt", kind, "file")),
      " (", shown, "): ", msg), call)
  })
  unlink(copy)
  inner <- input_kind(readBin(plain, "raw", 512L))
  if (inner %in% c("tar", "zip")) {
    stop_arg(arg, paste0("is a ", input_label[[kind]], " ", inner, " archive (",
      shown, "), not a dump table: read the dump in an archive with read_taxdump()."),
      call)
  }
  if (inner %in% names(input_label)) {
    stop_arg(arg, paste0("is compressed twice (", shown, "): decompress it first."),
      call)
  }
  plain
}

# Copies everything `con` (an unopened connection) yields into the file
# `to`, one block at a time. `fail` gets the message of an error or warning
# of the connection.
input_copy <- function(con, to, fail) {
  out <- file(to, "wb")
  on.exit(close(out))
  msg <- tryCatch({
    open(con, "rb")
    on.exit(close(con), add = TRUE)
    repeat {
      block <- readBin(con, "raw", input_block)
      if (!length(block)) break
      writeBin(block, out)
    }
    NULL
  }, warning = conditionMessage, error = conditionMessage)
  if (!is.null(msg)) fail(msg)
  invisible(to)
}

# Decompresses the file `path` of `kind` into `to`. The system's program
# reads its own input and reports damage; without one, R's connection does
# the work, and the end of the stream is checked.
input_decompress <- function(path, kind, to, fail,
                             program = Sys.which(input_program[[kind]])) {
  if (nzchar(program)) {
    messages <- tempfile("morvane-input-")
    on.exit(unlink(messages))
    status <- suppressWarnings(system2(program, c("-dc", shQuote(path)),
      stdout = to, stderr = messages))
    if (!identical(as.integer(status), 0L)) {
      said <- trimws(readLines(messages, warn = FALSE))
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
    gzip = gzip_length_matches(path, to),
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

# gzip: the length in the stream's trailer (modulo 2^32) is that of the
# decompressed copy `to`.
gzip_length_matches <- function(path, to) {
  size <- file.info(path, extra_cols = FALSE)$size
  stored <- sum(as.double(as.integer(file_tail(path, 4L))) * 256^(0:3))
  size >= 18 && stored == file.info(to, extra_cols = FALSE)$size %% 2^32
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
      "nothing writes to it."), call)
  }
  invisible()
}

# What a failed decompression or extraction, whose tool said `msg`, means
# for the user: the tool was stopped from outside, the temporary folder could
# not take the output, or the input (`what`) is damaged.
input_failure <- function(msg, what) {
  if (any(grepl("was stopped", msg, fixed = TRUE))) return("could not be unpacked")
  if (any(grepl("No space left|Disk quota|Cannot write|Cannot open|Permission denied|Read-only file system",
    msg, ignore.case = TRUE))) {
    paste0("could not be unpacked into the temporary folder ", tempdir(),
      " (is it full?), although it may well be intact")
  } else {
    paste("is", what)
  }
}
