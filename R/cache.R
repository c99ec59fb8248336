# The cache of taxdumps in the user's folder: what it holds, the release
# each version is, and the removal of old versions.
#
# The cache folder (taxdump_dir()) holds versions. A version is named by the
# time of its download in UTC (YYYYMMDD-HHMMSS, the current taxdump as NCBI
# served it then) or by its release date (YYYY-MM-DD, one of NCBI's dated
# monthly archives), so that names sort by age within each kind:
#   taxdump-<version>.tar.gz (or .zip)  the archive, complete and checked
#   taxdump-<version>.tar.gz.md5        its checksum file, as it was served
#   taxdump-<version>.release           what is known of the release (DCF:
#                                       Release, Source, Downloaded, MD5,
#                                       Checksum)
#   taxdump-<version>.store             the store made from it
# The archive is renamed into place last (download.R): a version whose
# archive is there is complete. Whatever writes here holds the folder's lock
# (lock.R). Anything else in the folder is never touched.

taxdump_dir <- function() tools::R_user_dir("morvane", "cache")

cache_version <- "([0-9]{8}-[0-9]{6}|[0-9]{4}-[0-9]{2}-[0-9]{2})"
cache_pattern <- paste0("^taxdump-", cache_version,
  "\\.(tar\\.gz|zip|tar\\.gz\\.md5|zip\\.md5|release|store)$")
cache_kinds <- c(tar.gz = "archive", zip = "archive", tar.gz.md5 = "checksum",
  zip.md5 = "checksum", release = "metadata", store = "store")
# What a download or a save that did not finish leaves: the temporary names
# of download.R, of save_taxdump() beside a store, and broken locks.
cache_partial <- paste0("^\\.(morvane-.*\\.part|taxdump-", cache_version,
  "\\.store\\..*|morvane-lock-gone-.*)$")

# The path in `dir` of the version's file of extension `ext`.
cache_path <- function(dir, version, ext) {
  file.path(dir, paste0("taxdump-", version, ".", ext))
}

# The release date of versions: the date of a dated release, the day (UTC)
# of a download of the current taxdump.
version_date <- function(version) {
  ifelse(grepl("-", substr(version, 5L, 5L), fixed = TRUE), version,
    paste(substr(version, 1L, 4L), substr(version, 5L, 6L), substr(version, 7L, 8L),
      sep = "-"))
}

# Versions in order of age: by release date, and a download of the current
# taxdump after the dated release of the same day.
version_order <- function(version) {
  order(version_date(version), nchar(version), version, method = "radix")
}

# The cache folder's versions: a data frame of name, kind ("archive",
# "checksum", "metadata", "store" or "partial", what a download or a save
# that did not finish left), version, release date, size in bytes (a
# store's files summed, with `sizes`), modification time and path, oldest
# version first. A partial store's version is that of its store.
cache_list <- function(dir, sizes = TRUE) {
  empty <- data.frame(name = character(0), kind = character(0), version = character(0),
    release = character(0), size = numeric(0), modified = .POSIXct(numeric(0)),
    path = character(0))
  if (!dir.exists(dir)) return(empty)
  all <- list.files(dir, all.files = TRUE, no.. = TRUE)
  name <- all[grepl(cache_pattern, all) | grepl(cache_partial, all)]
  if (!length(name)) return(empty)
  path <- file.path(dir, name)
  partial <- startsWith(name, ".")
  kind <- ifelse(partial, "partial", cache_kinds[sub(cache_pattern, "\\2", name)])
  # A store's partial folder is of its version (save_taxdump() names it
  # after the store); a partial download is of none yet.
  of_store <- paste0("^\\.taxdump-", cache_version, "\\.store\\..*$")
  version <- ifelse(!partial, sub(cache_pattern, "\\1", name),
    ifelse(grepl(of_store, name), sub(of_store, "\\1", name), NA_character_))
  info <- file.info(path, extra_cols = FALSE)
  size <- info$size
  folder <- which(info$isdir & !is_link(path))
  if (sizes) {
    size[folder] <- vapply(path[folder], function(p) {
      sum(file.info(list.files(p, full.names = TRUE, all.files = TRUE, no.. = TRUE),
        extra_cols = FALSE)$size, na.rm = TRUE)
    }, 0)
  }
  out <- data.frame(name = name, kind = unname(kind), version = version,
    release = ifelse(is.na(version), NA_character_, version_date(version)), size = size,
    modified = info$mtime, path = path)
  kind_order <- match(out$kind, c("partial", "archive", "checksum", "metadata", "store"))
  out <- out[order(!partial, match(seq_along(version), version_order(version)), kind_order,
    method = "radix"), , drop = FALSE]
  row.names(out) <- NULL
  out
}

# The version of the listing `have` that a taxdump is opened from: the
# newest that has an archive or a store, or the newest of release date
# `release` (NULL for any); NA when there is none.
cache_pick <- function(have, release = NULL) {
  have <- have[have$kind %in% c("archive", "store"), , drop = FALSE]
  if (!is.null(release)) have <- have[have$release == release, , drop = FALSE]
  v <- unique(have$version)
  if (length(v)) v[version_order(v)][length(v)] else NA_character_
}

taxdump_cache <- function(remove_old = FALSE, dir = taxdump_dir()) {
  call <- sys.call()
  check_flag(remove_old, "remove_old", call)
  check_string(dir, "dir", call)
  full <- path.expand(dir)
  have <- cache_list(full)
  if (remove_old && nrow(have)) {
    # Under the folder's lock: what a process writes there while it holds
    # the lock (its partial download, its store being made) is not removed
    # under it, and what is partial once the lock is held was left by a
    # process that has gone.
    lock <- lock_acquire(full, call)
    on.exit(lock_release(lock), add = TRUE)
    have <- cache_list(full, sizes = FALSE)
    # What save_taxdump() keeps beside the newest store is left to it.
    newest <- cache_pick(have)
    old <- is.na(have$version) | have$version != newest
    gone <- remove_made(have$path[old])
    if (!all(gone)) {
      warn(paste0("taxdump_cache() could not remove ", sum(!gone), " of the old files: ",
        some_values(paste0("'", have$name[old][!gone], "'")), "."),
        "download", call)
    }
    have <- cache_list(full)
  }
  have$path <- NULL
  have
}

# What is known of the release of a cached version, as a list of class
# "morvane_release": date (YYYY-MM-DD, from the version's name, which the
# listing sorts by), source (the URL it came from, NA
# when not known), downloaded (POSIXct, UTC), md5 (of the archive, NA when
# not known), verified (whether the download was checked against a checksum
# file it was served with), archive (its path in the cache).
cache_release <- function(dir, version, archive) {
  meta <- release_read(cache_path(dir, version, "release"))
  md5_file <- paste0(archive, ".md5")
  stamped <- !grepl("-", substr(version, 5L, 5L), fixed = TRUE)
  new_release(
    date = version_date(version),
    source = if (!is.null(meta$Source)) meta$Source else NA_character_,
    downloaded = if (!is.null(meta$Downloaded)) {
      as.POSIXct(meta$Downloaded, tz = "UTC", format = "%Y-%m-%d %H:%M:%S")
    } else if (stamped) {
      as.POSIXct(version, tz = "UTC", format = "%Y%m%d-%H%M%S")
    } else {
      .POSIXct(NA_real_, tz = "UTC")
    },
    md5 = if (!is.null(meta$MD5)) meta$MD5 else {
      sum <- read_md5_file(md5_file)
      if (is.null(sum)) NA_character_ else sum
    },
    verified = if (!is.null(meta$Checksum)) startsWith(meta$Checksum, "verified") else
      !is.null(read_md5_file(md5_file)),
    archive = archive)
}

# The fields of a release file, as a named list of strings (empty when the
# file is missing or is not one): a small regular file of "Field: value"
# lines, read only up to 4 KB.
release_read <- function(f) {
  if (!utils::file_test("-f", f) || is_link(f) || isTRUE(file.size(f) > 4096)) {
    return(list())
  }
  lines <- tryCatch(readLines(f, warn = FALSE, encoding = "UTF-8"),
    error = function(e) character(0))
  lines <- lines[grepl("^[A-Za-z0-9]+: .*$", lines)]
  fields <- sub("^([A-Za-z0-9]+): .*$", "\\1", lines)
  values <- sub("^[A-Za-z0-9]+: ", "", lines)
  out <- as.list(values)
  names(out) <- fields
  keep <- c("Release", "Source", "Downloaded", "MD5", "Checksum")
  out <- out[intersect(keep, names(out))]
  if (!is.null(out$Release) && !grepl("^[0-9]{4}-[0-9]{2}-[0-9]{2}$", out$Release)) {
    out$Release <- NULL
  }
  if (!is.null(out$MD5) && !grepl("^[0-9a-f]{32}$", out$MD5)) out$MD5 <- NULL
  out
}

# The text of a release file for `release`.
release_text <- function(release) {
  c(paste("Release:", release$date),
    paste("Source:", gsub("[\r\n]", "", release$source)),
    paste("Downloaded:", format(release$downloaded, "%Y-%m-%d %H:%M:%S", tz = "UTC")),
    paste("MD5:", release$md5),
    paste("Checksum:", if (release$verified) "verified against the .md5 file served with it"
      else "none offered"))
}
