# Archives written byte by byte, for the tests of the archive readers: any
# member type, name and header, including what no archiver would write.

# The bytes of a member's data: a string, or "@path" for a file's bytes.
member_bytes <- function(data) {
  if (is.null(data)) return(raw(0))
  if (startsWith(data, "@")) {
    path <- substring(data, 2L)
    return(readBin(path, "raw", file.size(path)))
  }
  charToRaw(data)
}

le_bytes <- function(x, width) as.raw((x %/% 256^(seq_len(width) - 1L)) %% 256)

# A 512-byte tar header.
tar_magic <- list(pax = c(charToRaw("ustar"), as.raw(0), charToRaw("00")),
  gnu = c(charToRaw("ustar  "), as.raw(0)))

tar_header_block <- function(name, type, size = 0, link = "", magic = tar_magic$pax,
                             dev = c(0, 0)) {
  h <- raw(512)
  put <- function(at, bytes) h[at + seq_along(bytes) - 1L] <<- bytes
  octal <- function(x, width) {
    digits <- (x %/% 8^((width - 2L):0)) %% 8
    charToRaw(paste(digits, collapse = ""))
  }
  octal_big <- function(x, width) {
    # Numbers too large for the octal field: base-256, high bit set.
    if (x < 8^(width - 1L)) return(c(octal(x, width), as.raw(0)))
    c(as.raw(0x80), rev(le_bytes(x, width - 1L)))
  }
  put(1, utils::head(charToRaw(name), 100L))
  put(101, c(octal(strtoi("777", 8L), 8), as.raw(0)))
  put(109, c(octal(0, 8), as.raw(0)))
  put(117, c(octal(0, 8), as.raw(0)))
  put(125, octal_big(size, 12))
  put(137, c(octal(0, 12), as.raw(0)))
  put(157, charToRaw(type))
  put(158, utils::head(charToRaw(link), 100L))
  put(258, magic)
  put(330, c(octal(dev[1L], 8), as.raw(0)))
  put(338, c(octal(dev[2L], 8), as.raw(0)))
  h[149:156] <- charToRaw("        ")
  put(149, c(octal(sum(as.integer(h)), 7), as.raw(0)))
  h
}

tar_padded <- function(b) c(b, raw((512 - length(b) %% 512) %% 512))

# A pax extended header of `records` (named values) before a member.
tar_pax_block <- function(records) {
  rec <- vapply(names(records), function(k) {
    body <- paste0(" ", k, "=", records[[k]], "\n")
    n <- nchar(body, "bytes")
    len <- n + nchar(n)
    if (nchar(len) > nchar(n)) len <- len + 1L
    paste0(len, body)
  }, "")
  data <- charToRaw(paste(rec, collapse = ""))
  c(tar_header_block("././@PaxHeader", "x", length(data)), tar_padded(data))
}

# Writes the archive `file` of members from a list of rows (name, type:
# "file", "dir", "symlink", "hardlink", "fifo", "chr"; data; link; pax
# keywords; size, the size a tar header lists or the size a zip records)
# in `format` "pax", "gnu" (tar: long names as GNU long-name members) or
# "zip"; a tar is gzipped when `file` ends in ".gz". For zip rows, `method`
# ("deflate" or "store"), `encrypted` (the flag) and `same_as` (the index
# of an earlier row whose local header this entry points at: overlapping
# members) apply, and `comment` is the archive's comment (raw or string).
make_archive <- function(file, members, format = "pax", comment = raw(0)) {
  if (format == "zip") return(make_zip(file, members, comment))
  types <- c(file = "0", dir = "5", symlink = "2", hardlink = "1", fifo = "6", chr = "3")
  blocks <- lapply(members, function(m) {
    data <- if (m$type == "file") member_bytes(m$data) else raw(0)
    # Folders are stored with a final "/", as archivers store them.
    name <- if (m$type == "dir" && !endsWith(m$name, "/")) paste0(m$name, "/") else m$name
    pre <- raw(0)
    pax <- m$pax
    if (nchar(name, "bytes") > 100L) {
      if (format == "gnu") {
        long <- c(charToRaw(name), as.raw(0))
        pre <- c(tar_header_block("././@LongLink", "L", length(long),
          magic = tar_magic$gnu), tar_padded(long))
      } else {
        pax <- c(pax, path = name)
      }
      name <- substr(name, 1L, 100L)
    }
    if (length(pax)) pre <- c(pre, tar_pax_block(pax))
    size <- if (is.null(m$size)) length(data) else m$size
    c(pre, tar_header_block(name, types[[m$type]], size,
      link = if (is.null(m$link)) "" else m$link,
      magic = if (format == "gnu") tar_magic$gnu else tar_magic$pax,
      dev = if (m$type == "chr") c(1, 5) else c(0, 0)), tar_padded(data))
  })
  bytes <- c(unlist(blocks), raw(1024))
  con <- if (endsWith(file, ".gz")) gzfile(file, "wb") else file(file, "wb")
  writeBin(bytes, con)
  close(con)
  file
}

# Raw deflate data of `b` (zlib's stream without its header and checksum).
raw_deflate <- function(b) {
  z <- memCompress(b, "gzip")
  z[3:(length(z) - 4L)]
}

crc32_of <- function(b) {
  if (!length(b)) return(0)
  as.numeric(paste0("0x", digest::digest(b, algo = "crc32", serialize = FALSE)))
}

make_zip <- function(file, members, comment = raw(0)) {
  modes <- c(file = strtoi("100644", 8L), dir = strtoi("40755", 8L), symlink = strtoi("120777", 8L), fifo = strtoi("10644", 8L),
    chr = strtoi("20644", 8L))
  if (is.character(comment)) comment <- charToRaw(comment)
  out <- raw(0)
  central <- raw(0)
  offsets <- numeric(0)
  for (i in seq_along(members)) {
    m <- members[[i]]
    data <- if (m$type == "symlink") charToRaw(m$link) else member_bytes(m$data)
    name <- charToRaw(m$name)
    store <- identical(m$method, "store") || !length(data)
    packed <- if (store) data else raw_deflate(data)
    crc <- crc32_of(data)
    size <- if (is.null(m$size)) length(data) else m$size
    flags <- if (isTRUE(m$encrypted)) 1 else 0
    fields <- c(le_bytes(flags, 2), le_bytes(if (store) 0 else 8, 2), le_bytes(0, 2),
      le_bytes(0x21, 2), le_bytes(crc, 4), le_bytes(length(packed), 4), le_bytes(size, 4),
      le_bytes(length(name), 2), le_bytes(0, 2))
    if (is.null(m$same_as)) {
      offsets[i] <- length(out)
      out <- c(out, as.raw(c(0x50, 0x4b, 0x03, 0x04)), le_bytes(20, 2), fields, name, packed)
    } else {
      offsets[i] <- offsets[m$same_as]
    }
    central <- c(central, as.raw(c(0x50, 0x4b, 0x01, 0x02)), as.raw(c(20, 3)),
      le_bytes(20, 2), fields, le_bytes(0, 2), le_bytes(0, 2), le_bytes(0, 2),
      le_bytes(modes[[m$type]] * 65536, 4), le_bytes(offsets[i], 4), name)
  }
  end <- c(as.raw(c(0x50, 0x4b, 0x05, 0x06)), le_bytes(0, 4),
    le_bytes(length(members), 2), le_bytes(length(members), 2),
    le_bytes(length(central), 4), le_bytes(length(out), 4), le_bytes(length(comment), 2),
    comment)
  writeBin(c(out, central, end), file)
  file
}

# A tar of `n` one-byte members named d/n<i>.dmp (names that a loose
# pattern for the tables would match) and then the sample nodes.dmp; or
# the same as a zip (`zip = TRUE`, stored members). Written by blocks of
# all members at once.
many_member_archive <- function(file, n, zip = FALSE) {
  names <- sprintf("d/n%07d.dmp", seq_len(n))
  nodes <- member_bytes(paste0("@", sample_file("nodes.dmp")))
  if (zip) return(many_member_zip(file, names, nodes))
  proto <- tar_header_block(names[1L], "0", 1)
  h <- matrix(proto, 512L, n)
  h[seq_len(nchar(names[1L])), ] <- matrix(charToRaw(paste(names, collapse = "")),
    nchar(names[1L]))
  h[149:156, ] <- charToRaw(" ")
  sums <- colSums(matrix(as.integer(h), 512L))
  h[149:156, ] <- matrix(charToRaw(paste0(sprintf("%06o", sums), "\001 ", collapse = "")), 8L)
  h[155, ] <- as.raw(0)
  body <- matrix(as.raw(0), 512L, n)
  body[1L, ] <- charToRaw("x")
  blocks <- rbind(h, body)
  con <- gzfile(file, "wb", compression = 1)
  writeBin(as.vector(blocks), con)
  writeBin(c(tar_header_block("nodes.dmp", "0", length(nodes)), tar_padded(nodes),
    raw(1024)), con)
  close(con)
  file
}

many_member_zip <- function(file, names, nodes) {
  n <- length(names)
  len <- nchar(names[1L])
  crc <- le_bytes(crc32_of(charToRaw("x")), 4)
  fixed <- function(sig, offsets = NULL) {
    c(sig, if (!is.null(offsets)) as.raw(c(20, 3)), le_bytes(20, 2), le_bytes(0, 2),
      le_bytes(0, 2), le_bytes(0, 2), le_bytes(0x21, 2), crc, le_bytes(1, 4),
      le_bytes(1, 4), le_bytes(len, 2), le_bytes(0, 2))
  }
  name_bytes <- matrix(charToRaw(paste(names, collapse = "")), len)
  local <- rbind(matrix(fixed(as.raw(c(0x50, 0x4b, 0x03, 0x04))), ncol = n, nrow = 30L),
    name_bytes, as.raw(0x78))
  offsets <- (seq_len(n) - 1) * (30 + len + 1)
  central <- rbind(matrix(fixed(as.raw(c(0x50, 0x4b, 0x01, 0x02)), TRUE), ncol = n,
    nrow = 32L), matrix(c(le_bytes(0, 2), le_bytes(0, 2), le_bytes(0, 2),
    le_bytes(strtoi("100644", 8L) * 65536, 4)), ncol = n, nrow = 10L),
    vapply(offsets, le_bytes, raw(4), width = 4), name_bytes)
  head <- as.vector(local)
  last <- make_zip(tempfile(), list(list(name = "nodes.dmp", type = "file",
    data = paste0("@", sample_file("nodes.dmp")), method = "store")))
  # The last member's local header and data, and its directory entry moved
  # by the members before it.
  lb <- readBin(last, "raw", file.size(last))
  unlink(last)
  cd_at <- 30 + 9 + length(nodes)
  own_local <- lb[seq_len(cd_at)]
  own_central <- lb[cd_at + seq_len(46 + 9)]
  own_central[43:46] <- le_bytes(length(head), 4)
  cd <- c(as.vector(central), own_central)
  # More than 65,535 members take zip64's end records.
  cd_offset <- length(head) + cd_at
  end64 <- c(as.raw(c(0x50, 0x4b, 0x06, 0x06)), le_bytes(44, 8), le_bytes(45, 2),
    le_bytes(45, 2), le_bytes(0, 4), le_bytes(0, 4), le_bytes(n + 1, 8), le_bytes(n + 1, 8),
    le_bytes(length(cd), 8), le_bytes(cd_offset, 8))
  locator <- c(as.raw(c(0x50, 0x4b, 0x06, 0x07)), le_bytes(0, 4),
    le_bytes(cd_offset + length(cd), 8), le_bytes(1, 4))
  end <- c(as.raw(c(0x50, 0x4b, 0x05, 0x06)), le_bytes(0, 4), le_bytes(65535, 2),
    le_bytes(65535, 2), le_bytes(length(cd), 4), le_bytes(cd_offset, 4), le_bytes(0, 2))
  writeBin(c(head, own_local, cd, end64, locator, end), file)
  file
}

# Runs read_taxdump(`archive`) in a child R with `env`, after the R code
# `setup`, that must end within `timeout` seconds; what it returned or the
# error it gave (message and class), its warnings, and what it left in its
# temporary folder. `read` is the R code that reads `path` and says what
# it got.
read_in_child <- function(archive, env = character(0), timeout = 60, setup = "",
                          read = paste("td <- read_taxdump(path); list(ok = TRUE,",
                            "nodes = length(td$taxonomy$tax_id), names = !is.null(td$names),",
                            "name_count = length(td$names$tax_id))")) {
  testthat::skip_if_not_installed("processx")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  code <- sprintf('
    library(morvane)
    %s
    path <- %s
    warned <- character(0)
    res <- withCallingHandlers(tryCatch({
      %s
    }, error = function(e) list(ok = FALSE, error = conditionMessage(e),
      class = class(e))),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    res$warnings <- warned
    res$left <- list.files(tempdir(), pattern = "^morvane-", all.files = TRUE)
    saveRDS(res, %s)', setup, deparse(archive), read, deparse(out))
  env <- c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep), env)
  run <- processx::run(file.path(R.home("bin"), "Rscript"), c("-e", code), env = env,
    timeout = timeout, error_on_status = FALSE)
  if (isTRUE(run$timeout)) return(list(ok = NA, error = "timed out"))
  if (!file.exists(out)) return(list(ok = NA, error = paste(run$stderr, collapse = "\n")))
  readRDS(out)
}

# A names.dmp of `n` scientific names, about 50 bytes a line.
local_big_names <- function(n, env = parent.frame()) {
  path <- withr::local_tempfile(fileext = ".dmp", .local_envir = env)
  writeLines(sprintf("%d\t|\tName number %d\t|\t\t|\tscientific name\t|", seq_len(n),
    seq_len(n)), path)
  path
}

# A file system of `size` (as mount takes it, e.g. "2m") mounted for the
# caller's frame; skips where it cannot be mounted (not root, no tmpfs).
local_small_fs <- function(size, env = parent.frame()) {
  testthat::skip_on_os(c("windows", "mac", "solaris"))
  dir <- withr::local_tempfile(.local_envir = env)
  dir.create(dir)
  ok <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", paste0("size=", size),
    "tmpfs", shQuote(dir)), stdout = FALSE, stderr = FALSE))
  if (!identical(as.integer(ok), 0L)) testthat::skip("cannot mount a small file system")
  withr::defer(system2("umount", shQuote(dir)), envir = env, priority = "first")
  dir
}

# A folder of links to the programs `keep` only, to stand for a PATH
# without the others; skips when one of them is missing.
local_path_of <- function(keep, env = parent.frame()) {
  dir <- withr::local_tempfile(.local_envir = env)
  dir.create(dir)
  for (p in keep) {
    where <- Sys.which(p)
    if (!nzchar(where)) testthat::skip(paste("no", p))
    file.symlink(where, file.path(dir, p))
  }
  dir
}
