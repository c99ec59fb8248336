# A whole taxdump: the taxonomy, the name index, and the merged and deleted
# tax ids, read together from a dump folder or archive.
#
# The object is a list of class "morvane_taxdump":
#   taxonomy  a morvane_taxonomy (read_taxonomy() of nodes.dmp)
#   names     a morvane_name_index, or NULL (no names.dmp, or names = FALSE)
#   merged    a data frame of integer columns old_tax_id, new_tax_id
#   deleted   an integer vector of deleted tax ids
#   source    the path it was read from
#
# Functions that take a taxonomy, or a name index, take a taxdump as well,
# through the accessors of access.R.

# The tables of a dump that read_taxdump() reads; nodes.dmp is required.
taxdump_members <- c("nodes.dmp", "names.dmp", "merged.dmp", "delnodes.dmp")

read_taxdump <- function(path, names = TRUE, skip_classes = NULL) {
  call <- sys.call()
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    stop_arg("path", paste0("must be a single path of a dump folder or archive, not ",
      describe(path), "."), call)
  }
  check_flag(names, "names", call)
  skip_classes <- check_character(skip_classes, "skip_classes", null_ok = TRUE,
    na_ok = FALSE)
  full <- path.expand(path)
  if (!file.exists(full)) {
    stop_arg("path", paste0("names nothing that exists: '", path, "'."), call)
  }

  # One reader per table, each run once its file is there; nodes.dmp first
  # where they all are.
  readers <- list(
    nodes.dmp = function(f) taxdump_read(f, "nodes.dmp", read_taxonomy, call),
    merged.dmp = function(f) taxdump_merged(f, call),
    delnodes.dmp = function(f) taxdump_deleted(f, call),
    names.dmp = function(f) taxdump_read(f, "names.dmp",
      function(g) name_index(g, skip_classes), call))
  if (!names) readers$names.dmp <- NULL

  if (dir.exists(full)) {
    found <- file.path(full, names(readers))
    if (!file.exists(found[1L]) || dir.exists(found[1L])) {
      stop_arg("path", paste0("is a folder without nodes.dmp ('", path, "'): ",
        "give the folder or the archive (.tar.gz, .tar or .zip) of a taxonomy dump."),
        call)
    }
    got <- taxdump_read_found(readers, stats::setNames(found, names(readers)))
  } else {
    # Members go to a folder of their own, removed however this call ends.
    tmp <- tempfile("morvane-taxdump-")
    dir.create(tmp)
    on.exit(unlink(tmp, recursive = TRUE, force = TRUE), add = TRUE)
    got <- taxdump_extract(full, path, tmp, readers, call)
    if (!is.null(got[["names.dmp"]])) {
      got[["names.dmp"]]$file <- paste0(normalizePath(full), ": names.dmp")
    }
  }

  taxdump_assemble(got[["nodes.dmp"]], got[["names.dmp"]], got[["merged.dmp"]],
    got[["delnodes.dmp"]], normalizePath(full), call)
}

# The taxdump object from its read tables (merged and deleted may be NULL).
# A tax id that is a node is current whatever merged.dmp says: entries that
# merge a node are dropped, with one warning that counts and shows them, so
# that every function answers such a tax id for itself; then chains of
# merges are followed to their end.
taxdump_assemble <- function(taxonomy, names, merged, deleted, source, call) {
  if (is.null(merged)) merged <- taxdump_merged(NA, call)
  if (is.null(deleted)) deleted <- integer(0)
  live <- which(!is.na(taxonomy_rows(as_taxonomy(taxonomy, "x", call), merged$old_tax_id)))
  if (length(live)) {
    shown <- paste0(merged$old_tax_id[live], " -> ", merged$new_tax_id[live])
    warning(simpleWarning(paste0("merged.dmp merges ", length(live), " tax id",
      if (length(live) > 1L) "s that are nodes" else " that is a node",
      " of nodes.dmp; ", if (length(live) > 1L) "they are" else "it is",
      " taken as current: ", paste(utils::head(shown, 5L), collapse = ", "),
      if (length(live) > 5L) ", ...", "."), call))
    merged <- merged[-live, , drop = FALSE]
    row.names(merged) <- NULL
  }
  merged <- merged_chains_followed(merged, call)
  structure(list(taxonomy = taxonomy, names = names, merged = merged, deleted = deleted,
    source = source), class = "morvane_taxdump")
}

# The results of `readers` on the files `found` (named by member, NA or
# missing files skipped), in the order of `readers`.
taxdump_read_found <- function(readers, found) {
  got <- list()
  for (m in names(readers)) {
    f <- found[[m]]
    if (!is.na(f) && file.exists(f) && !dir.exists(f)) got[[m]] <- readers[[m]](f)
  }
  got
}

# Reads a member with `reader`, its errors restated for `path`.
taxdump_read <- function(file, member, reader, call) {
  tryCatch(reader(file), error = function(e) {
    msg <- conditionMessage(e)
    said <- sub("^`file` ", "", msg)
    stop_arg("path", paste0("holds a ", member, " that ",
      if (identical(said, msg)) paste0("cannot be read: ", msg) else said), call)
  })
}

# The merged.dmp table (old tax id, new tax id), as the file has it.
taxdump_merged <- function(file, call) {
  if (is.na(file)) {
    return(data.frame(old_tax_id = integer(0), new_tax_id = integer(0)))
  }
  cols <- taxdump_read(file, "merged.dmp", function(f) {
    stamp <- file_stamp(f)
    cols <- native_dmp_read(dmp_input(f), c(1L, 1L))
    check_stamp(f, stamp, f)
    cols
  }, call)
  old <- cols[[1L]]
  new <- cols[[2L]]
  bad <- which(!valid_tax_id(old) | !valid_tax_id(new))
  if (length(bad)) {
    stop_arg("path", paste0("holds a merged.dmp with lines that are not two tax ids: ",
      "line ", paste(utils::head(bad, 5L), collapse = ", "),
      if (length(bad) > 5L) ", ...", "."), call)
  }
  if (anyDuplicated(old)) {
    stop_arg("path", paste0("holds a merged.dmp that merges a tax id twice: ",
      paste(utils::head(unique(old[duplicated(old)]), 5L), collapse = ", "), "."), call)
  }
  data.frame(old_tax_id = old, new_tax_id = new)
}

# The merged table with chains of merges followed to their end, so that
# each old tax id maps to a current one.
merged_chains_followed <- function(merged, call) {
  old <- merged$old_tax_id
  new <- merged$new_tax_id
  # Each round moves every chained tax id one merge on; a chain longer than
  # the table is a cycle.
  for (round in seq_len(length(old) + 1L)) {
    at <- match(new, old)
    hit <- which(!is.na(at))
    if (!length(hit)) break
    if (round > length(old)) {
      stop_arg("path", paste0("holds a merged.dmp whose merges form a cycle: ",
        paste(utils::head(old[hit], 5L), collapse = ", "), "."), call)
    }
    new[hit] <- new[at[hit]]
  }
  data.frame(old_tax_id = old, new_tax_id = new)
}

taxdump_deleted <- function(file, call) {
  if (is.na(file)) return(integer(0))
  ids <- taxdump_read(file, "delnodes.dmp", function(f) {
    stamp <- file_stamp(f)
    ids <- native_dmp_read(dmp_input(f), 1L)[[1L]]
    check_stamp(f, stamp, f)
    ids
  }, call)
  bad <- which(!valid_tax_id(ids))
  if (length(bad)) {
    stop_arg("path", paste0("holds a delnodes.dmp with lines that are not a tax id: ",
      "line ", paste(utils::head(bad, 5L), collapse = ", "),
      if (length(bad) > 5L) ", ...", "."), call)
  }
  ids
}

print.morvane_taxdump <- function(x, ...) {
  tax <- as_taxonomy(x, "x")
  num <- function(n) format(n, big.mark = ",", scientific = FALSE)
  n <- length(tax$tax_id)
  names_line <- if (is.null(x$names)) "none" else index_summary(index_open(x, "x"))
  tally <- function(n) paste0(num(n), " tax id", if (n != 1L) "s")
  cat("<morvane_taxdump> from ", x$source, "\n",
    "  nodes:   ", num(n), " (depths 1 to ", max(tax$depth), ")\n",
    "  names:   ", names_line, "\n",
    "  merged:  ", tally(length(taxdump_merged_table(x)$old_tax_id)), "\n",
    "  deleted: ", tally(length(x$deleted)), "\n", sep = "")
  invisible(x)
}

# Each tax id's current tax id: itself when the taxonomy holds it, its
# replacement when a taxdump's merged.dmp merged it into a node, NA
# otherwise (deleted, unknown, NA). With `status`, a data frame that also
# says which: "current", "merged", "deleted" (listed in delnodes.dmp) or
# "unknown" (NA, or a tax id the dump does not know).
taxon_current <- function(x, tax_ids, status = FALSE) {
  call <- sys.call()
  tax <- as_taxonomy(x, "x", call)
  ids <- tax_id_arg(tax_ids, "tax_ids", call)
  status <- check_flag(status, "status", call)
  known <- !is.na(taxonomy_rows(tax, ids))
  out <- ids
  out[!known] <- NA_integer_
  lost <- which(!known & !is.na(ids))
  kind <- if (status) ifelse(known, "current", "unknown")
  if (is_taxdump(x) && length(lost)) {
    merged <- taxdump_merged_table(x, "x", call)
    new <- merged$new_tax_id[match(ids[lost], merged$old_tax_id)]
    new[is.na(taxonomy_rows(tax, new))] <- NA_integer_
    out[lost] <- new
    if (status) {
      kind[lost[!is.na(new)]] <- "merged"
      deleted <- x[["deleted"]]
      if (is.integer(deleted)) kind[lost[is.na(new) & ids[lost] %in% deleted]] <- "deleted"
    }
  }
  if (!status) return(out)
  structure(list(tax_id = ids, current = out, status = kind), class = "data.frame",
    row.names = .set_row_names(length(ids)))
}

# Extracts the dump members of the archive `full` (`path` as the user gave
# it) into the folder `tmp` and reads them with `readers`; their results,
# named by member, where the archive holds the member.
taxdump_extract <- function(full, path, tmp, readers, call) {
  shown <- paste0("'", path, "'")
  head <- readBin(full, "raw", 512L)
  kind <- input_kind(head)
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
      paste("a", packed, "archive"))
    stop_arg("path", paste0("is neither a dump folder nor an archive of one: ", shown,
      " is ", what, ". Give the folder or the .tar.gz, .tar or .zip archive that ",
      "holds nodes.dmp (read a single table with read_taxonomy(), name_index() or ",
      "read_dmp())."), call)
  }
  out <- file.path(tmp, "dump")
  dir.create(out)
  fail <- function(msg) {
    unlink(out, recursive = TRUE, force = TRUE)
    what <- paste("a truncated or corrupt", if (kind %in% c("zip", "tar")) kind else
      paste(kind, "tar"), "archive")
    stop_arg("path", paste0(input_failure(msg, what), " (", shown, "): ", msg), call)
  }
  no_nodes <- function() {
    stop_arg("path", paste0("is an archive without nodes.dmp (", shown, "): it must ",
      "hold the nodes.dmp of a taxonomy dump, at its top or in a folder."), call)
  }
  if (packed == "tar" && taxdump_tar()$gnu && .Platform$OS.type == "unix") {
    got <- taxdump_untar_overlapped(full, out, tmp, readers, fail)
    if (is.null(got[["nodes.dmp"]])) no_nodes()
    return(got)
  }
  if (packed == "zip") taxdump_unzip(full, out, fail) else taxdump_untar(full, out, tmp, fail)

  # The members, wherever they are in the archive's folders; the one nearest
  # the top where a name occurs more than once.
  files <- list.files(out, recursive = TRUE, all.files = TRUE)
  files <- files[order(member_depth(files), files)]
  at <- match(names(readers), basename(files))
  if (is.na(at[1L])) no_nodes()
  taxdump_read_found(readers, stats::setNames(file.path(out, files[at]), names(readers)))
}

member_depth <- function(files) lengths(regmatches(files, gregexpr("/", files, fixed = TRUE)))

# GNU tar in the background, so that each table is read while tar unpacks
# the next: reading and decompression overlap. With -v tar lists each
# member as it starts on it, so every listed member but the last is
# complete, and all of them are once tar has exited. A table listed again
# nearer the top of the archive's folders is read again. The messages are
# tar's in the C locale; a member it does not find is not a failure. When
# the call ends early, tar is stopped.
taxdump_untar_overlapped <- function(full, out, tmp, readers, fail) {
  listing <- file.path(tmp, "tar-listing")
  messages <- file.path(tmp, "tar-messages")
  status_file <- file.path(tmp, "tar-status")
  pid_file <- file.path(tmp, "tar-pid")
  # Owners and times are not restored: where the user may not set them (as
  # root in a container) tar would report that as a failure.
  run <- paste("LC_ALL=C", taxdump_tar()$tar, "-xvmf", shQuote(full), "-C", shQuote(out),
    "--no-anchored --no-same-owner --quoting-style=literal",
    paste(shQuote(names(readers)), collapse = " "),
    ">", shQuote(listing), "2>", shQuote(messages))
  script <- paste0(run, " & echo $! > ", shQuote(pid_file), "; wait $!; echo $? > ",
    shQuote(status_file))
  tar_pid <- function() {
    pid <- if (file.exists(pid_file)) {
      suppressWarnings(as.integer(readLines(pid_file, warn = FALSE)))
    }
    if (length(pid) == 1L && !is.na(pid)) pid else NA_integer_
  }
  tar_alive <- function() {
    pid <- tar_pid()
    !is.na(pid) && tools::pskill(pid, 0L)
  }
  # Stopped early (an interrupt), tar is killed, and waited for a moment, so
  # that it writes nothing more into the folder that is about to be removed.
  on.exit(if (!file.exists(status_file) && !is.na(pid <- tar_pid())) {
    tools::pskill(pid)
    for (i in 1:200) if (tar_alive()) Sys.sleep(0.01) else break
  })
  system(paste("sh -c", shQuote(script), "> /dev/null 2>&1"), wait = FALSE)

  # tar's own verdict, once it has exited; NULL while it runs.
  verdict <- function() {
    if (!file.exists(status_file)) return(NULL)
    status <- suppressWarnings(as.integer(readLines(status_file, warn = FALSE)))
    if (length(status) != 1L) return(NULL)  # being written
    if (status == 0L) "" else tar_failure(messages, status)
  }
  # A tar that is gone (killed from outside, or never started) leaves no
  # status; checked after a second without news.
  check_alive <- function(idle) {
    if (idle %% 100L == 0L && !tar_alive()) {
      Sys.sleep(0.2)
      if (is.null(verdict())) fail("tar was stopped without reporting how it ended")
    }
  }
  # A reader's error stands unless tar then reports the archive damaged.
  read_member <- function(m, f) {
    tryCatch(readers[[m]](f), error = function(e) {
      idle <- 0L
      while (is.null(v <- verdict())) {
        Sys.sleep(0.01)
        idle <- idle + 1L
        check_alive(idle)
      }
      if (nzchar(v)) fail(v)
      stop(e)
    })
  }

  got <- list()
  depth <- integer(0)
  seen <- 0L
  idle <- 0L
  repeat {
    v <- verdict()
    listed <- if (file.exists(listing)) readLines(listing, warn = FALSE) else character(0)
    complete <- if (is.null(v)) listed[-length(listed)] else listed
    fresh <- if (length(complete) > seen) complete[(seen + 1L):length(complete)] else character(0)
    seen <- length(complete)
    for (f in fresh) {
      m <- basename(f)
      if (!m %in% names(readers) || dir.exists(file.path(out, f))) next
      d <- member_depth(f)
      if (!is.null(got[[m]]) && depth[[m]] <= d) next
      got[[m]] <- read_member(m, file.path(out, f))
      depth[[m]] <- d
    }
    if (!is.null(v)) {
      if (nzchar(v)) fail(v)
      return(got)
    }
    if (!length(fresh)) {
      Sys.sleep(0.01)
      idle <- idle + 1L
      check_alive(idle)
    } else {
      idle <- 0L
    }
  }
}

# The tar program that utils::untar() runs ("internal" for R's own reader),
# and whether it is GNU tar, which can extract members by name wherever they
# are in one pass; asked once per session.
taxdump_tar <- local({
  known <- NULL
  function() {
    tar <- Sys.getenv("TAR")
    if (!nzchar(tar)) tar <- Sys.which("tar")
    if (!nzchar(tar)) tar <- "internal"
    if (!identical(known$tar, tar)) {
      gnu <- tar != "internal" && any(grepl("GNU tar", suppressWarnings(tryCatch(
        system2(tar, "--version", stdout = TRUE, stderr = FALSE),
        error = function(e) character(0))), fixed = TRUE))
      known <<- list(tar = tar, gnu = gnu)
    }
    known
  }
})

# What a GNU tar that exited with `status` (not 0) failed at, from its
# messages in the file `messages`, or "" when it only reported members that
# it did not find: a dump may lack some of the tables asked for.
tar_failure <- function(messages, status) {
  said <- if (file.exists(messages)) readLines(messages, warn = FALSE) else character(0)
  benign <- grepl("Not found in archive|Exiting with failure status due to previous errors",
    said)
  said <- unique(trimws(said[!benign]))
  said <- said[nzchar(said)]
  if (length(said)) paste(said, collapse = "; ") else
    if (any(benign)) "" else
    if (is.na(status)) "tar failed" else
    if (status > 128L) paste("tar was stopped by signal", status - 128L) else
    paste("tar stopped with status", status)
}

taxdump_untar <- function(full, out, tmp, fail) {
  tar <- taxdump_tar()
  if (tar$gnu) {
    # One pass over the archive: GNU tar takes the member names as names
    # that may follow any folder (--no-anchored), and reports each one it
    # does not find; those reports, and only those, are not failures. Its
    # messages are read in the C locale.
    messages <- file.path(tmp, "tar-messages")
    locale <- Sys.getenv("LC_ALL", unset = NA)
    Sys.setenv(LC_ALL = "C")
    on.exit(if (is.na(locale)) Sys.unsetenv("LC_ALL") else Sys.setenv(LC_ALL = locale))
    # Owners and times are not restored: where the user may not set them
    # (as root in a container) tar would report that as a failure.
    status <- suppressWarnings(utils::untar(full, files = taxdump_members, exdir = out,
      tar = tar$tar, restore_times = FALSE,
      extras = paste("--no-anchored --no-same-owner", paste0("2>", shQuote(messages)))))
    if (!identical(as.integer(status), 0L)) {
      said <- tar_failure(messages, as.integer(status))
      if (nzchar(said)) fail(said)
    }
    return(invisible())
  }
  # Other tars and R's own reader: the listing first, then the members found.
  listed <- tryCatch(utils::untar(full, list = TRUE, tar = tar$tar),
    warning = function(w) fail(conditionMessage(w)),
    error = function(e) fail(conditionMessage(e)))
  wanted <- listed[basename(listed) %in% taxdump_members]
  if (!length(wanted)) return(invisible())
  tryCatch(utils::untar(full, files = wanted, exdir = out, tar = tar$tar),
    warning = function(w) fail(conditionMessage(w)),
    error = function(e) fail(conditionMessage(e)))
  invisible()
}

taxdump_unzip <- function(full, out, fail) {
  listed <- tryCatch(utils::unzip(full, list = TRUE),
    warning = function(w) fail(conditionMessage(w)),
    error = function(e) fail(conditionMessage(e)))
  wanted <- listed[basename(listed$Name) %in% taxdump_members &
    !grepl("/$", listed$Name), , drop = FALSE]
  if (!nrow(wanted)) return(invisible())
  tryCatch(utils::unzip(full, files = wanted$Name, exdir = out, unzip = "internal"),
    warning = function(w) fail(conditionMessage(w)),
    error = function(e) fail(conditionMessage(e)))
  # The internal unzip does not always report a damaged member: its length
  # must be the one the archive's directory records.
  got <- file.info(file.path(out, wanted$Name), extra_cols = FALSE)$size
  if (anyNA(got) || any(got != wanted$Length)) {
    fail(paste0("a member came out shorter or longer than the archive records (",
      paste(wanted$Name[is.na(got) | got != wanted$Length], collapse = ", "), ")"))
  }
  invisible()
}
