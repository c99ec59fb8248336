# R's own reader of tar archives, for R's internal tar (TAR=internal), tars
# other than GNU tar, and GNU tar without the program its compression
# needs: ustar, pax (extended and global headers; only path and size are
# used, other keywords are ignored) and GNU (long names; sparse members are
# not expanded and so count as non-regular). Each regular member wanted is
# copied, exactly its listed size, into a file of ours and read at once;
# the rest of the stream is then read to its end, so that the checks of the
# decompressing connection (gzip's CRC-32) run on every byte.

# The largest pax extended header or GNU long name that is read: names and
# attributes are far smaller; more is a damaged or hostile archive.
tar_extended_max <- 67108864

taxdump_untar_internal <- function(full, kind, out, col, budget, fail) {
  con <- if (kind == "tar") file(full, "rb") else input_connection[[kind]](full, "rb")
  on.exit(close(con))
  s <- tar_stream(con, fail)
  padding <- function(size) (512 - size %% 512) %% 512
  n <- 0L
  ext <- list()  # what pax and GNU long-name headers say of the next member
  repeat {
    h <- s$upto(512L)
    if (length(h) < 512L) {
      fail(if (length(h)) "the archive ends inside a header" else
        "the archive ends without its end-of-archive block")
    }
    if (all(h == as.raw(0L))) break
    if (!tar_checksum_ok(h)) fail("a member's header is damaged (its checksum is wrong)")
    type <- if (h[157L] == as.raw(0L)) "0" else rawToChar(h[157L])
    size <- tar_number(h[125:136])
    if (is.na(size)) fail("a member's header holds no valid size")
    if (type %in% c("x", "g", "L", "K")) {
      if (size > tar_extended_max) fail("a member's extended header is too large")
      data <- s$take(size)
      s$skip(padding(size))
      ext <- tar_extended(ext, type, data, fail)
      next
    }
    name <- tar_member_name(h, ext)
    if (type == "S") {
      # Old GNU sparse members: further maps in blocks of their own.
      more <- h[483L] != as.raw(0L)
      while (more) more <- s$take(512L)[505L] != as.raw(0L)
    }
    if (!is.null(ext$size)) size <- ext$size
    w <- if (could_be_table(name, col$tables)) {
      col$want(escape_name(name), tar_kind(type, isTRUE(ext$sparse)))
    }
    ext <- list()
    if (is.null(w)) {
      s$skip(size + padding(size))
    } else {
      n <- n + 1L
      f <- file.path(out, paste0("m", n))
      what <- paste0("'", w$name, "'")
      budget$admit(size, what)
      if (!s$copy(size, f)) budget$full(what, size)
      s$skip(padding(size))
      col$take(w, f)
    }
  }
  # The rest of the stream, to its end, where the decompressor checks it.
  s$drain()
  tar_stream_whole(full, kind, s$read(), fail)
  invisible()
}

# The archive's bytes from the connection `con`, read a block at a time
# into a buffer, so that the many small reads of headers cost no call of
# the connection each:
#   upto(n)       at most n bytes (fewer at the end)
#   take(n)       exactly n bytes, or the error that the archive ends
#   skip(n)       n bytes passed over
#   copy(n, to)   n bytes written to the new file `to`; FALSE when they
#                 could not all be written (a full disk)
#   drain()       the rest, read and dropped
#   read()        how many bytes the connection has given
# A warning of the connection (damaged data, a CRC that does not match) is
# an error through `fail`.
# Bytes read ahead for headers: a hundred small members' worth, while a
# large member's bytes mostly go from the connection to its file directly.
tar_buffer_block <- 65536L

tar_stream <- function(con, fail) {
  buf <- raw(0)
  at <- 1L
  total <- 0
  fill <- function(n) {
    # The error handler encloses the warning handler, so the error that
    # fail() raises for a warning passes it as it is.
    b <- tryCatch(readBin(con, "raw", n), warning = function(w) fail(conditionMessage(w)),
      error = function(e) if (inherits(e, "morvane_error")) stop(e) else
        fail(conditionMessage(e)))
    total <<- total + length(b)
    b
  }
  # At least `n` bytes ahead in the buffer, where the stream has them.
  ahead <- function(n) {
    left <- length(buf) - at + 1L
    if (left < n) {
      buf <<- c(if (left > 0L) buf[at:length(buf)], fill(max(n - left, tar_buffer_block)))
      at <<- 1L
    }
    invisible()
  }
  upto <- function(n) {
    ahead(n)
    end <- min(length(buf), at + n - 1L)
    b <- if (end >= at) buf[at:end] else raw(0)
    at <<- end + 1L
    b
  }
  take <- function(n) {
    b <- upto(n)
    if (length(b) < n) fail("the archive ends inside a member")
    b
  }
  # Large spans: what the buffer holds, then blocks read straight from the
  # connection, never copied into the buffer.
  each_block <- function(n, use) {
    left <- length(buf) - at + 1L
    if (left > 0L && n > 0) {
      k <- as.integer(min(n, left))
      use(if (at == 1L && k == length(buf)) buf else buf[at:(at + k - 1L)])
      at <<- at + k
      n <- n - k
    }
    while (n > 0) {
      want <- min(n, input_block)
      b <- fill(want)
      if (length(b) < want) fail("the archive ends inside a member")
      use(b)
      n <- n - want
    }
  }
  skip <- function(n) {
    if (n <= length(buf) - at + 1L) at <<- at + as.integer(n) else each_block(n, function(b) NULL)
    invisible()
  }
  copy <- function(n, to) {
    o <- file(to, "wb")
    ok <- tryCatch({
      each_block(n, function(b) write_block(b, o))
      TRUE
    }, error = function(e) {
      if (inherits(e, "morvane_error") && !inherits(e, "morvane_error_short_write")) stop(e)
      FALSE
    }, finally = close(o))
    ok && identical(file.info(to, extra_cols = FALSE)$size, n)
  }
  drain <- function() {
    at <<- length(buf) + 1L
    while (length(fill(input_block))) NULL
  }
  list(upto = upto, take = take, skip = skip, copy = copy, drain = drain,
    read = function() total)
}

# What pax and GNU long-name headers (`type`, their `data`) say of the next
# member, added to `ext`.
tar_extended <- function(ext, type, data, fail) {
  if (type == "x") {
    pax <- tar_pax(data)
    if (is.null(pax)) fail("a member's pax header is damaged")
    if (!is.null(pax$path)) ext$path <- pax$path
    if (!is.null(pax$size)) {
      ext$size <- tar_decimal(pax$size)
      if (is.na(ext$size)) fail("a member's pax header holds no valid size")
    }
    if (any(startsWith(names(pax), "GNU.sparse."))) ext$sparse <- TRUE
  } else if (type == "L") {
    ext$long <- tar_string(data)
  }
  ext
}

# A member's name (raw): from a pax or GNU long-name header before it, or
# its own header's, with the POSIX ustar prefix where there is one (GNU
# tar's own format keeps other fields there).
tar_member_name <- function(h, ext) {
  if (!is.null(ext$path)) return(ext$path)
  if (!is.null(ext$long)) return(ext$long)
  base <- tar_string(h[1:100])
  if (identical(h[258:263], c(charToRaw("ustar"), as.raw(0L))) && h[346L] != as.raw(0L)) {
    c(tar_string(h[346:500]), charToRaw("/"), base)
  } else {
    base
  }
}

# R's connections stop quietly where a compressed stream is cut short, so
# the file's end is checked: for gzip, the length that its trailer records
# is that of the `read` bytes the stream gave. A file of several gzip
# streams records only its last one's: where the gzip program is there, it
# tests the whole file instead.
tar_stream_whole <- function(full, kind, read, fail) {
  ok <- switch(kind,
    tar = TRUE,
    gzip = {
      trailer <- as.double(as.integer(file_tail(full, 4L)))
      (length(trailer) == 4L && sum(trailer * 256^(0:3)) == read %% 2^32) ||
        (nzchar(Sys.which("gzip")) && identical(suppressWarnings(system2("gzip",
          c("-t", shQuote(program_path(full))), stdout = FALSE, stderr = FALSE)), 0L))
    },
    bzip2 = bzip2_ends_whole(full),
    xz = xz_ends_whole(full))
  if (!ok) fail(paste("the", kind, "stream is cut short or damaged at its end"))
  invisible()
}

# What a member of tar type `type` is: "file", "dir", or what else. Types
# that POSIX leaves unknown are regular files, as GNU tar takes them.
tar_kind <- function(type, sparse) {
  if (sparse) return("a sparse file")
  switch(type, `0` = , `7` = "file", `5` = , D = "dir", `1` = "a hard link",
    `2` = "a symbolic link", `3` = "a character device", `4` = "a block device",
    `6` = "a FIFO", S = "a sparse file", V = "a volume label",
    M = "the rest of a member from another volume", N = "an old GNU long name",
    "file")
}

# A pax decimal value (raw), or NA.
tar_decimal <- function(value) {
  s <- rawToChar(value)
  if (!grepl("^[0-9]{1,18}$", s)) NA_real_ else as.numeric(s)
}

# The records of a pax extended header ("<length> <key>=<value>\n" each),
# as a list of raw values named by key; NULL when they do not parse.
tar_pax <- function(data) {
  out <- list()
  pos <- 1L
  n <- length(data)
  while (pos <= n) {
    sp <- match(as.raw(0x20L), data[pos:min(n, pos + 20L)])
    if (is.na(sp) || sp < 2L) return(NULL)
    len <- suppressWarnings(as.integer(rawToChar(data[pos:(pos + sp - 2L)])))
    if (is.na(len) || len <= sp || pos + len - 1L > n || data[pos + len - 1L] != as.raw(10L)) {
      return(NULL)
    }
    rec <- data[(pos + sp):(pos + len - 2L)]
    eq <- match(as.raw(0x3dL), rec)
    if (is.na(eq) || eq < 2L) return(NULL)
    out[[rawToChar(rec[seq_len(eq - 1L)])]] <- rec[-seq_len(eq)]
    pos <- pos + len
  }
  out
}
