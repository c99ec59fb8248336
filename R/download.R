# Downloads of NCBI's taxdump that verify themselves, and the cache of
# archives and stores in the user's folder.
#
# The cache folder (taxdump_dir()) holds versions, each named by the time of
# its download in UTC, so that names sort by age:
#   taxdump-YYYYMMDD-HHMMSS.tar.gz      the archive, complete and checked
#   taxdump-YYYYMMDD-HHMMSS.tar.gz.md5  its checksum file, as NCBI serves it
#   taxdump-YYYYMMDD-HHMMSS.store       the store made from it
# A download goes to a temporary name in the same folder (".morvane-*") and
# is renamed once its checksum agrees: a name of the list above always
# stands for a complete file. Anything else there is never touched.

taxdump_dir <- function() tools::R_user_dir("morvane", "cache")

# The versions of the cache folder `dir`: the files and stores of the names
# above, and the leftovers of downloads that did not finish.
cache_pattern <- "^taxdump-([0-9]{8}-[0-9]{6})\\.(tar\\.gz|tar\\.gz\\.md5|store)$"

# A download of `url` to the file `dest`, bounded by R's `timeout` option,
# with download.file()'s progress bar in interactive sessions.
fetch_url <- function(url, dest) {
  utils::download.file(url, dest, mode = "wb", quiet = !interactive())
}

taxdump_download <- function(dir = taxdump_dir(),
                             url = getOption("morvane.taxdump_url",
                               "https://ftp.ncbi.nlm.nih.gov/pub/taxonomy/taxdump.tar.gz")) {
  call <- sys.call()
  check_string(dir, "dir", call)
  check_string(url, "url", call)
  if (!nzchar(dir)) stop_arg("dir", "must not be empty.", call)
  full <- path.expand(dir)
  if (file.exists(full) && !dir.exists(full)) {
    stop_arg("dir", paste0("names a file, not a folder: '", dir, "'."), call)
  }
  if (!dir.exists(full) && !dir.create(full, recursive = TRUE, showWarnings = FALSE)) {
    stop_arg("dir", paste0("cannot be created: '", dir, "'."), call)
  }
  # A few minutes for NCBI's 60 MB, or whatever longer wait the user set.
  old <- options(timeout = max(600, getOption("timeout")))
  on.exit(options(old), add = TRUE)

  # Temporary names in the same folder, removed however this call ends; the
  # rename at the end is what makes a download visible.
  tmp_md5 <- tempfile(".morvane-", tmpdir = full, fileext = ".md5.part")
  tmp <- tempfile(".morvane-", tmpdir = full, fileext = ".tar.gz.part")
  on.exit(unlink(c(tmp, tmp_md5), force = TRUE), add = TRUE)

  md5_url <- paste0(url, ".md5")
  got <- tryCatch(fetch_url(md5_url, tmp_md5), error = function(e) e,
    warning = function(w) w)
  if (inherits(got, "condition") || !file.exists(tmp_md5)) {
    stop_arg("url", paste0("has no checksum file to verify it with: ", md5_url,
      " could not be downloaded (", download_problem(got), ")."), call)
  }
  expected <- read_md5_file(tmp_md5)
  if (is.null(expected)) {
    stop_arg("url", paste0("has a checksum file that is not an MD5 sum: ", md5_url, "."),
      call)
  }

  # An archive already there with this checksum, and still intact, is the
  # same archive.
  have <- cache_list(full)
  have <- have[have$kind == "archive", , drop = FALSE]
  for (f in rev(have$path)) {
    sums <- read_md5_file(paste0(f, ".md5"))
    if (identical(sums, expected) && identical(unname(tools::md5sum(f)), expected)) {
      message("The taxdump in ", f, " is the one at ", url, ": not downloaded again.")
      return(invisible(f))
    }
  }

  got <- tryCatch(fetch_url(url, tmp), error = function(e) e, warning = function(w) w)
  if (inherits(got, "condition") || !file.exists(tmp)) {
    stop_arg("url", paste0("could not be downloaded (", download_problem(got),
      "); nothing was kept."), call)
  }
  sum <- unname(tools::md5sum(tmp))
  if (!identical(sum, expected)) {
    unlink(tmp, force = TRUE)
    stop_arg("url", paste0("gave a file whose MD5 sum (", sum, ") is not the one of ",
      md5_url, " (", expected, "): the download of ", basename(url),
      " is damaged or incomplete and was removed."), call)
  }
  stamp <- format(Sys.time(), "%Y%m%d-%H%M%S", tz = "UTC")
  dest <- file.path(full, paste0("taxdump-", stamp, ".tar.gz"))
  if (file.exists(dest) || !file.rename(tmp_md5, paste0(dest, ".md5")) ||
    !file.rename(tmp, dest)) {
    unlink(paste0(dest, ".md5"), force = TRUE)
    stop_arg("dir", paste0("did not take the download under its name '", dest, "'."), call)
  }
  invisible(dest)
}

# What went wrong in a download, from its condition, in a few words.
download_problem <- function(got) {
  if (inherits(got, "condition")) conditionMessage(got) else "no file came"
}

# The MD5 sum of a checksum file in NCBI's format ("<md5>  taxdump.tar.gz"),
# lower case, or NULL.
read_md5_file <- function(f) {
  if (!file.exists(f) || dir.exists(f)) return(NULL)
  size <- file.size(f)
  if (is.na(size) || size > 4096) return(NULL)
  text <- tryCatch(rawToChar(readBin(f, "raw", size)), error = function(e) "")
  sum <- tolower(sub("^[[:space:]]*([0-9A-Fa-f]{32})([[:space:]].*)?$", "\\1", text))
  if (grepl("^[0-9a-f]{32}$", sum)) sum else NULL
}

# The cache folder's versions: a data frame of name, kind ("archive",
# "checksum", "store" or "partial", a download or a store that did not
# finish), version, path, size in bytes (a store's files summed) and
# modification time, oldest version first.
cache_list <- function(dir) {
  empty <- data.frame(name = character(0), kind = character(0), version = character(0),
    size = numeric(0), modified = .POSIXct(numeric(0)), path = character(0))
  if (!dir.exists(dir)) return(empty)
  all <- list.files(dir, all.files = TRUE, no.. = TRUE)
  mine <- grepl(cache_pattern, all)
  partial <- grepl("^\\.(morvane-.*\\.part|taxdump-[0-9]{8}-[0-9]{6}\\.store\\.partial-.*)$",
    all)
  name <- all[mine | partial]
  if (!length(name)) return(empty)
  path <- file.path(dir, name)
  link <- is_link(path)
  name <- name[!link]
  path <- path[!link]
  ext <- sub(cache_pattern, "\\2", name)
  kind <- ifelse(grepl("^\\.", name), "partial",
    c(tar.gz = "archive", tar.gz.md5 = "checksum", store = "store")[ext])
  version <- ifelse(kind == "partial", NA_character_, sub(cache_pattern, "\\1", name))
  info <- file.info(path, extra_cols = FALSE)
  size <- info$size
  folder <- which(info$isdir)
  size[folder] <- vapply(path[folder], function(p) {
    sum(file.info(list.files(p, full.names = TRUE, all.files = TRUE, no.. = TRUE),
      extra_cols = FALSE)$size, na.rm = TRUE)
  }, 0)
  out <- data.frame(name = name, kind = unname(kind), version = version, size = size,
    modified = info$mtime, path = path)
  out <- out[order(out$version, out$kind, na.last = FALSE, method = "radix"), , drop = FALSE]
  row.names(out) <- NULL
  out
}

taxdump_cache <- function(remove_old = FALSE, dir = taxdump_dir()) {
  call <- sys.call()
  check_flag(remove_old, "remove_old", call)
  check_string(dir, "dir", call)
  full <- path.expand(dir)
  have <- cache_list(full)
  if (remove_old && nrow(have)) {
    newest <- cache_newest(have)
    old <- have$kind == "partial" | is.na(have$version) | have$version != newest
    unlink(have$path[old], recursive = TRUE, force = TRUE)
    have <- cache_list(full)
  }
  have$path <- NULL
  have
}

# The newest version of the listing `have` that has a store or an archive.
cache_newest <- function(have) {
  v <- have$version[have$kind %in% c("store", "archive")]
  if (length(v)) max(v) else NA_character_
}

taxdump <- function(download = FALSE, dir = taxdump_dir()) {
  call <- sys.call()
  check_flag(download, "download", call)
  check_string(dir, "dir", call)
  full <- path.expand(dir)
  if (download) taxdump_download(full)
  have <- cache_list(full)
  newest <- cache_newest(have)
  if (is.na(newest)) {
    stop_arg("download", paste0("is FALSE and ", dir, " holds no taxdump yet: run ",
      "taxdump_download() once, or taxdump(download = TRUE)."), call)
  }
  store <- file.path(full, paste0("taxdump-", newest, ".store"))
  archive <- file.path(full, paste0("taxdump-", newest, ".tar.gz"))
  kept <- any(have$kind == "store" & have$version == newest)
  # A store that an earlier version of the package made in another format
  # is made again from its archive, when that is kept.
  old <- kept && file.exists(archive) &&
    !identical(store_format_of(store), store_format)
  if (!kept || old) {
    message("Making the taxdump store ", store, " from ", archive,
      if (old) " again, in this version's format." else " (once).")
    save_taxdump(read_taxdump(archive), store, overwrite = old)
  }
  open_taxdump(store)
}
