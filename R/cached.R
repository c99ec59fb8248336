# taxdump(): a taxdump of the cache (cache.R) opened from its store, which is
# made from its archive the first time, and made again whenever it cannot
# be opened (damaged, emptied, left without its manifest, in an older
# format, cut short): the archive is what the store is made from, so a store
# is never a dead end while its archive is kept.

taxdump <- function(download = FALSE, dir = taxdump_dir(), release = NULL) {
  call <- sys.call()
  check_flag(download, "download", call)
  check_string(dir, "dir", call)
  release <- release_arg(release, call)
  full <- path.expand(dir)
  if (download) taxdump_download(full, release = release)
  version <- cache_pick(cache_list(full, sizes = FALSE), release)
  if (is.na(version)) {
    named <- if (!is.null(release)) paste0("release = \"", release, "\"")
    stop_arg("download", paste0("is FALSE and ", dir, " holds no taxdump",
      if (!is.null(release)) paste0(" of release ", release), " yet: run taxdump_download(",
      named, ") once, or taxdump(", paste(c(named, "download = TRUE"), collapse = ", "),
      ")."), call)
  }
  archive <- cache_archive(full, version)
  known <- cache_release(full, version,
    if (is.na(archive)) cache_path(full, version, "tar.gz") else archive)
  x <- cache_open(full, version, release, known, call)
  # The record of the cache, which a store made before it was kept may lack.
  x[["release"]] <- known
  x
}

# The archive of the version in `dir` (tar.gz or zip), or NA.
cache_archive <- function(dir, version) {
  f <- cache_path(dir, version, c("tar.gz", "zip"))
  f <- f[utils::file_test("-f", f)]
  if (length(f)) f[1L] else NA_character_
}

# The taxdump of the store of `version` in `dir`, made from its archive
# when it cannot be opened as it is, with the release `known`.
cache_open <- function(dir, version, release, known, call) {
  store <- cache_path(dir, version, "store")
  opened <- store_try_open(store)
  if (!inherits(opened, "error")) return(opened)

  # Made under the folder's lock, after a second look: another process may
  # have made it while this one waited.
  lock <- lock_acquire(dir, call)
  on.exit(lock_release(lock), add = TRUE)
  opened <- store_try_open(store)
  if (!inherits(opened, "error")) return(opened)
  archive <- cache_archive(dir, version)
  problem <- if (is.na(archive)) "it is not kept" else archive_problem(dir, version, archive)
  there <- file.exists(store) || is_link(store)
  if (!is.na(problem)) {
    again <- paste0("taxdump_download(", if (!is.null(release) ||
      !grepl("^[0-9]{8}-", version)) paste0("release = \"", version, "\""), ")")
    abort(paste0("The taxdump store ", store, if (there) paste0(" cannot be opened (",
      conditionMessage(opened), ")") else " is not made yet", ", and it cannot be made ",
      "from its archive: ", problem, ". Run ", again, " to download it again."),
      "download", call)
  }
  if (there) {
    inform(paste0("The taxdump store ", store, " cannot be opened (",
      conditionMessage(opened), "): making it again from ", archive, "."), c("remade", "cache"))
    if (!all(remove_made(store))) {
      abort(paste0("The taxdump store ", store, " cannot be opened, nor removed to be ",
        "made again: remove it, and call taxdump() again."), "download", call)
    }
  } else {
    inform(paste0("Making the taxdump store ", store, " from ", archive, " (once)."),
      "cache")
  }
  cache_make(store, archive, known, call)
}

# The store `store` made from the archive `archive`, and opened; it keeps
# the release `known`, so that open_taxdump() of it says the release too.
# A store that cannot be made whole (a full disk) is an error that says
# what to do, and leaves nothing under its name: the next call makes it
# again.
cache_make <- function(store, archive, known, call) {
  made <- tryCatch({
    x <- read_taxdump(archive)
    if (is.null(store_release_problem(known))) x[["release"]] <- known
    save_taxdump(x, store)
    open_taxdump(store)
  }, morvane_error = function(e) e)
  if (!inherits(made, "error")) return(made)
  remove_made(store)
  abort(paste0("The taxdump store ", store, " could not be made from ", archive, " (",
    conditionMessage(made), "). Make room in ", dirname(store), " if it is full, and call ",
    "taxdump() again: it makes the store then."), "download", call)
}

# The store at `store` opened, or the error that says why it cannot be.
store_try_open <- function(store) {
  if (!file.exists(store) && !is_link(store)) {
    return(morvane_condition("it is not there", "store", "morvane_error"))
  }
  tryCatch(open_taxdump(store), morvane_error = function(e) e)
}

# Why the archive of a version cannot be trusted to make its store from:
# its MD5 sum is not the one recorded when it was downloaded. NA when it can.
archive_problem <- function(dir, version, archive) {
  recorded <- release_read(cache_path(dir, version, "release"))$MD5
  if (is.null(recorded)) recorded <- read_md5_file(paste0(archive, ".md5"))
  if (is.null(recorded)) return(NA_character_)
  sum <- unname(tools::md5sum(archive))
  if (identical(sum, recorded)) NA_character_ else
    paste0("its MD5 sum (", sum, ") is no longer the one it was downloaded with (",
      recorded, ")")
}
