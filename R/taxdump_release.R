# The release of a taxdump: what is known of where its files came from
# and which release of the taxonomy they are, a list of class
# "morvane_release":
#   date        YYYY-MM-DD, or NA when nothing says it
#   source      the URL it was downloaded from, or the path it was read from
#   downloaded  POSIXct (UTC), NA for files that were not downloaded here
#   md5         of the archive, NA when not known
#   verified    whether the download was checked against a checksum file it
#               was served with
#   archive     the path of the archive, NA for a folder
# A taxdump of the cache gets it from the cache's record (cache_release(),
# cache.R), one read from files from their path (read_release()), and a
# store keeps it in its manifest (store_manifest.R).

new_release <- function(date, source, downloaded, md5, verified, archive) {
  structure(list(date = date, source = source, downloaded = downloaded, md5 = md5,
    verified = verified, archive = archive), class = "morvane_release")
}

# The release of a taxdump read from the files at `source`: its date where
# the name of the archive or folder is that of one of NCBI's dated releases
# (taxdmp_YYYY-MM-DD.zip) or of the cache (taxdump-YYYY-MM-DD.tar.gz), NA
# otherwise, since the files' times say when they were copied, not which
# release they are; no checksum, which would cost a pass over the archive.
read_release <- function(source, archive) {
  dated <- "^(taxdmp_|taxdump-)([0-9]{4}-[0-9]{2}-[0-9]{2})([.](zip|tar[.]gz|tgz|tar))?$"
  base <- basename(source)
  date <- if (grepl(dated, base)) sub(dated, "\\2", base) else NA_character_
  if (!is.na(date) && is.na(as.Date(date, format = "%Y-%m-%d"))) {
    date <- NA_character_
  }
  new_release(date = date, source = source, downloaded = .POSIXct(NA_real_, tz = "UTC"),
    md5 = NA_character_, verified = FALSE, archive = if (archive) source else NA_character_)
}

# A release as one line. One read from files (no download, no checksum)
# says so in a few words; `source = FALSE` leaves out where it was read
# from, for a print that shows it already.
format.morvane_release <- function(x, source = TRUE, ...) {
  if (release_is_read(x)) {
    return(paste0(if (is.na(x$date)) "date not recorded" else x$date,
      if (source && !is.na(x$source)) paste0(", read from ", x$source),
      ", no download record, no checksum"))
  }
  paste0(x$date, ", ", if (is.na(x$source)) "source not recorded" else x$source,
    ", downloaded ", if (is.na(x$downloaded)) "at a time not recorded" else
      format(x$downloaded, "%Y-%m-%d %H:%M UTC", tz = "UTC"),
    ", MD5 ", if (is.na(x$md5)) "not recorded" else x$md5,
    if (!is.na(x$md5) && !x$verified) " (no checksum was offered to verify it)")
}

# Whether the release is that of files read where they were (read_release()):
# not downloaded, no checksum, and no archive but the files themselves.
release_is_read <- function(x) {
  is.na(x$downloaded) && is.na(x$md5) && (is.na(x$archive) || identical(x$archive, x$source))
}

print.morvane_release <- function(x, ...) {
  cat("<morvane_release> ", format(x), "\n", sep = "")
  invisible(x)
}
