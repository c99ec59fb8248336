# The tables of a taxdump archive: tar (plain, or compressed with gzip,
# bzip2 or xz) or zip.
#
# An archive is hostile until checked. Only regular-file members are ever
# extracted, and each into a file that this code names itself inside the
# caller's temporary folder: nothing is created, written or followed at a
# path that a member names, so links, devices, FIFOs and names that lead
# out of the archive (absolute, or with a ".." component) do nothing. A
# member named like one of the tables that is anything but a regular file,
# or that has such a name, is an error; other members are never looked at.
#
# Three extractors report the members named like a table to one collector
# (taxdump_collector()), which decides which copy of each table is read:
#   GNU tar     a child process, whose --to-command copies each regular
#               member into a file of ours; its listing arrives through a
#               pipe, and each table is read while tar unpacks the next;
#   R's reader  of tar headers over a decompressing connection, for R's
#               own tar (TAR=internal) and tars other than GNU tar;
#   zip         the central directory read here, each chosen member then
#               unzipped alone into a folder of its own.
#
# Member names are handled in an escaped form, bytes outside printable
# ASCII written as backslash escapes as GNU tar's --quoting-style=escape
# does, so that any name compares, splits and prints safely.

# Extracts the tables of the archive `full` (`path` as the user gave it)
# that `readers` read into the empty folder `tmp`, and reads each with its
# reader; their results, named by table, where the archive holds the table.
taxdump_extract <- function(full, path, tmp, readers, call) {
  shown <- paste0("'", path, "'")
  size <- file.info(full, extra_cols = FALSE)$size
  # A FIFO or a device reports no size; neither is read, so that nothing
  # waits for a writer or copies without end.
  head <- if (!is.na(size) && size > 0) readBin(full, "raw", 512L) else raw(0)
  kind <- if (length(head)) input_kind(head) else "empty"
  packed <- kind
  if (kind %in% names(input_connection)) {
    # A compressed file is an archive when what it holds starts with a tar
    # header.
    con <- input_connection[[kind]](full, "rb")
    inner <- tryCatch(readBin(con, "raw", 512L), warning = function(w) raw(0),
      error = function(e) raw(0))
    close(con)
    packed <- if (is_tar_header(inner)) "tar" else paste(kind, "file")
  }
  if (!packed %in% c("tar", "zip")) {
    what <- switch(packed, text = "a file", `gzip file` = , `bzip2 file` = ,
      `xz file` = paste("a", input_label[[kind]], "file"),
      zstd = "a zstd-compressed file, which R cannot decompress,",
      empty = "empty, or not a regular file (a FIFO or a device),",
      paste("a", packed, "archive"))
    stop_arg("path", paste0("is neither a dump folder nor an archive of one: ", shown,
      " is ", what, ". Give the folder or the .tar.gz, .tar or .zip archive that ",
      "holds nodes.dmp (read a single table with read_taxonomy(), name_index() or ",
      "read_dmp())."), call)
  }
  out <- file.path(tmp, "dump")
  dir.create(out)
  fail <- function(msg) {
    what <- paste("a truncated or corrupt", if (kind %in% c("zip", "tar")) kind else
      paste(kind, "tar"), "archive")
    stop_arg("path", paste0(input_failure(msg, what), " (", shown, "): ", msg), call)
  }
  col <- taxdump_collector(readers, shown, call)
  if (packed == "zip") {
    taxdump_unzip(full, out, col, fail)
  } else {
    tar <- taxdump_tar()
    if (tar$gnu) {
      taxdump_untar_gnu(full, tar$tar, out, col, fail, call)
    } else {
      taxdump_untar_internal(full, kind, out, col, fail)
    }
  }
  col$result()
}

# Where a member belongs, from its escaped name: the last component (the
# table it would be), how many folders deep it is ("." and empty
# components do not count), and why it is unsafe, or NA.
member_place <- function(name) {
  parts <- strsplit(name, "/", fixed = TRUE)[[1L]]
  unsafe <- if (startsWith(name, "/")) "is absolute" else
    if (".." %in% parts) "climbs out of its folder" else NA_character_
  parts <- parts[nzchar(parts) & parts != "."]
  list(table = if (length(parts)) parts[length(parts)] else "",
    depth = length(parts) - 1L, unsafe = unsafe)
}

# A member name's bytes in the escaped form: printable ASCII as it is, a
# backslash doubled, newline and tab as \n and \t, other bytes as octal.
escape_name <- function(bytes) {
  i <- as.integer(bytes)
  out <- sprintf("\\%03o", i)
  plain <- i >= 32L & i < 127L
  out[plain] <- intToUtf8(i[plain], multiple = TRUE)
  out[i == 92L] <- "\\\\"
  out[i == 10L] <- "\\n"
  out[i == 9L] <- "\\t"
  paste(out, collapse = "")
}

# Decides, member by member, which copy of each table is read: the one
# nearest the top of the archive's folders. Two copies at that depth are
# an error (which one is meant cannot be told), found once the whole
# archive is seen, as a copy nearer the top may still come. A table as
# anything but a regular file, or under an unsafe name, is an error at
# once, whatever its depth.
#   want(name, kind)  for a member of escaped `name` and `kind` ("file",
#                     "dir", or what else it is, e.g. "a symbolic link"):
#                     NULL when it is not to be read, else what take() needs
#   take(w, file)     reads the extracted copy `file`, then removes it
#   result()          the results by table, once every member is seen
taxdump_collector <- function(readers, shown, call) {
  tables <- names(readers)
  got <- list()
  none <- stats::setNames(rep(NA_character_, length(tables)), tables)
  best <- stats::setNames(rep(NA_integer_, length(tables)), tables)
  chosen <- none
  twin <- none
  refuse <- function(m, name, why) {
    stop_arg("path", paste0("holds a ", m, " that ", why, " ('", name, "' in ", shown,
      "): only regular files under names inside the archive are read."), call)
  }
  want <- function(name, kind) {
    place <- member_place(name)
    m <- place$table
    if (!m %in% tables || identical(kind, "dir")) return(NULL)
    if (!is.na(place$unsafe)) refuse(m, name, paste("has a name that", place$unsafe))
    if (!identical(kind, "file")) refuse(m, name, paste("is not a regular file but", kind))
    d <- place$depth
    if (!is.na(best[[m]]) && best[[m]] < d) return(NULL)
    if (!is.na(best[[m]]) && best[[m]] == d) {
      if (is.na(twin[[m]])) twin[[m]] <<- name
      return(NULL)
    }
    list(table = m, depth = d, name = name)
  }
  take <- function(w, file) {
    got[[w$table]] <<- readers[[w$table]](file)
    unlink(file)
    best[[w$table]] <<- w$depth
    chosen[[w$table]] <<- w$name
    twin[[w$table]] <<- NA_character_
  }
  result <- function() {
    dup <- which(!is.na(twin))
    if (length(dup)) {
      m <- tables[dup[1L]]
      stop_arg("path", paste0("holds ", m, " twice at the same depth ('", chosen[[m]],
        "' and '", twin[[m]], "' in ", shown, "): which one to read cannot be told."),
        call)
    }
    if (is.null(got[["nodes.dmp"]])) {
      stop_arg("path", paste0("is an archive without nodes.dmp (", shown, "): it must ",
        "hold the nodes.dmp of a taxonomy dump, at its top or in a folder."), call)
    }
    got[intersect(tables, names(got))]
  }
  list(tables = tables, want = want, take = take, result = result)
}

# The tar program to run ("internal" for R's own reader: the setting of
# TAR, or no tar found), and whether it is GNU tar, the only tar whose
# options for a safe extraction are relied on; asked once per program.
taxdump_tar <- local({
  known <- NULL
  function() {
    tar <- gsub("^[\"']|[\"']$", "", Sys.getenv("TAR"))
    if (!nzchar(tar)) tar <- "tar"
    if (tar != "internal") tar <- unname(Sys.which(tar))
    if (!nzchar(tar)) tar <- "internal"
    if (!identical(known$tar, tar)) {
      said <- if (tar != "internal" && .Platform$OS.type == "unix") {
        suppressWarnings(tryCatch(system2(tar, "--version", stdout = TRUE,
          stderr = FALSE), error = function(e) character(0)))
      }
      known <<- list(tar = tar, gnu = any(grepl("GNU tar", said, fixed = TRUE)))
    }
    known
  }
})

# The command that GNU tar runs for each regular member it extracts (and
# only for those), the member's bytes on its input. For a table it says
# that it has begun, copies them into a new file of the folder
# MORVANE_TAXDUMP_OUT, then names that file and the size tar gave; other
# members are read through and dropped.
gnu_tar_command <- function(tables) {
  paste0("case \"${TAR_FILENAME##*/}\" in ", paste(tables, collapse = "|"),
    ") ;; *) exec cat > /dev/null ;; esac; printf '\\tB\\n' && ",
    "f=$(mktemp \"$MORVANE_TAXDUMP_OUT/m.XXXXXXXX\") && cat > \"$f\" && ",
    "printf '\\t%s\\t%s\\n' \"${f##*/}\" \"$TAR_SIZE\"")
}

# GNU tar in a child process, reading the archive once. It lists, escaped,
# each member whose last component matches one pattern that every table
# matches (--no-anchored: after any folder), before it deals with it.
# (Naming the tables themselves would make each table that a dump lacks an
# error, from which tar's warnings could then not be told apart.) For a
# regular member the lines of the command above follow; tar flushes its
# listing before it runs the command, so that the one pipe holds both in
# order, and a member listed without the command's "begun" line is not a
# regular file. Names are taken as they are (-P), as nothing is written at
# them. Each table is read as soon as its copy is complete. tar is
# stopped, with what it started, however the call ends (the process tree
# is found by processx's mark in its environment, not on every garbage
# collection), and is supervised so that it also ends when R is killed.
taxdump_untar_gnu <- function(full, tar, out, col, fail, call) {
  tables <- col$tables
  proc <- new.env()
  on.exit(suspendInterrupts(taxdump_stop(proc$p)))
  suspendInterrupts(proc$p <- processx::process$new(tar,
    c("-x", "-v", "-f", full, "--force-local", "-P", "--no-recursion", "--no-anchored",
      "--wildcards", "--no-wildcards-match-slash", "--quoting-style=escape",
      paste0("--to-command=", gnu_tar_command(tables)), "--", tar_pattern(tables)),
    stdout = "|", stderr = "|", env = c("current", LC_ALL = "C",
      MORVANE_TAXDUMP_OUT = normalizePath(out)),
    supervise = TRUE, cleanup = TRUE))
  p <- proc$p

  said <- character(0)
  listen <- function(block) {
    p$poll_io(if (block) 1000L else 0L)
    said <<- utils::head(unique(c(said, p$read_error_lines())), 100L)
    p$read_output_lines()
  }
  ended <- function() !p$is_incomplete_output() && !p$is_incomplete_error()
  # tar's verdict, once it has closed its pipes: NULL, or its error.
  verdict <- function() {
    while (!ended()) listen(TRUE)
    if (is.null(p$wait(10000)$get_exit_status())) {
      p$kill_tree()
      fail("tar did not exit once it had closed its output")
    }
    tar_verdict(p$get_exit_status(), said, tables)
  }
  damaged <- function(msg) {
    v <- verdict()
    fail(if (is.null(v)) msg else v)
  }

  pending <- NULL
  settle <- function() {
    # The member listed last, once the next line says how it went.
    if (!is.null(pending) && !pending$begun) col$want(pending$name, "a link, device or FIFO")
    pending <<- NULL
  }
  repeat {
    lines <- listen(TRUE)
    for (line in lines) {
      if (!startsWith(line, "\t")) {
        settle()
        if (endsWith(line, "/")) col$want(line, "dir") else pending <- list(name = line,
          begun = FALSE)
      } else if (line == "\tB") {
        if (is.null(pending) || pending$begun) damaged("tar's listing could not be followed")
        pending$begun <- TRUE
      } else {
        rec <- strsplit(line, "\t", fixed = TRUE)[[1L]]
        if (is.null(pending) || !pending$begun || length(rec) != 3L ||
            !grepl("^m\\.[A-Za-z0-9]+$", rec[2L])) {
          damaged("tar's listing could not be followed")
        }
        f <- file.path(out, rec[2L])
        if (!identical(file.info(f, extra_cols = FALSE)$size, as.numeric(rec[3L]))) {
          damaged(paste0("'", pending$name, "' came out shorter or longer than listed"))
        }
        w <- col$want(pending$name, "file")
        pending <- NULL
        if (is.null(w)) {
          unlink(f)
        } else {
          # A reader's error stands, unless tar has already failed.
          tryCatch(col$take(w, f), error = function(e) {
            if (!p$is_alive()) {
              v <- verdict()
              if (!is.null(v)) fail(v)
            }
            stop(e)
          })
        }
      }
    }
    if (ended()) break
  }
  v <- verdict()
  if (!is.null(v)) fail(v)
  if (!is.null(pending) && pending$begun) fail(paste0("tar did not finish '", pending$name, "'"))
  settle()
  # Warnings that tar gave on an archive it read through.
  for (w in tar_warnings(said, tables)) warning(simpleWarning(w, call))
  invisible()
}

# Stops the process `p` (and what it started) if it is still running, and
# waits a bounded moment for it to go.
taxdump_stop <- function(p) {
  if (is.null(p) || !p$is_alive()) return(invisible())
  tryCatch(p$kill_tree(), error = function(e) p$kill())
  p$wait(5000)
  invisible()
}

# One shell pattern that the names of all `tables` match (and few others):
# their first letters, anything without a slash, and their common ending.
tar_pattern <- function(tables) {
  paste0("[", paste(unique(substr(tables, 1L, 1L)), collapse = ""), "]*.dmp")
}

# tar's messages that are not news: no member matched the pattern (then
# there is no nodes.dmp, which is reported as such), and the summary.
tar_benign <- function(said, tables) {
  grepl(": \\[[a-z]+\\]\\*\\.dmp: Not found in archive$", said) |
    grepl("Exiting with failure status due to previous errors$", said)
}

# What GNU tar, that exited with `status` (negative: killed by that
# signal) after saying `said`, failed at; NULL when it did not fail.
tar_verdict <- function(status, said, tables) {
  benign <- tar_benign(said, tables)
  if (status == 0L || (status == 2L && any(benign) && all(benign))) return(NULL)
  said <- said[!benign & nzchar(trimws(said))]
  end <- if (status < 0L) paste("tar was stopped by signal", -status) else
    paste("tar stopped with status", status)
  paste(c(said, if (status < 0L || !length(said)) end), collapse = "; ")
}

tar_warnings <- function(said, tables) said[!tar_benign(said, tables) & nzchar(trimws(said))]

# The largest pax extended header or GNU long name that is read: names and
# attributes are far smaller; more is a damaged or hostile archive.
tar_extended_max <- 67108864

# R's own reader of tar headers, for R's internal tar and tars other than
# GNU tar: ustar, pax (extended and global headers; only path and size are
# used, other keywords are ignored) and GNU (long names; sparse members are
# not expanded and so count as non-regular). Each regular member wanted is
# copied, exactly its listed size, into a file of ours and read at once.
taxdump_untar_internal <- function(full, kind, out, col, fail) {
  con <- if (kind == "tar") file(full, "rb") else input_connection[[kind]](full, "rb")
  on.exit(close(con))
  guard <- function(expr) tryCatch(expr, warning = function(w) fail(conditionMessage(w)),
    error = function(e) fail(conditionMessage(e)))
  # Exactly `n` bytes (at most a block) of the archive.
  bytes <- function(n) {
    b <- guard(readBin(con, "raw", n))
    if (length(b) < n) fail("the archive ends inside a member")
    b
  }
  # A member's `size` bytes, copied into `to` or skipped, and its padding.
  pass <- function(size, to = NULL) {
    if (!is.null(to)) {
      o <- file(to, "wb")
      on.exit(close(o))
    }
    left <- size
    while (left > 0) {
      b <- bytes(min(left, input_block))
      if (!is.null(to)) writeBin(b, o)
      left <- left - length(b)
    }
    pad <- (512 - size %% 512) %% 512
    if (pad > 0) bytes(pad)
    invisible()
  }
  n <- 0L
  ext <- list()  # what pax and GNU long-name headers say of the next member
  repeat {
    h <- guard(readBin(con, "raw", 512L))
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
      data <- if (size > 0) bytes(size) else raw(0)
      pad <- (512 - size %% 512) %% 512
      if (pad > 0) bytes(pad)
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
      next
    }
    name <- if (!is.null(ext$path)) ext$path else if (!is.null(ext$long)) ext$long else {
      # The POSIX ustar prefix; GNU tar's own format keeps other fields there.
      base <- tar_string(h[1:100])
      if (identical(h[258:263], c(charToRaw("ustar"), as.raw(0L))) && h[346L] != as.raw(0L)) {
        c(tar_string(h[346:500]), charToRaw("/"), base)
      } else {
        base
      }
    }
    if (type == "S") {
      # Old GNU sparse members: further maps in blocks of their own.
      more <- h[483L] != as.raw(0L)
      while (more) more <- bytes(512L)[505L] != as.raw(0L)
    }
    if (!is.null(ext$size)) size <- ext$size
    w <- col$want(escape_name(name), tar_kind(type, isTRUE(ext$sparse)))
    ext <- list()
    if (is.null(w)) {
      pass(size)
    } else {
      n <- n + 1L
      f <- file.path(out, paste0("m", n))
      pass(size, f)
      col$take(w, f)
    }
  }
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

# Bytes up to the first NUL.
tar_string <- function(b) {
  end <- match(as.raw(0L), b, nomatch = length(b) + 1L)
  b[seq_len(end - 1L)]
}

# A number field of a tar header: octal digits (blanks and NULs around
# them), or base-256 when its first byte has the high bit set; NA when it
# is neither or negative.
tar_number <- function(field) {
  first <- as.integer(field[1L])
  if (first >= 128L) {
    if (first != 128L) return(NA_real_)
    return(sum(as.double(as.integer(field[-1L])) * 256^rev(seq_along(field[-1L]) - 1L)))
  }
  digits <- trimws(rawToChar(tar_string(field)))
  if (!grepl("^[0-7]{1,12}$", digits)) return(NA_real_)
  d <- as.integer(strsplit(digits, "", fixed = TRUE)[[1L]])
  sum(as.double(d) * 8^rev(seq_along(d) - 1L))
}

# A pax decimal value (raw), or NA.
tar_decimal <- function(value) {
  s <- rawToChar(value)
  if (!grepl("^[0-9]{1,18}$", s)) NA_real_ else as.numeric(s)
}

# The header's checksum: the sum of its bytes with the checksum field
# counted as blanks, unsigned or (as some old tars wrote it) signed.
tar_checksum_ok <- function(h) {
  stored <- tar_number(h[149:156])
  b <- as.integer(h)
  b[149:156] <- 32L
  !is.na(stored) && (sum(b) == stored || sum(b - 256L * (b >= 128L)) == stored)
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

# The central directory of the zip archive `full`, one row per member:
# name (raw bytes, in a list), size (uncompressed, as recorded), crc (its
# CRC-32, as recorded) and kind
# (as tar_kind(): from the Unix mode that zip programs on Unix record).
zip_directory <- function(full, fail) {
  size <- file.info(full, extra_cols = FALSE)$size
  con <- file(full, "rb")
  on.exit(close(con))
  at <- function(offset, n) {
    seek(con, offset)
    b <- readBin(con, "raw", n)
    if (length(b) < n) fail("the archive ends early")
    b
  }
  le <- function(b) sum(as.double(as.integer(b)) * 256^(seq_along(b) - 1L))
  # The end record: within the last 64 KiB (its comment) and 22 bytes.
  from <- max(0, size - 65557)
  tail <- at(from, size - from)
  end <- utils::tail(grepRaw(as.raw(c(0x50, 0x4b, 0x05, 0x06)), tail, fixed = TRUE,
    all = TRUE), 1L)
  if (!length(end) || end + 21L > length(tail)) fail("the archive has no central directory")
  count <- le(tail[end + 10:11])
  cd_size <- le(tail[end + 12:15])
  cd_at <- le(tail[end + 16:19])
  if (count == 65535 || cd_size == 4294967295 || cd_at == 4294967295) {
    # Zip64: a locator just before the end record points at a larger one.
    loc <- end - 20L
    if (loc < 1L || !identical(tail[loc + 0:3], as.raw(c(0x50, 0x4b, 0x06, 0x07)))) {
      fail("the archive's zip64 directory is missing")
    }
    big <- at(le(tail[loc + 8:15]), 56L)
    if (!identical(big[1:4], as.raw(c(0x50, 0x4b, 0x06, 0x06)))) {
      fail("the archive's zip64 directory is damaged")
    }
    count <- le(big[33:40])
    cd_size <- le(big[41:48])
    cd_at <- le(big[49:56])
  }
  if (cd_at + cd_size > from + end - 1) fail("the archive's central directory is damaged")
  cd <- if (cd_size > 0) at(cd_at, cd_size) else raw(0)
  names <- vector("list", 0L)
  sizes <- numeric(0)
  crcs <- numeric(0)
  kinds <- character(0)
  pos <- 1L
  while (pos + 45L <= length(cd)) {
    if (!identical(cd[pos + 0:3], as.raw(c(0x50, 0x4b, 0x01, 0x02)))) {
      fail("the archive's central directory is damaged")
    }
    host <- as.integer(cd[pos + 5L])
    crc <- le(cd[pos + 16:19])
    usize <- le(cd[pos + 24:27])
    nlen <- le(cd[pos + 28:29])
    elen <- le(cd[pos + 30:31])
    clen <- le(cd[pos + 32:33])
    mode <- le(cd[pos + 40:41])  # the high half of the external attributes
    if (pos + 45L + nlen + elen + clen > length(cd)) {
      fail("the archive's central directory is damaged")
    }
    name <- cd[pos + 46L + seq_len(nlen) - 1L]
    extra <- cd[pos + 46L + nlen + seq_len(elen) - 1L]
    if (usize == 4294967295) {
      # The zip64 extra field holds the real size, first of its values.
      e <- 1L
      while (e + 3L <= length(extra)) {
        id <- le(extra[e + 0:1])
        len <- le(extra[e + 2:3])
        if (id == 1 && len >= 8 && e + 11L <= length(extra)) usize <- le(extra[e + 4:11])
        e <- e + 4L + len
      }
    }
    type <- if (host %in% c(3L, 19L)) (mode %/% 4096) %% 16 else 0
    dir <- length(name) && name[length(name)] == as.raw(0x2fL)
    kinds <- c(kinds, if (type == 4 || (type == 0 && dir)) "dir" else
      switch(as.character(type), `0` = , `8` = "file", `10` = "a symbolic link",
        `1` = "a FIFO", `2` = "a character device", `6` = "a block device",
        `12` = "a socket", "not a regular file"))
    names[[length(names) + 1L]] <- name
    sizes <- c(sizes, usize)
    crcs <- c(crcs, crc)
    pos <- pos + 46L + nlen + elen + clen
  }
  if (length(names) != count) {
    fail("the archive's central directory is damaged")
  }
  list(name = names, size = sizes, crc = crcs, kind = kinds)
}

# Each zip member wanted, unzipped alone by R's own unzip into a new
# folder of its own with its folders dropped, so that only that one file
# is written, and checked to be the file of the size and CRC-32 recorded.
# The unzip stops at the recorded size, so a member whose data holds more
# comes out cut short, and only its CRC-32 tells.
taxdump_unzip <- function(full, out, col, fail) {
  zd <- zip_directory(full, fail)
  for (i in seq_along(zd$name)) {
    raw_name <- zd$name[[i]]
    shown <- escape_name(raw_name)
    # A name with a NUL escapes it, so it is never a table's name.
    w <- col$want(shown, zd$kind[[i]])
    if (is.null(w)) next
    sub <- file.path(out, paste0("z", i))
    dir.create(sub)
    tryCatch(utils::unzip(full, files = rawToChar(raw_name), exdir = sub, junkpaths = TRUE,
      unzip = "internal"),
      warning = function(w) fail(conditionMessage(w)),
      error = function(e) fail(conditionMessage(e)))
    f <- file.path(sub, w$table)
    info <- file.info(f, extra_cols = FALSE)
    if (!identical(list.files(sub, all.files = TRUE, no.. = TRUE), w$table) ||
        nzchar(Sys.readlink(f)) || isTRUE(info$isdir) || !identical(info$size, zd$size[[i]])) {
      fail(paste0("a member came out shorter or longer than the archive records (",
        shown, ")"))
    }
    crc <- as.numeric(paste0("0x", digest::digest(file = f, algo = "crc32",
      serialize = FALSE)))
    if (!identical(crc, zd$crc[[i]])) {
      fail(paste0("a member's bytes differ from the CRC-32 that the archive records (",
        shown, ")"))
    }
    col$take(w, f)
  }
  invisible()
}
