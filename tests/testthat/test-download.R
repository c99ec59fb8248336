# Downloads that verify themselves, from file:// URLs, into temporary
# folders; and the cache of versions that taxdump() and taxdump_cache() keep.

# A served taxdump.tar.gz of the sample dump in a folder of its own, with the
# .md5 file NCBI serves beside it (`md5` TRUE for the right sum, a string for
# another, FALSE for none). Returns its file:// URL.
local_served <- function(md5 = TRUE, env = parent.frame()) {
  served <- withr::local_tempfile(.local_envir = env)
  dir.create(served)
  archive <- local_archive(local_dump_dir(env = env), "tar.gz", env = env)
  file <- file.path(served, "taxdump.tar.gz")
  file.copy(archive, file)
  if (!isFALSE(md5)) {
    sum <- if (isTRUE(md5)) unname(tools::md5sum(file)) else md5
    writeLines(paste0(sum, "  taxdump.tar.gz"), paste0(file, ".md5"))
  }
  paste0("file://", normalizePath(file))
}

# The cache folder, empty, removed with the caller's frame; the user's own
# cache folder is moved aside for as long.
local_cache <- function(env = parent.frame()) {
  root <- withr::local_tempfile(.local_envir = env)
  withr::local_envvar(R_USER_CACHE_DIR = root, .local_envir = env)
  file.path(root, "R", "morvane")
}

# The package's download step replaced by `fetch` until the caller's frame
# ends.
local_fetch <- function(fetch, env = parent.frame()) {
  local_package_value("fetch_url", fetch, env)
}

test_that("taxdump_dir() is the user's cache folder, not created by asking", {
  dir <- local_cache()
  expect_identical(normalizePath(taxdump_dir(), mustWork = FALSE), normalizePath(dir, mustWork = FALSE))
  expect_false(dir.exists(dir))
})

# Files of the folder `dir`, hidden ones too.
files_in <- function(dir) sort(list.files(dir, all.files = TRUE, no.. = TRUE))

# `n` R processes started at once, each running `code` (a string) once its
# start time comes, so that they meet in the middle of what they do. Returns
# the exit status and output of each.
run_at_once <- function(n, code) {
  script <- withr::local_tempfile(fileext = ".R")
  start <- as.numeric(Sys.time()) + 2
  writeLines(c("suppressMessages(library(morvane))",
    sprintf("while (as.numeric(Sys.time()) < %.3f) Sys.sleep(0.005)", start), code),
    script)
  env <- c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
    R_USER_CACHE_DIR = Sys.getenv("R_USER_CACHE_DIR"))
  procs <- lapply(seq_len(n), function(i) {
    processx::process$new(file.path(R.home("bin"), "Rscript"), script, env = env,
      stdout = "|", stderr = "2>&1")
  })
  lapply(procs, function(p) {
    p$wait(120000)
    if (p$is_alive()) p$kill()
    list(status = p$get_exit_status(), out = paste(p$read_all_output_lines(), collapse = "\n"))
  })
}

test_that("a download is checked, then kept under its final name only, with its release", {
  dir <- local_cache()
  url <- local_served()
  got <- taxdump_download(url = url)
  expect_true(dir.exists(dir))
  expect_match(basename(got), "^taxdump-[0-9]{8}-[0-9]{6}\\.tar\\.gz$")
  version <- sub("^taxdump-(.*)\\.tar\\.gz$", "\\1", basename(got))
  expect_identical(files_in(dir),
    paste0("taxdump-", version, c(".release", ".tar.gz", ".tar.gz.md5")))
  served_md5 <- unname(tools::md5sum(sub("^file://", "", url)))
  expect_identical(unname(tools::md5sum(got)), served_md5)
  meta <- read.dcf(file.path(dir, paste0("taxdump-", version, ".release")))
  expect_identical(unname(meta[, c("Release", "Source", "MD5")]), c(
    format(as.POSIXct(version, "%Y%m%d-%H%M%S", tz = "UTC"), "%Y-%m-%d"), url, served_md5))
  expect_match(meta[, "Checksum"], "^verified")
  # The same archive again is not downloaded again.
  expect_message(again <- taxdump_download(url = url), "not downloaded again",
    class = "morvane_message_cached")
  expect_identical(again, got)
  expect_length(list.files(dir), 3L)
})

test_that("a download that is not the archive it should be leaves nothing behind", {
  dir <- withr::local_tempfile()
  # Bytes served as taxdump.tar.gz with a matching .md5: what a proxy or a
  # moved page gives.
  served_bytes <- function(bytes) {
    url <- local_served(env = parent.frame(2))
    file <- sub("^file://", "", url)
    writeBin(bytes, file)
    writeLines(paste0(tools::md5sum(file), "  taxdump.tar.gz"), paste0(file, ".md5"))
    url
  }
  gzipped <- withr::local_tempfile()
  con <- gzfile(gzipped, "wb")
  writeLines(rep("not a tar at all", 100), con)
  close(con)
  cases <- list(
    wrong_md5 = list(local_served(md5 = strrep("0", 32)),
      "MD5 sum .* is not the one of .*taxdump.tar.gz.md5.*damaged or incomplete and was removed"),
    no_md5 = list(local_served(md5 = FALSE), "has no checksum file to verify it with"),
    not_an_md5 = list(local_served(md5 = "hello"), "checksum file that is not an MD5 sum"),
    no_archive = list("file:///nonexistent/morvane/taxdump.tar.gz", "has no checksum file"),
    web_page = list(served_bytes(charToRaw(
      "<!DOCTYPE html>\n<html><body>Moved</body></html>\n")),
      "not a gzip'd tar or a zip archive \\(it is a web page\\)"),
    gzip_not_tar = list(served_bytes(readBin(gzipped, "raw", 1e5)),
      "not a gzip'd tar .*it is gzip'd, but not a tar"),
    empty = list(served_bytes(raw(0)), "not a gzip'd tar .*it is empty"))
  for (case in names(cases)) {
    expect_error(taxdump_download(dir, cases[[case]][[1]]), cases[[case]][[2]],
      class = "morvane_error_download", info = case)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(0), info = case)
  }

  # A copy that stops half-way (an interrupted connection).
  url <- local_served()
  archive <- sub("^file://", "", url)
  local_fetch(function(url, dest) {
    if (endsWith(url, ".md5")) return(file.copy(sub("^file://", "", url), dest))
    bytes <- readBin(archive, "raw", file.size(archive))
    writeBin(bytes[seq_len(length(bytes) %/% 2L)], dest)
    stop("transfer closed with outstanding read data remaining")
  })
  expect_error(taxdump_download(dir, url), "could not be downloaded .*outstanding read data",
    class = "morvane_error_download")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(0))

  # A copy that ends early without an error: the checksum catches it.
  local_fetch(function(url, dest) {
    if (endsWith(url, ".md5")) return(file.copy(sub("^file://", "", url), dest))
    writeBin(readBin(archive, "raw", 100L), dest)
    0L
  })
  expect_error(taxdump_download(dir, url), "damaged or incomplete and was removed",
    class = "morvane_error_download")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(0))
})

test_that("an HTTP error says its status and the URL", {
  skip_if(!nzchar(Sys.which("python3")), "no python3 to serve HTTP")
  served <- withr::local_tempfile()
  dir.create(served)
  archive <- local_archive(local_dump_dir(), "tar.gz")
  writeLines(paste0(tools::md5sum(archive), "  taxdump.tar.gz"),
    file.path(served, "taxdump.tar.gz.md5"))
  port <- sample(20000:40000, 1L)
  server <- processx::process$new("python3", c("-m", "http.server", port, "--bind",
    "127.0.0.1", "--directory", served), stdout = NULL, stderr = NULL)
  withr::defer(server$kill())
  base <- paste0("http://127.0.0.1:", port, "/")
  for (i in 1:50) {
    up <- tryCatch(attr(curlGetHeaders(paste0(base, "taxdump.tar.gz.md5")), "status"),
      error = function(e) 0L)
    if (identical(as.integer(up), 200L)) break
    Sys.sleep(0.1)
  }
  skip_if(!identical(as.integer(up), 200L), "the HTTP server did not start")
  dir <- withr::local_tempfile()
  # The checksum is there, the archive is not; then neither is.
  expect_error(taxdump_download(dir, paste0(base, "taxdump.tar.gz")),
    paste0("could not be downloaded \\(the server answered HTTP 404 .* for ", base,
      "taxdump.tar.gz\\)"), class = "morvane_error_download")
  expect_error(taxdump_download(dir, paste0(base, "other.tar.gz")),
    paste0("no checksum file .*HTTP 404 .* for ", base, "other.tar.gz.md5"),
    class = "morvane_error_download")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(0))
})

test_that("taxdump() makes the store once, from the newest archive, and opens it", {
  dir <- local_cache()
  expect_error(taxdump(), "holds no taxdump yet: run taxdump_download\\(\\) once",
    class = "morvane_error_argument")
  expect_false(dir.exists(dir))
  url <- local_served()
  withr::local_options(morvane.taxdump_url = url)
  expect_message(x <- taxdump(download = TRUE), "Making the taxdump store",
    class = "morvane_message_cache")
  reference <- suppressWarnings(read_taxdump(local_dump_dir()))
  expect_identical(suppressWarnings(taxon_lineage(x, c(562L, 100L), names = TRUE)),
    suppressWarnings(taxon_lineage(reference, c(562L, 100L), names = TRUE)))
  expect_silent(y <- taxdump())
  expect_identical(taxon_id(y, "Homo sapiens"), 9606L)
  # It knows its release: where it came from, when, and its checksum.
  expect_s3_class(y$release, "morvane_release")
  expect_identical(y$release[c("source", "md5", "verified")],
    list(source = url, md5 = unname(tools::md5sum(sub("^file://", "", url))), verified = TRUE))
  expect_lt(abs(as.numeric(difftime(y$release$downloaded, Sys.time(), units = "mins"))), 5)
  expect_match(format(y$release), paste0("^[0-9]{4}-[0-9]{2}-[0-9]{2}, ", url,
    ", downloaded .* UTC, MD5 [0-9a-f]{32}$"))
  # Its store keeps that release, and the archive read again is the same
  # taxdump.
  store <- list.files(dir, "[.]store$", full.names = TRUE)
  expect_identical(open_taxdump(store)$release, y$release)
  expect_true(isTRUE(all.equal(read_taxdump(y$release$archive), y)))

  # An older version beside it: listed, and removed on request only.
  have <- taxdump_cache()
  expect_identical(sort(have$kind), c("archive", "checksum", "metadata", "store"))
  expect_true(all(have$size > 0) && inherits(have$modified, "POSIXct"))
  now <- list.files(dir)
  old <- sub("taxdump-[0-9]{8}-[0-9]{6}", "taxdump-20200101-000000", now)
  file.rename(file.path(dir, now), file.path(dir, old))
  expect_message(taxdump_download(url = url), "not downloaded again")
  new <- sub("20200101", "20990101", old[!endsWith(old, ".store")])
  file.copy(file.path(dir, old[!endsWith(old, ".store")]), file.path(dir, new))
  writeLines("keep", file.path(dir, "notes.txt"))
  cache <- taxdump_cache()
  expect_identical(unique(cache$version), c("20200101-000000", "20990101-000000"))
  expect_identical(unique(cache$release), c("2020-01-01", "2099-01-01"))
  expect_message(z <- taxdump(), "Making the taxdump store .*taxdump-20990101-000000.store")
  expect_identical(z$release$date, "2099-01-01")
  # A version kept by an earlier morvane, without its release record: what
  # its name and checksum file say.
  unlink(file.path(dir, "taxdump-20990101-000000.release"))
  expect_silent(z <- taxdump())
  expect_identical(unclass(z$release)[c("date", "source", "downloaded", "md5", "verified")],
    list(date = "2099-01-01", source = NA_character_,
      downloaded = as.POSIXct("2099-01-01 00:00:00", tz = "UTC"),
      md5 = unname(tools::md5sum(sub("^file://", "", url))), verified = TRUE))
  expect_match(format(z$release), "source not recorded")
  kept <- taxdump_cache(remove_old = TRUE)
  expect_identical(unique(kept$version), "20990101-000000")
  expect_identical(sort(kept$kind), c("archive", "checksum", "store"))
  expect_true(file.exists(file.path(dir, "notes.txt")))
})

test_that("a newest store that cannot be opened is made again from its archive", {
  dir <- local_cache()
  withr::local_options(morvane.taxdump_url = local_served())
  suppressMessages(taxdump(download = TRUE))
  store <- list.files(dir, "\\.store$", full.names = TRUE)
  manifest <- file.path(store, "manifest")
  elsewhere <- withr::local_tempfile()
  dir.create(elsewhere)
  writeLines("theirs", file.path(elsewhere, "theirs.txt"))
  biggest <- function() {
    f <- list.files(store, full.names = TRUE)
    f[which.max(file.size(f))]
  }
  damage <- list(
    emptied = function() unlink(list.files(store, full.names = TRUE)),
    no_manifest = function() unlink(manifest),
    manifest_garbage = function() writeLines("junk", manifest),
    older_format = function() {
      lines <- readLines(manifest)
      lines[2] <- "format 1"
      writeLines(lines, manifest)
    },
    part_cut_short = function() {
      f <- biggest()
      writeBin(readBin(f, "raw", file.size(f) %/% 2), f)
    },
    a_file = function() {
      unlink(store, recursive = TRUE)
      writeLines("x", store)
    },
    a_link = function() {
      unlink(store, recursive = TRUE)
      file.symlink(elsewhere, store)
    })
  for (case in names(damage)) {
    damage[[case]]()
    expect_message(x <- taxdump(), "cannot be opened .*making it again from .*\\.tar\\.gz",
      class = "morvane_message_remade", info = case)
    expect_identical(taxon_id(x, "Homo sapiens"), 9606L, info = case)
    expect_silent(taxdump())
  }
  # What the link pointed to is untouched.
  expect_identical(readLines(file.path(elsewhere, "theirs.txt")), "theirs")

  # A damaged store whose archive is damaged or gone: a download, said so.
  archive <- list.files(dir, "\\.tar\\.gz$", full.names = TRUE)
  unlink(manifest)
  bytes <- readBin(archive, "raw", file.size(archive))
  writeBin(rev(bytes), archive)
  expect_error(taxdump(), "cannot be made from its archive: its MD5 sum .* Run taxdump_download\\(\\)",
    class = "morvane_error_download")
  unlink(archive)
  expect_error(taxdump(), "its archive: it is not kept. Run taxdump_download\\(\\)",
    class = "morvane_error_download")
  # ... which mends it, as a version of its own.
  expect_message(x <- taxdump(download = TRUE), "Making the taxdump store",
    class = "morvane_message_cache")
  expect_identical(taxon_id(x, "Homo sapiens"), 9606L)
})

test_that("removing old versions removes what the package made, through no link", {
  dir <- local_cache()
  withr::local_options(morvane.taxdump_url = local_served())
  suppressMessages(taxdump(download = TRUE))
  first <- list.files(dir)
  old <- sub("taxdump-[0-9]{8}-[0-9]{6}", "taxdump-20200101-000000", first)
  file.rename(file.path(dir, first), file.path(dir, old))
  files <- !endsWith(old, ".store")
  now <- c(sub("20200101", "20990101", old[files]), "taxdump-20990101-000000.store")
  file.copy(file.path(dir, old[files]), file.path(dir, now[-4]))
  suppressMessages(taxdump())
  # Links inside the old store and beside it, to what the user holds.
  private <- withr::local_tempfile()
  writeLines("secret", private)
  Sys.chmod(private, "0600")
  folder <- withr::local_tempfile()
  dir.create(folder)
  writeLines("mine", file.path(folder, "f"))
  Sys.chmod(folder, "0700")
  old_store <- file.path(dir, "taxdump-20200101-000000.store")
  file.symlink(private, file.path(old_store, "taxonomy.tax_id.link"))
  file.symlink(folder, file.path(old_store, "sub"))
  file.symlink(folder, file.path(dir, "taxdump-20190101-000000.store"))
  # What a download and a save that did not finish left.
  writeLines("x", file.path(dir, ".morvane-999999-abc.archive.part"))
  dir.create(file.path(dir, ".taxdump-20200101-000000.store.partial-999999ab"))
  # What a save keeps beside the newest store is left to it.
  beside <- ".taxdump-20990101-000000.store.partial-12ab"
  dir.create(file.path(dir, beside))
  writeLines("keep", file.path(dir, "notes.txt"))

  kept <- taxdump_cache(remove_old = TRUE)
  expect_identical(sort(kept$name), sort(c(now, beside)))
  expect_identical(files_in(dir), sort(c(now, beside, "notes.txt")))
  expect_identical(readLines(private), "secret")
  expect_identical(format(file.mode(private)), "600")
  expect_identical(format(file.mode(folder)), "700")
  expect_identical(readLines(file.path(folder, "f")), "mine")
})

test_that("dated releases are downloaded, kept by date and opened by date", {
  served <- withr::local_tempfile()
  dir.create(served)
  january <- file.path(served, "taxdmp_2024-01-01.zip")
  file.copy(local_archive(local_dump_dir(), "zip"), january)
  # Its checksum file in BSD's format (md5 on BSD and macOS writes it).
  writeLines(paste0("MD5 (taxdmp_2024-01-01.zip) = ", tools::md5sum(january)),
    paste0(january, ".md5"))
  # December's archive has no checksum file, as NCBI's older ones have not,
  # and no merged tax ids.
  december <- file.path(served, "taxdmp_2023-12-01.zip")
  file.copy(local_archive(local_dump_dir(merged = FALSE), "zip"), december)
  withr::local_options(morvane.taxdump_archive_url = paste0("file://", served))
  dir <- local_cache()

  got <- taxdump_download(release = "2024-01-01")
  expect_identical(basename(got), "taxdump-2024-01-01.zip")
  expect_identical(files_in(dir), paste0("taxdump-2024-01-01.", c("release", "zip", "zip.md5")))
  expect_message(x <- taxdump(release = "2024-01-01"), "Making the taxdump store")
  expect_identical(x$release[c("date", "source", "md5", "verified")], list(date = "2024-01-01",
    source = paste0("file://", served, "/taxdmp_2024-01-01.zip"),
    md5 = unname(tools::md5sum(january)), verified = TRUE))
  expect_identical(taxon_current(x, 12L), 562L)

  expect_message(expect_message(
    y <- taxdump(release = as.Date("2023-12-01"), download = TRUE),
    "No checksum file is served", class = "morvane_message_unverified"), "Making")
  expect_identical(y$release[c("date", "md5", "verified")], list(date = "2023-12-01",
    md5 = unname(tools::md5sum(december)), verified = FALSE))
  expect_identical(taxon_current(y, 12L), NA_integer_)
  expect_match(format(y$release), "no checksum was offered")

  # Kept releases are known without the server; the newest opens by default.
  unlink(served, recursive = TRUE)
  expect_identical(taxdump_download(release = "2024-01-01"), got)
  expect_silent(z <- taxdump(release = "2024-01-01", download = TRUE))
  expect_identical(taxdump()$release$date, "2024-01-01")
  expect_identical(unique(taxdump_cache()$release), c("2023-12-01", "2024-01-01"))
  # A kept release whose archive changed is downloaded again, and its store
  # made again from the new copy.
  kept_zip <- readBin(got, "raw", file.size(got))
  writeBin(charToRaw("changed"), got)
  expect_error(taxdump_download(release = "2024-01-01"),
    "could not be downloaded \\(cannot open URL .*taxdmp_2024-01-01.zip",
      class = "morvane_error_download")
  dir.create(served)
  writeBin(kept_zip, january)
  expect_message(again <- taxdump_download(release = "2024-01-01"),
    class = "morvane_message_unverified")
  expect_identical(again, got)
  expect_identical(unname(tools::md5sum(got)), unname(tools::md5sum(january)))
  expect_message(x <- taxdump(release = "2024-01-01"), "Making the taxdump store")
  expect_identical(taxon_current(x, 12L), 562L)
  # The current taxdump downloaded today is newer than any of them.
  withr::local_options(morvane.taxdump_url = local_served())
  expect_identical(suppressMessages(taxdump(download = TRUE))$release$date,
    format(Sys.time(), "%Y-%m-%d", tz = "UTC"))

  expect_error(taxdump(release = "2022-02-01"),
    "no taxdump of release 2022-02-01 yet: run taxdump_download\\(release = \"2022-02-01\"\\)",
    class = "morvane_error_argument")
  expect_error(taxdump_download(release = "2022-02-01"),
    "has no checksum file|could not be downloaded", class = "morvane_error_download")
  bad <- list("2024-13-01", "2024-1-1", "20240101", 20240101, NA_character_,
    c("2024-01-01", "2024-02-01"), as.Date(NA), "2023-02-29")
  for (b in bad) {
    expect_error(taxdump(release = b), "`release` must be a release date",
      class = "morvane_error_argument", info = format(b))
    expect_error(taxdump_download(release = b), "`release` must be a release date",
      class = "morvane_error_argument", info = format(b))
  }
})

test_that("processes that share a cache wait for each other and use what one made", {
  skip_on_cran()
  dir <- local_cache()
  url <- local_served()
  code_download <- function(folder) sprintf(paste0("p <- taxdump_download('%s', url = '%s')\n",
    "cat('OK', basename(p), '\\n')"), folder, url)
  # Four downloads into one folder, then into a folder that is not there yet.
  for (folder in c(dir, file.path(dir, "a", "b"))) {
    if (folder == dir) dir.create(dir, recursive = TRUE)
    runs <- run_at_once(4L, code_download(folder))
    outs <- vapply(runs, `[[`, "", "out")
    expect_identical(vapply(runs, `[[`, 0L, "status"), rep(0L, 4L), info = paste(outs, collapse = "\n"))
    names <- unique(sub(".*OK (taxdump-[^ ]*) .*", "\\1", outs))
    expect_length(names, 1L)
    expect_identical(grep("^taxdump-|^\\.", files_in(folder), value = TRUE),
      sort(paste0(sub("\\.tar\\.gz$", "", names), c(".release", ".tar.gz", ".tar.gz.md5"))))
  }
  # Four taxdump() on a cold cache: one makes the store, all open it.
  runs <- run_at_once(4L, "x <- taxdump(); cat('OK', taxon_id(x, 'Homo sapiens'), '\\n')")
  outs <- vapply(runs, `[[`, "", "out")
  expect_identical(vapply(runs, `[[`, 0L, "status"), rep(0L, 4L), info = paste(outs, collapse = "\n"))
  expect_true(all(grepl("OK 9606", outs)))
  have <- taxdump_cache()
  expect_identical(sort(have$kind), c("archive", "checksum", "metadata", "store"))
})

test_that("a lock is waited for a bounded time, and taken over when its owner is gone", {
  dir <- withr::local_tempfile()
  dir.create(dir)
  url <- local_served()
  lock <- file.path(dir, ".morvane-lock")
  owner <- function(pid) {
    dir.create(lock, showWarnings = FALSE)
    writeLines(paste(pid, Sys.info()[["nodename"]]), file.path(lock, "owner"))
  }
  alive <- processx::process$new("sleep", "60")
  withr::defer(alive$kill())
  owner(alive$get_pid())
  withr::local_options(morvane.lock_wait = 0.5)
  expect_error(taxdump_download(dir, url), "Another R process .* has held the lock",
    class = "morvane_error_download")
  expect_true(dir.exists(lock))
  # Its owner gone (killed while it held it): taken over at once.
  alive$kill()
  alive$wait()
  expect_no_error(got <- taxdump_download(dir, url))
  expect_false(file.exists(lock))
  expect_true(file.exists(got))
  # One that names this process, which does not hold it: left by an earlier
  # process of the same pid.
  owner(Sys.getpid())
  expect_message(taxdump_download(dir, url), "not downloaded again")
  expect_false(file.exists(lock))

  # Something else under the lock's name is not taken for a lock, nor removed.
  writeLines("mine", lock)
  expect_error(taxdump_download(dir, url), "is not a lock this package made; remove it",
    class = "morvane_error_download")
  expect_identical(readLines(lock), "mine")
})

# A file system of `size` (as mount's "64k") at a new folder, unmounted with
# the caller's frame; skips where none can be mounted (not root, no tmpfs).
local_small_fs <- function(size, env = parent.frame()) {
  at <- withr::local_tempfile(.local_envir = env)
  dir.create(at)
  skip_if(!identical(unname(Sys.info()[["sysname"]]), "Linux") ||
    !nzchar(Sys.which("mount")), "no mount program")
  status <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", paste0("size=", size),
    "tmpfs", at), stdout = FALSE, stderr = FALSE))
  skip_if(status != 0L, "a small file system cannot be mounted here")
  withr::defer(system2("umount", c("-l", at)), envir = env)
  at
}

test_that("a full disk is an error that leaves no half download, and no dead end", {
  url <- local_served()
  # Room for the lock and the checksum, not for the archive.
  full <- local_small_fs("8k")
  expect_error(suppressWarnings(taxdump_download(full, url)), class = "morvane_error_download")
  expect_identical(list.files(full, all.files = TRUE, no.. = TRUE), character(0))

  # Room for the archive, not for its store; then room again.
  disk <- local_small_fs("64k")
  cache <- file.path(disk, "cache")
  taxdump_download(cache, url)
  kept <- files_in(cache)
  expect_error(suppressMessages(suppressWarnings(taxdump(dir = cache))),
    "could not be made from .*Make room in .* and call taxdump\\(\\) again",
    class = "morvane_error_download")
  expect_identical(files_in(cache), kept)
  system2("mount", c("-o", "remount,size=8m", disk))
  x <- suppressMessages(taxdump(dir = cache))
  expect_identical(taxon_id(x, "Homo sapiens"), 9606L)
  expect_identical(setdiff(files_in(cache), kept), sub("\\.tar\\.gz$", ".store",
    grep("\\.tar\\.gz$", kept, value = TRUE)))
})

test_that("a real dump through the cache answers as the folder read directly", {
  src <- shared_dump("greengenes")
  served <- withr::local_tempfile()
  dir.create(served)
  zip <- file.path(served, "taxdmp_2013-05-01.zip")
  file.copy(local_archive(src, "zip"), zip)
  writeLines(paste0(tools::md5sum(zip), "  ", basename(zip)), paste0(zip, ".md5"))
  withr::local_options(morvane.taxdump_archive_url = paste0("file://", served, "/"))
  local_cache()
  x <- suppressMessages(taxdump(release = "2013-05-01", download = TRUE))
  reference <- read_taxdump(src)
  ids <- reference$taxonomy$tax_id
  expect_identical(suppressWarnings(taxon_lineage(x, ids)),
    suppressWarnings(taxon_lineage(reference, ids)))
  expect_identical(taxon_names(x, ids), taxon_names(reference, ids))
  expect_identical(x$release$md5, unname(tools::md5sum(zip)))
})
