# The zip reader: the central directory read here in one pass, the copy of
# each table nearest the top chosen from it before anything is written, and
# each chosen member's bytes taken from its local header on: stored ones
# copied, deflated ones inflated by R's gzip connection from a gzip stream
# made of the member's raw deflate data and the CRC-32 and size that the
# directory records, so that both are checked, and never beyond the size
# recorded (a zip bomb records a small one).

zip_sig <- list(local = as.raw(c(0x50, 0x4b, 0x03, 0x04)),
  central = as.raw(c(0x50, 0x4b, 0x01, 0x02)), end = as.raw(c(0x50, 0x4b, 0x05, 0x06)),
  locator = as.raw(c(0x50, 0x4b, 0x06, 0x07)), end64 = as.raw(c(0x50, 0x4b, 0x06, 0x06)))

# Little-endian unsigned numbers of `width` bytes of `b` at the (1-based)
# positions `at`, for many positions at once.
le_at <- function(b, at, width) {
  v <- numeric(length(at))
  for (k in rev(seq_len(width))) v <- v * 256 + as.integer(b[at + k - 1L])
  v
}

# The bytes `offset` (0-based) to `offset + n` of the open connection `con`.
zip_bytes <- function(con, offset, n, fail) {
  seek(con, offset)
  b <- readBin(con, "raw", n)
  if (length(b) < n) fail("the archive ends early")
  b
}

# The end of central directory record: the count, size and offset of the
# directory. A comment (up to 64 KiB) may follow the record and may itself
# hold its signature, so the record taken is the last one whose comment
# reaches the end of the file exactly and whose directory ends where it
# begins (or a zip64 locator sits before it).
zip_end_record <- function(con, size, fail) {
  from <- max(0, size - 65557)
  tail <- zip_bytes(con, from, size - from, fail)
  at <- grepRaw(zip_sig$end, tail, fixed = TRUE, all = TRUE)
  at <- at[at + 21L <= length(tail)]
  if (!length(at)) fail("the archive has no central directory")
  exact <- at[le_at(tail, at + 20L, 2L) == length(tail) - (at + 21L)]
  fits <- exact[le_at(tail, exact + 12L, 4L) + le_at(tail, exact + 16L, 4L) == from + exact - 1 |
    vapply(exact, function(e) e > 20L && identical(tail[e - 20:17], zip_sig$locator), TRUE)]
  end <- utils::tail(if (length(fits)) fits else if (length(exact)) exact else at, 1L)
  rec <- list(count = le_at(tail, end + 10L, 2L), cd_size = le_at(tail, end + 12L, 4L),
    cd_at = le_at(tail, end + 16L, 4L), end_at = from + end - 1)
  if (rec$count == 65535 || rec$cd_size == 4294967295 || rec$cd_at == 4294967295) {
    # Zip64: a locator just before the end record points at a larger one.
    loc <- end - 20L
    if (loc < 1L || !identical(tail[loc + 0:3], zip_sig$locator)) {
      fail("the archive's zip64 directory is missing")
    }
    big <- zip_bytes(con, le_at(tail, loc + 8L, 8L), 56L, fail)
    if (!identical(big[1:4], zip_sig$end64)) fail("the archive's zip64 directory is damaged")
    rec$count <- le_at(big, 33L, 8L)
    rec$cd_size <- le_at(big, 41L, 8L)
    rec$cd_at <- le_at(big, 49L, 8L)
  }
  if (rec$cd_at + rec$cd_size > rec$end_at) fail("the archive's central directory is damaged")
  rec
}

# The central directory of the zip archive `full`: one row for each member
# whose name ends with one of `tables`, with name (raw bytes, in a list),
# size (uncompressed) and csize (compressed, as recorded), crc (its
# CRC-32), offset (of its local header), method, flags, kind (as
# tar_kind(): from the Unix mode that zip programs on Unix record); and
# `cd_at`, where the directory begins. Members whose data overlap (one
# local header under two entries: a zip bomb's trick) are an error.
zip_directory <- function(full, tables, fail) {
  size <- file.info(full, extra_cols = FALSE)$size
  con <- file(full, "rb")
  on.exit(close(con))
  rec <- zip_end_record(con, size, fail)
  cd <- if (rec$cd_size > 0) zip_bytes(con, rec$cd_at, rec$cd_size, fail) else raw(0)
  starts <- zip_entry_starts(cd, rec$count, fail)
  if (any(le_at(cd, starts, 4L) != 0x02014b50)) {
    fail("the archive's central directory is damaged")
  }
  nlen <- le_at(cd, starts + 28L, 2L)
  elen <- le_at(cd, starts + 30L, 2L)
  z <- list(flags = le_at(cd, starts + 8L, 2L), method = le_at(cd, starts + 10L, 2L),
    crc = le_at(cd, starts + 16L, 4L), csize = le_at(cd, starts + 20L, 4L),
    size = le_at(cd, starts + 24L, 4L), offset = le_at(cd, starts + 42L, 4L),
    host = as.integer(cd[starts + 5L]), mode = le_at(cd, starts + 40L, 2L))
  big <- which(z$size == 4294967295 | z$csize == 4294967295 | z$offset == 4294967295)
  for (i in big) {
    # The zip64 extra field holds, in this order, those of the three that
    # are too large for their 32-bit field.
    wide <- c(z$size[i], z$csize[i], z$offset[i]) == 4294967295
    v <- zip64_values(cd[starts[i] + 46L + nlen[i] + seq_len(elen[i]) - 1L], wide)
    if (anyNA(v[wide])) fail("the archive's central directory is damaged")
    z$size[i] <- if (wide[1L]) v[1L] else z$size[i]
    z$csize[i] <- if (wide[2L]) v[2L] else z$csize[i]
    z$offset[i] <- if (wide[3L]) v[3L] else z$offset[i]
  }
  zip_overlaps(z$offset, 30 + nlen + z$csize, rec$cd_at, fail)
  keep <- which(zip_ends_with(cd, starts + 46L, nlen, tables))
  z <- lapply(z, `[`, keep)
  z$name <- lapply(keep, function(i) cd[starts[i] + 46L + seq_len(nlen[i]) - 1L])
  dir <- vapply(z$name, function(b) b[length(b)] == as.raw(0x2fL), TRUE)
  z$kind <- zip_kind(z$host, z$mode, dir)
  z$cd_at <- rec$cd_at
  z
}

# Where each of the `count` entries of the directory `cd` starts. Each
# length is known only once the entry before it is read, so this walk is
# the one loop, of a few additions per entry.
zip_entry_starts <- function(cd, count, fail) {
  n <- length(cd)
  if (count > n / 46) fail("the archive's central directory is damaged")
  starts <- integer(count)
  pos <- 1L
  for (i in seq_len(count)) {
    if (pos + 45L > n) fail("the archive's central directory is damaged")
    starts[i] <- pos
    pos <- pos + 46L + as.integer(cd[pos + 28L]) + 256L * as.integer(cd[pos + 29L]) +
      as.integer(cd[pos + 30L]) + 256L * as.integer(cd[pos + 31L]) +
      as.integer(cd[pos + 32L]) + 256L * as.integer(cd[pos + 33L])
  }
  if (pos - 1L != n) fail("the archive's central directory is damaged")
  starts
}

# Whether each name (its bytes at `from` in `cd`, `len` long) ends with one
# of `tables`: a few comparisons per table over all names at once.
zip_ends_with <- function(cd, from, len, tables) {
  hit <- logical(length(from))
  for (t in tables) {
    tb <- charToRaw(t)
    ok <- which(len >= length(tb))
    at <- from[ok] + len[ok] - length(tb)
    same <- rep.int(TRUE, length(ok))
    for (k in seq_along(tb)) same <- same & cd[at + k - 1L] == tb[k]
    hit[ok[same]] <- TRUE
  }
  hit
}

# The values of a zip64 extra field (`extra`, the raw extra fields of an
# entry) for the 32-bit fields that `wide` marks, NA where missing; the
# others keep their marker 4294967295 (NA).
zip64_values <- function(extra, wide) {
  out <- rep(NA_real_, 3L)
  e <- 1L
  while (e + 3L <= length(extra)) {
    id <- le_at(extra, e, 2L)
    len <- le_at(extra, e + 2L, 2L)
    if (id == 1 && e + 3L + len <= length(extra)) {
      k <- 0L
      for (j in which(wide)) {
        if (8L * (k + 1L) <= len) out[j] <- le_at(extra, e + 4L + 8L * k, 8L)
        k <- k + 1L
      }
      return(out)
    }
    e <- e + 4L + len
  }
  out
}

# Members whose bytes overlap one another or the directory: each member's
# local header and data (at least `span` bytes from `offset`) must end
# before the next member's local header, or the directory at `cd_at`,
# begins.
zip_overlaps <- function(offset, span, cd_at, fail) {
  if (!length(offset)) return(invisible())
  o <- order(offset)
  if (any(offset[o] + span[o] > c(offset[o][-1L], cd_at))) {
    fail(paste("two of the archive's members overlap (a zip bomb's trick), or a member",
      "runs into the central directory"))
  }
  invisible()
}

# What each member is, from the system that made it (3 and 19: Unix, whose
# mode sits in the high half of the external attributes) and whether its
# name ends in "/".
zip_kind <- function(host, mode, dir) {
  type <- ifelse(host %in% c(3L, 19L), (mode %/% 4096) %% 16, 0)
  kind <- c(`0` = "file", `8` = "file", `10` = "a symbolic link", `1` = "a FIFO",
    `2` = "a character device", `6` = "a block device", `12` = "a socket")[as.character(type)]
  kind[is.na(kind)] <- "not a regular file"
  kind[type == 4 | dir] <- "dir"
  unname(kind)
}

# The tables of the zip archive `full`, each chosen copy extracted into a
# file of ours and read: nearest the top first, so that a deeper copy is
# never even written.
taxdump_unzip <- function(full, out, col, budget, fail) {
  zd <- zip_directory(full, col$tables, fail)
  shown <- vapply(zd$name, escape_name, "")
  depth <- vapply(shown, function(s) member_place(s)$depth, 0L)
  con <- file(full, "rb")
  on.exit(close(con))
  for (i in order(depth)) {
    w <- col$want(shown[[i]], zd$kind[[i]])
    if (is.null(w)) next
    f <- file.path(out, paste0("z", i))
    zip_member_extract(con, zd, i, f, paste0("'", shown[[i]], "'"), budget, fail)
    col$take(w, f)
  }
  invisible()
}

# Member `i` of the directory `zd` extracted into `to`, its size and CRC-32
# checked against the directory's.
zip_member_extract <- function(con, zd, i, to, what, budget, fail) {
  if (bitwAnd(zd$flags[i], 1L) != 0) {
    fail(paste0(what, " is encrypted, which is not supported: unpack the archive with its ",
      "password first"))
  }
  if (!zd$method[i] %in% c(0, 8)) {
    fail(paste0(what, " is compressed with zip method ", zd$method[i], ", which is not ",
      "supported (only stored and deflated members are): unpack the archive first"))
  }
  local <- zip_bytes(con, zd$offset[i], 30L, fail)
  if (!identical(local[1:4], zip_sig$local)) fail(paste0("the local header of ", what, " is damaged"))
  from <- zd$offset[i] + 30 + le_at(local, 27L, 2L) + le_at(local, 29L, 2L)
  if (from + zd$csize[i] > zd$cd_at) fail(paste0(what, " runs into the central directory"))
  budget$admit(zd$size[i], what)
  if (zd$method[i] == 0) {
    if (zd$csize[i] != zd$size[i]) fail(paste0(what, " is stored, but its two sizes differ"))
    zip_copy(con, from, zd$csize[i], NULL, to, what, budget, fail)
  } else {
    # Inflated through a gzip stream of the raw deflate data: the gzip
    # header, the data, the CRC-32 and the size modulo 2^32.
    gz <- paste0(to, ".gz")
    on.exit(unlink(gz))
    head <- as.raw(c(0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff))
    tail <- c(zip_le_bytes(zd$crc[i]), zip_le_bytes(zd$size[i] %% 2^32))
    zip_copy(con, from, zd$csize[i], list(head, tail), gz, what, budget, fail)
    zip_inflate(gz, to, zd$size[i], what, budget, fail)
    unlink(gz)
  }
  if (!identical(file.info(to, extra_cols = FALSE)$size, zd$size[i])) {
    fail(paste0(what, " came out shorter or longer than the archive records"))
  }
  if (zd$method[i] == 0 && !identical(file_crc32(to), zd$crc[i])) {
    fail(paste0("the bytes of ", what, " differ from the CRC-32 that the archive records"))
  }
  invisible()
}

zip_le_bytes <- function(x) as.raw(x %/% 256^(0:3) %% 256)

# `n` bytes of `con` from `offset` copied into the new file `to`, between
# the raw vectors `around` (a head and a tail, or NULL), checked once
# written.
zip_copy <- function(con, offset, n, around, to, what, budget, fail) {
  seek(con, offset)
  o <- file(to, "wb")
  left <- n
  written <- tryCatch({
    if (!is.null(around)) write_block(around[[1L]], o)
    while (left > 0) {
      b <- readBin(con, "raw", min(left, input_block))
      if (!length(b)) break
      write_block(b, o)
      left <- left - length(b)
    }
    if (!is.null(around)) write_block(around[[2L]], o)
    TRUE
  }, error = function(e) FALSE, finally = close(o))
  if (left > 0) fail(paste("the archive ends inside", what))
  want <- n + if (is.null(around)) 0 else length(around[[1L]]) + length(around[[2L]])
  if (!written || !identical(file.info(to, extra_cols = FALSE)$size, want)) {
    budget$full(what, want)
  }
  invisible()
}

# The gzip stream `gz` inflated into `to`, an error as soon as it gives more
# than the `size` bytes recorded, or when the connection finds its CRC-32
# wrong (a warning of R's), or it ends short.
zip_inflate <- function(gz, to, size, what, budget, fail) {
  con <- gzfile(gz, "rb")
  o <- file(to, "wb")
  got <- 0
  said <- tryCatch({
    repeat {
      b <- readBin(con, "raw", input_block)
      if (!length(b)) break
      got <- got + length(b)
      if (got > size) break
      write_block(b, o)
    }
    NULL
  }, warning = conditionMessage, error = conditionMessage,
  finally = {
    close(o)
    close(con)
  })
  if (identical(said, "short write")) budget$full(what, size)
  if (!is.null(said)) fail(paste0(what, " does not inflate to what the archive records: ", said))
  if (got > size) fail(paste0(what, " inflates to more than the ", size, " bytes the archive records"))
  invisible()
}
