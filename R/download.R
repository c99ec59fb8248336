# Downloads of NCBI's taxdump that verify themselves, into the cache folder
# (cache.R): the current taxdump, or one of NCBI's dated monthly archives.
#
# Everything is downloaded under private temporary names in the cache
# folder (".morvane-<pid>-*.part"), checked (the MD5 sum of the checksum
# file served beside it, and that the bytes are a gzip'd tar or a zip
# archive, not a web page), and only then renamed into place, the archive
# last, while this process holds the folder's lock: processes that download
# at once take turns, and each after the first finds the archive there.

taxdump_archive_url_default <- "https://ftp.ncbi.nlm.nih.gov/pub/taxonomy/taxdump_archive/"

# A download of `url` to the file `dest`, bounded by R's `timeout` option,
# with download.file()'s progress bar in interactive sessions.
fetch_url <- function(url, dest) {
  utils::download.file(url, dest, mode = "wb", quiet = !interactive())
}

taxdump_download <- function(dir = taxdump_dir(),
                             url = getOption("morvane.taxdump_url",
                               "https://ftp.ncbi.nlm.nih.gov/pub/taxonomy/taxdump.tar.gz"),
                             release = NULL) {
  call <- sys.call()
  check_string(dir, "dir", call)
  check_string(url, "url", call)
  release <- release_arg(release, call)
  if (!is.null(release) && missing(url)) url <- release_url(release)
  full <- cache_folder(dir, call)
  # A dated release does not change: one kept intact is the one asked for,
  # known without asking the server.
  if (!is.null(release)) {
    kept <- cache_kept_release(full, release)
    if (!is.null(kept)) return(invisible(kept))
  }
  # Room for NCBI's whole archive over a slow line, or whatever longer wait
  # the user set.
  old <- options(timeout = max(600, getOption("timeout")))
  on.exit(options(old), add = TRUE)
  lock <- lock_acquire(full, call)
  on.exit(lock_release(lock), add = TRUE)
  if (!is.null(release)) {
    kept <- cache_kept_release(full, release)
    if (!is.null(kept)) return(invisible(kept))
  }

  # Temporary names of this process, removed however this call ends.
  tmp <- tempfile(paste0(".morvane-", Sys.getpid(), "-"), tmpdir = full)
  tmp_md5 <- paste0(tmp, ".md5.part")
  tmp_release <- paste0(tmp, ".release.part")
  tmp <- paste0(tmp, ".archive.part")
  # (Removed before the lock is given up.)
  on.exit(remove_made(c(tmp, tmp_md5, tmp_release)), add = TRUE, after = FALSE)

  md5_url <- paste0(url, ".md5")
  expected <- fetch_checksum(md5_url, tmp_md5, optional = !is.null(release), call)
  if (is.null(release) && !is.null(expected)) {
    same <- cache_same_archive(full, expected)
    if (!is.null(same)) {
      inform(paste0("The taxdump in ", same, " is the one at ", url,
        ": not downloaded again."), "cached")
      return(invisible(same))
    }
  }

  got <- download_checked(url, tmp, expected, md5_url, call)
  if (is.null(expected)) {
    inform(paste0("No checksum file is served with ", url, ": the archive is kept ",
      "unverified, with its MD5 sum (", got$sum, ") recorded."), "unverified")
  }
  dest <- cache_keep(full, release, url, got,
    list(archive = tmp, md5 = if (!is.null(expected)) tmp_md5, release = tmp_release), call)
  invisible(dest)
}

# The archive at `url` downloaded to `tmp` and checked: its MD5 sum is
# `expected` (unless NULL), and its bytes are a gzip'd tar or a zip archive.
# Returns list(sum, ext) (the MD5 sum, "tar.gz" or "zip").
download_checked <- function(url, tmp, expected, md5_url, call) {
  got <- fetch(url, tmp)
  if (!is.null(got)) {
    stop_arg("url", paste0("could not be downloaded (", got, "); nothing was kept."),
      call, kind = "download")
  }
  sum <- unname(tools::md5sum(tmp))
  if (!is.null(expected) && !identical(sum, expected)) {
    stop_arg("url", paste0("gave a file whose MD5 sum (", sum, ") is not the one of ",
      md5_url, " (", expected, "): the download of ", basename(url),
      " is damaged or incomplete and was removed."), call, kind = "download")
  }
  ext <- downloaded_kind(tmp)
  if (is.na(ext)) {
    stop_arg("url", paste0("gave a file that is not a gzip'd tar or a zip archive (",
      file_looks_like(tmp), "), though its MD5 sum is the one served: nothing was kept."),
      call, kind = "download")
  }
  list(sum = sum, ext = ext)
}

# The checked download kept in the cache folder `dir` as a version: of the
# release date `release`, or (NULL) of the time now. `files` names the
# temporary files (archive, md5 or NULL, release), renamed into place, the
# archive last. Returns the archive's path.
cache_keep <- function(dir, release, url, got, files, call) {
  now <- Sys.time()
  version <- if (is.null(release)) format(now, "%Y%m%d-%H%M%S", tz = "UTC") else release
  if (is.null(release) && cache_taken(dir, version)) {
    # Two downloads of different archives within one second: the next
    # second's name.
    Sys.sleep(1.05)
    now <- Sys.time()
    version <- format(now, "%Y%m%d-%H%M%S", tz = "UTC")
  }
  dest <- cache_path(dir, version, got$ext)
  info <- new_release(date = version_date(version), source = url, downloaded = now,
    md5 = got$sum, verified = !is.null(files$md5), archive = dest)
  write_lines_checked(release_text(info), files$release, "dir", call)
  # An older copy of this version, damaged (a dated release downloaded
  # again): its parts go, the store made from it too.
  remove_made(c(cache_path(dir, version, c("tar.gz", "zip", "tar.gz.md5", "zip.md5")),
    cache_path(dir, version, "store")))
  kept <- (is.null(files$md5) || file.rename(files$md5, paste0(dest, ".md5"))) &&
    file.rename(files$release, cache_path(dir, version, "release")) &&
    file.rename(files$archive, dest)
  if (!kept) {
    stop_arg("dir", paste0("did not take the download under its name '", dest, "'."),
      call, kind = "download")
  }
  dest
}

# `lines` written to the file `f`, or an error naming `arg` when the file
# does not take them whole (a full disk).
write_lines_checked <- function(lines, f, arg, call) {
  text <- paste0(lines, "\n", collapse = "")
  ok <- tryCatch({
    writeLines(lines, f, useBytes = TRUE)
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!ok || !isTRUE(file.size(f) == nchar(text, type = "bytes"))) {
    stop_arg(arg, paste0("does not take the file '", f, "' (is its disk full?)."), call,
      kind = "download")
  }
  invisible(f)
}

# The folder `dir`, expanded, made when it is not there yet. Several
# processes may make it at once: a folder that another one made is as good.
cache_folder <- function(dir, call) {
  if (!nzchar(dir)) stop_arg("dir", "must not be empty.", call)
  full <- path.expand(dir)
  if (file.exists(full) && !dir.exists(full)) {
    stop_arg("dir", paste0("names a file, not a folder: '", dir, "'."), call)
  }
  if (!dir.exists(full)) dir.create(full, recursive = TRUE, showWarnings = FALSE)
  if (!dir.exists(full)) {
    stop_arg("dir", paste0("cannot be created: '", dir, "'."), call, kind = "download")
  }
  full
}

# A release date: NULL, a Date, or a string "YYYY-MM-DD" of a real date.
release_arg <- function(release, call) {
  if (is.null(release)) return(NULL)
  if (inherits(release, "Date") && length(release) == 1L && !is.na(release)) {
    return(format(release, "%Y-%m-%d"))
  }
  ok <- is.character(release) && length(release) == 1L && !is.na(release) &&
    grepl("^[0-9]{4}-[0-9]{2}-[0-9]{2}$", release) &&
    identical(format(as.Date(release, optional = TRUE)), release)
  if (!ok) {
    stop_arg("release", paste0("must be a release date such as \"2024-01-01\" (a string ",
      "or a Date), or NULL for the current taxdump; not ", describe(release), "."), call)
  }
  release
}

# The URL of NCBI's dated archive of `release`, in the folder that the
# option morvane.taxdump_archive_url names.
release_url <- function(release) {
  folder <- getOption("morvane.taxdump_archive_url", taxdump_archive_url_default)
  paste0(sub("/*$", "/", folder), "taxdmp_", release, ".zip")
}

# The path of the dated release `release` kept intact in `dir` (its archive
# gives the MD5 sum recorded when it was downloaded), or NULL.
cache_kept_release <- function(dir, release) {
  have <- cache_list(dir, sizes = FALSE)
  at <- have$kind == "archive" & have$version %in% release
  if (!any(at)) return(NULL)
  path <- have$path[at][1L]
  recorded <- release_read(cache_path(dir, release, "release"))$MD5
  if (is.null(recorded)) recorded <- read_md5_file(paste0(path, ".md5"))
  if (!is.null(recorded) && identical(unname(tools::md5sum(path)), recorded)) path else NULL
}

# The archive kept in `dir` whose checksum is `expected` and that still has
# it, or NULL.
cache_same_archive <- function(dir, expected) {
  have <- cache_list(dir, sizes = FALSE)
  for (f in rev(have$path[have$kind == "archive"])) {
    sums <- read_md5_file(paste0(f, ".md5"))
    if (identical(sums, expected) && identical(unname(tools::md5sum(f)), expected)) {
      return(f)
    }
  }
  NULL
}

# Whether any file of the version `version` is in `dir` already.
cache_taken <- function(dir, version) {
  any(file.exists(cache_path(dir, version, c("tar.gz", "zip", "release", "store"))))
}

# The MD5 sum served at `md5_url`, downloaded to `dest`. When the server
# has no such file and the checksum is `optional` (NCBI's older dated
# archives come without one), NULL; any other failure is an error.
fetch_checksum <- function(md5_url, dest, optional, call) {
  got <- fetch(md5_url, dest)
  if (!is.null(got)) {
    if (optional && attr(got, "absent")) return(NULL)
    stop_arg("url", paste0("has no checksum file to verify it with: ", md5_url,
      " could not be downloaded (", got, ")."), call, kind = "download")
  }
  expected <- read_md5_file(dest)
  if (is.null(expected)) {
    stop_arg("url", paste0("has a checksum file that is not an MD5 sum: ", md5_url, "."),
      call, kind = "download")
  }
  expected
}

# A download of `url` to `dest`: NULL once it came whole, or else what went
# wrong in a few words (the HTTP status and the URL, where the server gave
# one), with the attribute `absent`: whether the server has no such file.
fetch <- function(url, dest) {
  said <- character(0)
  failed <- withCallingHandlers(
    tryCatch({
      fetch_url(url, dest)
      FALSE
    }, error = function(e) {
      said <<- c(said, conditionMessage(e))
      TRUE
    }),
    warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (!failed && !length(said) && utils::file_test("-f", dest)) return(NULL)
  status <- http_status(url)
  if (!is.null(status) && status$code >= 400L) {
    return(structure(paste0("the server answered HTTP ", status$line, " for ", url),
      absent = status$code %in% c(404L, 410L)))
  }
  local <- sub("^file://", "", url)
  absent <- startsWith(url, "file://") && !file.exists(local)
  problem <- if (length(said)) paste(unique(said), collapse = "; ") else "no file came"
  structure(problem, absent = absent)
}

# The final HTTP status of `url` (after redirects) as list(code, line), or
# NULL when the URL is not HTTP or the server cannot be asked.
http_status <- function(url) {
  if (!grepl("^https?://", url, ignore.case = TRUE)) return(NULL)
  headers <- tryCatch(curlGetHeaders(url, timeout = 30), error = function(e) NULL)
  if (is.null(headers)) return(NULL)
  code <- attr(headers, "status")
  lines <- trimws(headers[grepl("^HTTP/[0-9.]+ +[0-9]{3}", headers)])
  line <- if (length(lines)) sub("^HTTP/[0-9.]+ +", "", lines[length(lines)]) else
    as.character(code)
  if (!is.numeric(code) || length(code) != 1L || is.na(code)) return(NULL)
  list(code = as.integer(code), line = line)
}

# The MD5 sum of a checksum file in NCBI's format ("<md5>  taxdump.tar.gz",
# as md5sum writes it) or in BSD's ("MD5 (taxdump.tar.gz) = <md5>"), lower
# case, or NULL. Only a small regular file is read.
read_md5_file <- function(f) {
  if (!utils::file_test("-f", f)) return(NULL)
  size <- file.size(f)
  if (is.na(size) || size > 4096) return(NULL)
  text <- tryCatch(rawToChar(readBin(f, "raw", size)), error = function(e) "")
  text <- sub("^[[:space:]]*MD5 \\([^\n]*\\) = ([0-9A-Fa-f]{32})[[:space:]]*$", "\\1", text)
  sum <- tolower(sub("^[[:space:]]*([0-9A-Fa-f]{32})([[:space:]].*)?$", "\\1", text))
  if (grepl("^[0-9a-f]{32}$", sum)) sum else NULL
}

# What the downloaded file `f` is: "tar.gz" (gzip whose first block is a
# tar header), "zip" (a zip's first local header), or NA.
downloaded_kind <- function(f) {
  head <- readBin(f, "raw", 4L)
  if (identical(head, as.raw(c(0x50, 0x4b, 0x03, 0x04)))) return("zip")
  if (length(head) < 2L || !identical(head[1:2], as.raw(c(0x1f, 0x8b)))) {
    return(NA_character_)
  }
  con <- gzfile(f, "rb")
  on.exit(close(con))
  block <- tryCatch(readBin(con, "raw", 512L), error = function(e) raw(0),
    warning = function(w) raw(0))
  if (length(block) == 512L && any(block != as.raw(0L)) && tar_checksum_ok(block)) {
    "tar.gz"
  } else {
    NA_character_
  }
}

# What the file `f` looks like, in a few words, for an error.
file_looks_like <- function(f) {
  head <- readBin(f, "raw", 512L)
  if (!length(head)) return("it is empty")
  text <- rawToChar(head[head != as.raw(0L)])
  if (grepl("<(!doctype html|html|head|body)", text, ignore.case = TRUE, useBytes = TRUE)) {
    return("it is a web page")
  }
  if (identical(head[1:2], as.raw(c(0x1f, 0x8b)))) return("it is gzip'd, but not a tar")
  paste0("it starts with bytes ", paste(utils::head(as.character(head), 8L), collapse = " "))
}
