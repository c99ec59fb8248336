# Extraction of taxdump archives: hostile and unusual members, interrupts,
# a killed R and a tar that dies.

skip_if_not_installed("withr")

# A folder and a file outside every temporary folder that the reads use,
# with known content and modes; snapshot() records all of it.
local_victim <- function(env = parent.frame()) {
  dir <- withr::local_tempfile(.local_envir = env)
  dir.create(file.path(dir, "dir"), recursive = TRUE)
  writeLines("precious", file.path(dir, "file"))
  Sys.chmod(file.path(dir, "file"), "640")
  Sys.chmod(file.path(dir, "dir"), "750")
  dir
}
snapshot <- function(dir) {
  files <- list.files(dir, recursive = TRUE, all.files = TRUE, include.dirs = TRUE,
    full.names = TRUE)
  info <- file.info(files, extra_cols = FALSE)
  md5 <- rep(NA_character_, length(files))
  md5[!info$isdir] <- unname(tools::md5sum(files[!info$isdir]))
  data.frame(file = files, mode = format(info$mode), size = info$size, md5 = md5)
}

test_that("hostile and unusual archives change nothing outside, and end", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  victim <- local_victim()
  nodes <- paste0("@", sample_file("nodes.dmp"))
  want_nodes <- length(read_taxonomy(sample_file("nodes.dmp"))$tax_id)
  top <- list(name = "nodes.dmp", type = "file", data = nodes)
  vfile <- file.path(victim, "file")
  vdir <- file.path(victim, "dir")
  climb <- paste0(paste(rep("..", 12), collapse = "/"), vdir, "/nodes.dmp")
  root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  # One row per kind of attack: the members, and the error (a pattern) or
  # NA for a read that succeeds.
  cases <- list(
    link_table = list(members = list(top,
      list(name = "names.dmp", type = "symlink", link = vfile)),
      error = "holds a names.dmp that is not a regular file"),
    link_folder = list(members = list(
      list(name = "sub", type = "symlink", link = vdir),
      list(name = "sub/nodes.dmp", type = "file", data = nodes)), error = NA),
    hard_link = list(members = list(top,
      list(name = "merged.dmp", type = "hardlink", link = vfile)),
      error = "holds a merged.dmp that is not a regular file"),
    climbing = list(members = list(top, list(name = climb, type = "file", data = "x")),
      error = "holds a nodes.dmp that has a name that climbs out"),
    absolute = list(members = list(top,
      list(name = file.path(vdir, "names.dmp"), type = "file", data = "x")),
      error = "holds a names.dmp that has a name that is absolute"),
    fifo = list(members = list(top, list(name = "names.dmp", type = "fifo")),
      error = "holds a names.dmp that is not a regular file"),
    device = list(members = list(top, list(name = "names.dmp", type = "chr")),
      error = "holds a names.dmp that is not a regular file", root = TRUE),
    others_ignored = list(members = list(
      list(name = "evil", type = "symlink", link = vfile),
      list(name = "pipe", type = "fifo"),
      list(name = "../../up.txt", type = "file", data = "x"),
      list(name = "nodes.dmp", type = "dir"), top), error = NA),
    twice = list(members = list(list(name = "a/nodes.dmp", type = "file", data = nodes),
      list(name = "b/nodes.dmp", type = "file", data = nodes)),
      error = "holds nodes.dmp twice at the same depth \\('a/nodes.dmp' and 'b/nodes.dmp'"),
    pax_vendor = list(members = list(list(name = "nodes.dmp", type = "file", data = nodes,
      pax = c(LIBARCHIVE.xattr.user.x = "eA==", VENDOR.foo = "bar"))), error = NA),
    gnu_long_name = list(members = list(list(name = paste0(strrep("long/", 30), "nodes.dmp"),
      type = "file", data = nodes)), format = "gnu", error = NA),
    # A broken copy deeper down, before the one at the top: never read.
    deeper_broken = list(members = list(list(name = "z/nodes.dmp", type = "file",
      data = "not\t|\ta dump\t|\n"), top), error = NA),
    # A regular member whose name ends in "/" is a folder, not nodes.dmp.
    slash_named = list(members = list(list(name = "nodes.dmp/", type = "file",
      data = "junk"), top), error = NA),
    long_name_6000 = list(members = list(list(name = paste0(strrep("d/", 2997), "nodes.dmp"),
      type = "file", data = nodes)), error = NA),
    # A header that lists 20 GiB for a table: refused before a byte is written.
    listed_huge = list(members = list(top, list(name = "names.dmp", type = "file",
      data = "x", size = 20 * 2^30)), error = "would unpack to more than 8.0 GiB"),
    # The documented cap, lowered below what the sample needs.
    capped = list(members = list(top), setup = "options(morvane.max_unpacked = 1000)",
      error = "would unpack to more than 1000 bytes .*morvane.max_unpacked")
  )
  big_comment <- as.raw(rep_len(c(0x50, 0x4b, 0x05, 0x06, 0x20), 65535))
  # The same attacks in a zip archive, and zip's own.
  zip_cases <- c(stats::setNames(cases[c("link_table", "climbing", "absolute", "fifo",
    "deeper_broken", "slash_named", "long_name_6000", "capped")],
    paste0("zip_", c("link", "climbing", "absolute", "fifo", "deeper_broken",
      "slash_named", "long_name_6000", "capped"))), list(
    zip_twice = list(members = list(top, top), error = "holds nodes.dmp twice"),
    zip_larger = list(members = list(list(name = "nodes.dmp", type = "file", data = nodes,
      size = 100)), error = "is a truncated or corrupt zip archive .*inflates to more"),
    zip_stored = list(members = list(list(name = "nodes.dmp", type = "file", data = nodes,
      method = "store")), error = NA),
    zip_comment_end_signature = list(members = list(top),
      comment = as.raw(c(0x50, 0x4b, 0x05, 0x06, rep(0, 30))), error = NA),
    zip_comment_65535 = list(members = list(top), comment = big_comment, error = NA),
    zip_overlapping = list(members = list(top, list(name = "names.dmp", type = "file",
      data = nodes, same_as = 1L)), error = "members overlap"),
    zip_encrypted = list(members = list(list(name = "nodes.dmp", type = "file",
      data = nodes, encrypted = TRUE)), error = "is encrypted, which is not supported")))
  runs <- list()
  for (k in names(cases)) {
    if (isTRUE(cases[[k]]$root) && !root) next
    file <- make_archive(withr::local_tempfile(fileext = ".tar.gz"), cases[[k]]$members,
      if (is.null(cases[[k]]$format)) "pax" else cases[[k]]$format)
    runs[[paste(k, "GNU tar")]] <- list(case = cases[[k]], file = file, env = character(0))
    runs[[paste(k, "R's tar")]] <- list(case = cases[[k]], file = file,
      env = c(TAR = "internal"))
  }
  for (k in names(zip_cases)) {
    file <- make_archive(withr::local_tempfile(fileext = ".zip"), zip_cases[[k]]$members,
      "zip", comment = if (is.null(zip_cases[[k]]$comment)) raw(0) else zip_cases[[k]]$comment)
    runs[[k]] <- list(case = zip_cases[[k]], file = file, env = character(0))
  }
  before <- snapshot(victim)
  for (k in names(runs)) {
    r <- runs[[k]]
    got <- read_in_child(r$file, r$env, setup = if (is.null(r$case$setup)) "" else r$case$setup)
    if (is.na(r$case$error)) {
      expect_true(isTRUE(got$ok), info = paste(k, got$error))
      expect_identical(got$nodes, want_nodes, info = k)
    } else {
      expect_false(isTRUE(got$ok), info = k)
      expect_match(got$error, r$case$error, info = k)
      expect_true("morvane_error_archive" %in% got$class, info = k)
      # Said once: the argument is named at the start only.
      expect_false(grepl("`path`.*`path`", got$error), info = k)
    }
    expect_identical(got$left, character(0), info = k)
    expect_identical(snapshot(victim), before, info = k)
  }
  # A FIFO given as the archive, with no writer, is refused at once.
  fifo <- withr::local_tempfile()
  skip_if(system2("mkfifo", shQuote(fifo)) != 0L, "mkfifo failed")
  got <- read_in_child(fifo, timeout = 30)
  expect_match(got$error, "is empty, or not a regular file")
})

test_that("tar's warnings are warnings, once each; R's reader takes pax quietly", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  skip_if_not(morvane:::taxdump_tar()$gnu, "no GNU tar")
  nodes <- paste0("@", sample_file("nodes.dmp"))
  file <- make_archive(withr::local_tempfile(fileext = ".tar"), list(
    list(name = "nodes.dmp", type = "file", data = nodes, pax = c(VENDOR.foo = "bar")),
    list(name = "other", type = "file", data = "x", pax = c(VENDOR.foo = "bar"))))
  got <- testthat::capture_warnings(td <- read_taxdump(file))
  expect_match(got, "Ignoring unknown extended header keyword 'VENDOR.foo'")
  expect_length(got, 1L)
  expect_s3_class(td, "morvane_taxdump")
  withr::with_envvar(c(TAR = "internal"), expect_silent(read_taxdump(file)))
})

# A tar.gz whose first member is `gigabytes` of zeros, then nodes.dmp, so
# that GNU tar spends seconds before it lists anything: gzip members of a
# mebibyte of zeros each, one after the other.
local_slow_archive <- function(gigabytes = 6, env = parent.frame()) {
  file <- withr::local_tempfile(fileext = ".tar.gz", .local_envir = env)
  gz <- function(bytes) {
    f <- tempfile()
    on.exit(unlink(f))
    con <- gzfile(f, "wb", compression = 1)
    writeBin(bytes, con)
    close(con)
    readBin(f, "raw", file.size(f))
  }
  header <- function(name, size) {
    h <- raw(512)
    put <- function(at, text) h[at + seq_along(charToRaw(text)) - 1L] <<- charToRaw(text)
    put(1, name)
    put(101, "0000644")
    put(109, "0000000")
    put(117, "0000000")
    octal <- function(x, width) {
      digits <- character(0)
      repeat {
        digits <- c(x %% 8, digits)
        x <- x %/% 8
        if (x == 0) break
      }
      formatC(paste(digits, collapse = ""), width = width, flag = "0")
    }
    put(125, octal(size, 11))
    put(137, octal(0, 11))
    put(157, "0")
    put(258, "ustar")
    put(264, "00")
    h[149:156] <- charToRaw("        ")
    put(149, octal(sum(as.integer(h)), 6))
    h[155] <- as.raw(0)
    h
  }
  nodes <- readBin(sample_file("nodes.dmp"), "raw", file.size(sample_file("nodes.dmp")))
  size <- gigabytes * 1024^3
  zeros <- gz(raw(1048576))
  pad <- function(n) raw((512 - n %% 512) %% 512)
  out <- file(file, "wb")
  writeBin(gz(header("filler", size)), out)
  for (i in seq_len(gigabytes * 1024)) writeBin(zeros, out)
  writeBin(gz(c(header("nodes.dmp", length(nodes)), nodes, pad(length(nodes)), raw(1024))), out)
  close(out)
  file
}

# Starts a child R that reads `archive` and reports how it ended; returns
# the process once GNU tar runs under it, with tar's process handles.
start_reading <- function(archive) {
  code <- sprintf('
    library(morvane)
    cat("ready\\n")
    res <- tryCatch(paste("read", length(read_taxdump(%s)$taxonomy$tax_id)),
      interrupt = function(e) "interrupted", error = function(e) conditionMessage(e))
    cat(res, "\\n")
    cat("left:", list.files(tempdir(), pattern = "^morvane-", all.files = TRUE), "\\n")',
    deparse(archive))
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("-e", code),
    env = c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
    stdout = "|", stderr = "|", cleanup_tree = TRUE)
  deadline <- Sys.time() + 30
  tars <- list()
  while (!length(tars) && Sys.time() < deadline && p$is_alive()) {
    Sys.sleep(0.05)
    kids <- tryCatch(ps::ps_children(p$as_ps_handle(), recursive = TRUE),
      error = function(e) list())
    tars <- Filter(function(h) identical(tryCatch(ps::ps_name(h), error = function(e) ""),
      "tar"), kids)
  }
  list(p = p, tars = tars)
}

# Whether every process in `handles` ends within `seconds`.
all_gone <- function(handles, seconds = 10) {
  deadline <- Sys.time() + seconds
  repeat {
    alive <- vapply(handles, function(h) tryCatch(ps::ps_is_running(h) &&
      ps::ps_status(h) != "zombie", error = function(e) FALSE), TRUE)
    if (!any(alive)) return(TRUE)
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(0.05)
  }
}

test_that("an interrupt, a killed R and a killed tar stop tar and leave nothing", {
  skip_on_os("windows")
  skip_if_not_installed("ps")
  skip_if_not(morvane:::taxdump_tar()$gnu, "no GNU tar")
  archive <- local_slow_archive()
  # What the child prints once it has ended: how the read ended, and what
  # its temporary folder holds.
  ended <- function(p) {
    p$wait(30000)
    out <- p$read_all_output_lines()
    list(res = trimws(out[2L]), left = trimws(sub("^left:", "", out[3L])))
  }

  run <- start_reading(archive)
  expect_true(length(run$tars) > 0L)
  run$p$interrupt()
  got <- ended(run$p)
  expect_identical(got$res, "interrupted")
  expect_identical(got$left, "")
  expect_true(all_gone(run$tars, 2))

  # tar killed from outside mid-way: an error that says so, nothing left.
  run <- start_reading(archive)
  expect_true(length(run$tars) > 0L)
  for (h in run$tars) ps::ps_kill(h)
  got <- ended(run$p)
  # ps 1.9's ps_kill() sends SIGTERM and, after a grace period, SIGKILL; ps
  # 1.7's sends SIGKILL at once: either signal is the right answer.
  expect_match(got$res, "could not be unpacked .*tar was stopped by signal (9|15)\\b")
  expect_identical(got$left, "")

  # R itself killed: the pipe from R closes, and tar is stopped.
  for (sig in c("SIGTERM", "SIGKILL")) {
    run <- start_reading(archive)
    expect_true(length(run$tars) > 0L, info = sig)
    run$p$signal(tools::SIGTERM * (sig == "SIGTERM") + tools::SIGKILL * (sig == "SIGKILL"))
    expect_true(all_gone(run$tars, 5), info = sig)
    run$p$wait(10000)
  }
})

test_that("tar header numbers and checksums read as written", {
  # Sizes in octal, at the edge of the octal field, and in base-256 beyond.
  sizes <- c(0, 1, 511, 8^10, 8^11 - 1, 8^11, 2^40 + 3, 20 * 2^30)
  for (size in sizes) {
    h <- tar_header_block("nodes.dmp", "0", size)
    expect_identical(morvane:::tar_number(h[125:136]), size, info = size)
    expect_true(morvane:::tar_checksum_ok(h), info = size)
    expect_true(morvane:::is_tar_header(h), info = size)
  }
  h <- tar_header_block("caf\u00e9/nodes.dmp", "0", 10)
  cases <- list(
    # An old tar's signed sum over a name with bytes above 127, with no magic.
    signed = list(edit = function(h) {
      h[258:265] <- as.raw(0)
      b <- as.integer(h)
      b[149:156] <- 32L
      h[149:156] <- c(charToRaw(sprintf("%06o", sum(b - 256L * (b >= 128L)))), as.raw(c(0, 32)))
      h
    }, ok = TRUE),
    one_byte_changed = list(edit = function(h) {
      h[3] <- as.raw(0x41)
      h
    }, ok = FALSE),
    checksum_not_octal = list(edit = function(h) {
      h[149:156] <- charToRaw("9999999 ")
      h
    }, ok = FALSE),
    zeros = list(edit = function(h) raw(512), ok = FALSE))
  for (k in names(cases)) {
    expect_identical(morvane:::tar_checksum_ok(cases[[k]]$edit(h)), cases[[k]]$ok, info = k)
  }
  expect_true(morvane:::is_tar_header(cases$signed$edit(h)))
  numbers <- list(list(c(charToRaw("  17 "), as.raw(c(0, 0))), 15), list(charToRaw("18"), NA),
    list(as.raw(c(0xff, rep(0xff, 11))), NA), list(as.raw(c(0x80, rep(0, 10), 7)), 7))
  for (k in numbers) expect_identical(morvane:::tar_number(k[[1L]]), as.double(k[[2L]]))
})

test_that("archives of many members read in seconds, by every extractor", {
  skip_on_os("windows")
  tgz <- many_member_archive(withr::local_tempfile(fileext = ".tar.gz"), 1e5)
  zip <- many_member_archive(withr::local_tempfile(fileext = ".zip"), 1e5, zip = TRUE)
  want <- length(read_taxonomy(sample_file("nodes.dmp"))$tax_id)
  runs <- list(`R's tar` = list(tgz, c(TAR = "internal")), zip = list(zip, character(0)))
  if (morvane:::taxdump_tar()$gnu) runs$`GNU tar` <- list(tgz, character(0))
  for (k in names(runs)) {
    took <- system.time(td <- withr::with_envvar(runs[[k]][[2L]],
      read_taxdump(runs[[k]][[1L]])))[["elapsed"]]
    expect_identical(length(td$taxonomy$tax_id), want, info = k)
    expect_lt(took, 20, label = k)
  }
})

test_that("damaged streams are refused, and a missing program is no obstacle", {
  skip_on_os("windows")
  nodes <- paste0("@", sample_file("nodes.dmp"))
  plain <- make_archive(withr::local_tempfile(fileext = ".tar"), list(list(name = "nodes.dmp",
    type = "file", data = nodes)))
  # Stored deflate blocks, so that one word can be changed and the old CRC-32 kept.
  stored <- withr::local_tempfile(fileext = ".tar.gz")
  con <- gzfile(stored, "wb", compression = 0)
  writeBin(readBin(plain, "raw", file.size(plain)), con)
  close(con)
  b <- readBin(stored, "raw", file.size(stored))
  at <- grepRaw("species", b, fixed = TRUE)
  b[at] <- charToRaw("e")
  crc_changed <- withr::local_tempfile(fileext = ".tar.gz")
  writeBin(b, crc_changed)
  dir <- local_dump_dir()
  bz <- local_archive(dir, "tar.bz2")
  b <- readBin(bz, "raw", file.size(bz))
  b[20:60] <- as.raw(0x55)
  first_block <- withr::local_tempfile(fileext = ".tar.bz2")
  writeBin(b, first_block)
  cases <- list(
    list(crc_changed, "is a truncated or corrupt gzip tar archive"),
    list(first_block, "is a damaged bzip2-compressed file"))
  # Two gzip streams one after another (as bgzip or a parallel gzip write):
  # one archive, read whole.
  tar_bytes <- readBin(plain, "raw", file.size(plain))
  two <- withr::local_tempfile(fileext = ".tar.gz")
  half <- 1000L
  for (part in list(tar_bytes[seq_len(half)], tar_bytes[-seq_len(half)])) {
    con <- gzfile(two, "ab")
    writeBin(part, con)
    close(con)
  }
  for (env in list(character(0), c(TAR = "internal"))) {
    td <- withr::with_envvar(env, read_taxdump(two))
    expect_identical(length(td$taxonomy$tax_id), 19L, info = paste(env))
    for (case in cases) {
      err <- withr::with_envvar(env, expect_error(read_taxdump(case[[1L]]),
        class = "morvane_error_archive"))
      expect_match(conditionMessage(err), case[[2L]], info = paste(env, case[[2L]]))
      expect_no_match(conditionMessage(err), "`path`.*`path`")
    }
  }
  # GNU tar cannot read a .tar.gz without gzip on the PATH; R's reader can.
  skip_if_not(morvane:::taxdump_tar()$gnu, "no GNU tar")
  bin <- local_path_of(c("tar", "sh", "cat", "mktemp", "df"))
  got <- read_in_child(local_archive(dir, "tar.gz"),
    setup = sprintf("Sys.setenv(PATH = %s)", deparse(bin)))
  expect_true(isTRUE(got$ok), info = got$error)
  expect_identical(got$name_count, length(name_index(sample_file("names.dmp"))$tax_id))
})

test_that("a full temporary folder is an error that says so, on every extractor", {
  fs <- local_small_fs("2m")
  # Twice the room there is: refused from the sizes listed before anything
  # is written, and, where df cannot tell the room (a df that says
  # nothing), when the writes fail.
  members <- list(list(name = "nodes.dmp", type = "file",
    data = paste0("@", sample_file("nodes.dmp"))),
    list(name = "names.dmp", type = "file", data = paste0("@", local_big_names(80000))))
  archives <- list(tgz = make_archive(withr::local_tempfile(fileext = ".tar.gz"), members),
    zip = make_archive(withr::local_tempfile(fileext = ".zip"), members, "zip"))
  blind <- withr::local_tempfile()
  dir.create(blind)
  writeLines(c("#!/bin/sh", "exit 1"), file.path(blind, "df"))
  Sys.chmod(file.path(blind, "df"), "755")
  no_df <- sprintf("Sys.setenv(PATH = paste(%s, Sys.getenv('PATH'), sep = ':'))",
    deparse(blind))
  runs <- list()
  for (setup in c(listed = "", written = no_df)) {
    runs[[paste("zip", setup)]] <- list(archives$zip, character(0), setup)
    runs[[paste("R's tar", setup)]] <- list(archives$tgz, c(TAR = "internal"), setup)
    if (morvane:::taxdump_tar()$gnu) {
      runs[[paste("GNU tar", setup)]] <- list(archives$tgz, character(0), setup)
    }
  }
  for (k in names(runs)) {
    r <- runs[[k]]
    got <- read_in_child(r[[1L]], c(TMPDIR = fs, r[[2L]]), setup = r[[3L]])
    expect_false(isTRUE(got$ok), info = k)
    expect_match(got$error, "the temporary folder is full", info = k)
    expect_true(all(c("morvane_error_space", "morvane_error_archive") %in% got$class),
      info = paste(k, got$error))
    expect_identical(got$left, character(0), info = k)
  }
  # A compressed table that does not fit, decompressed by gzip or by R.
  gz <- local_compressed(substring(members[[2L]]$data, 2L), "gzip")
  for (setup in c(program = "", connection = "Sys.setenv(PATH = '')")) {
    got <- read_in_child(gz, c(TMPDIR = fs), setup = setup,
      read = "list(ok = TRUE, n = length(name_index(path)$tax_id))")
    expect_match(got$error, "the temporary folder is full", info = setup)
    expect_true(all(c("morvane_error_space", "morvane_error_input") %in% got$class),
      info = paste(setup, got$error))
  }
})
