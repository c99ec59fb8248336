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
  ns <- asNamespace("morvane")
  saved <- get("fetch_url", envir = ns)
  put <- function(f) {
    if (bindingIsLocked("fetch_url", ns)) unlockBinding("fetch_url", ns)
    assign("fetch_url", f, envir = ns)
    lockBinding("fetch_url", ns)
  }
  put(fetch)
  withr::defer(put(saved), envir = env)
}

test_that("taxdump_dir() is the user's cache folder, not created by asking", {
  dir <- local_cache()
  expect_identical(normalizePath(taxdump_dir(), mustWork = FALSE), normalizePath(dir, mustWork = FALSE))
  expect_false(dir.exists(dir))
})

test_that("a download is checked, then kept under its final name only", {
  dir <- local_cache()
  url <- local_served()
  got <- taxdump_download(url = url)
  expect_true(dir.exists(dir))
  expect_match(basename(got), "^taxdump-[0-9]{8}-[0-9]{6}\\.tar\\.gz$")
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)),
    sort(c(basename(got), paste0(basename(got), ".md5"))))
  expect_identical(unname(tools::md5sum(got)), unname(tools::md5sum(sub("^file://", "", url))))
  # The same archive again is not downloaded again.
  expect_message(again <- taxdump_download(url = url), "not downloaded again")
  expect_identical(again, got)
  expect_length(list.files(dir), 2L)
})

test_that("a wrong or missing checksum, or a failed copy, leaves nothing behind", {
  dir <- withr::local_tempfile()
  cases <- list(
    wrong_md5 = list(local_served(md5 = strrep("0", 32)),
      "MD5 sum .* is not the one of .*taxdump.tar.gz.md5.*damaged or incomplete and was removed"),
    no_md5 = list(local_served(md5 = FALSE), "has no checksum file to verify it with"),
    not_an_md5 = list(local_served(md5 = "hello"), "checksum file that is not an MD5 sum"),
    no_archive = list("file:///nonexistent/morvane/taxdump.tar.gz", "has no checksum file"))
  for (case in names(cases)) {
    expect_error(suppressWarnings(taxdump_download(dir, cases[[case]][[1]])),
      cases[[case]][[2]], info = case)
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
  expect_error(taxdump_download(dir, url), "could not be downloaded .*outstanding read data")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(0))

  # A copy that ends early without an error: the checksum catches it.
  local_fetch(function(url, dest) {
    if (endsWith(url, ".md5")) return(file.copy(sub("^file://", "", url), dest))
    writeBin(readBin(archive, "raw", 100L), dest)
    0L
  })
  expect_error(taxdump_download(dir, url), "damaged or incomplete and was removed")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(0))
})

test_that("taxdump() makes the store once, from the newest archive, and opens it", {
  dir <- local_cache()
  expect_error(taxdump(), "holds no taxdump yet: run taxdump_download\\(\\) once")
  expect_false(dir.exists(dir))
  url <- local_served()
  withr::local_options(morvane.taxdump_url = url)
  expect_message(x <- taxdump(download = TRUE), "Making the taxdump store")
  reference <- suppressWarnings(read_taxdump(local_dump_dir()))
  expect_identical(suppressWarnings(taxon_lineage(x, c(562L, 100L), names = TRUE)),
    suppressWarnings(taxon_lineage(reference, c(562L, 100L), names = TRUE)))
  expect_silent(y <- taxdump())
  expect_identical(taxon_id(y, "Homo sapiens"), 9606L)

  # An older version beside it: listed, and removed on request only.
  have <- taxdump_cache()
  expect_identical(sort(have$kind), c("archive", "checksum", "store"))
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
  expect_message(z <- taxdump(), "Making the taxdump store .*taxdump-20990101-000000.store")
  # A store in the format of an earlier version is made again from its archive.
  manifest <- file.path(dir, "taxdump-20990101-000000.store", "manifest")
  lines <- readLines(manifest)
  lines[2] <- "format 1"
  writeLines(lines, manifest)
  expect_message(z <- taxdump(), "taxdump-20990101-000000.store .* again, in this version's format")
  expect_identical(taxon_id(z, "Homo sapiens"), 9606L)
  expect_silent(taxdump())
  kept <- taxdump_cache(remove_old = TRUE)
  expect_identical(unique(kept$version), "20990101-000000")
  expect_identical(sort(kept$kind), c("archive", "checksum", "store"))
  expect_true(file.exists(file.path(dir, "notes.txt")))
})
