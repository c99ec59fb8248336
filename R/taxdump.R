# A whole taxdump: the taxonomy, the name index, and the merged and deleted
# tax ids, read together from a dump folder or archive.
#
# The object is a list of class "morvane_taxdump":
#   taxonomy  a morvane_taxonomy (read_taxonomy() of nodes.dmp)
#   names     a morvane_name_index, or NULL (no names.dmp, or read_names = FALSE)
#   merged    a data frame of integer columns old_tax_id, new_tax_id
#   deleted   an integer vector of deleted tax ids
#   source    the path it was read from
#   release   a morvane_release (cache.R): what is known of the release, for
#             one read from files their path and a date only where their
#             name says it (read_release())
#
# Functions that take a taxonomy, or a name index, take a taxdump as well,
# through the accessors of access.R.

# The tables of a dump that read_taxdump() reads; nodes.dmp is required.
taxdump_members <- c("nodes.dmp", "names.dmp", "merged.dmp", "delnodes.dmp")

read_taxdump <- function(path, read_names = TRUE, skip_classes = NULL, names) {
  # `names` is the old name of `read_names`: base::names() below is named in
  # full, since a missing argument of that name would hide it.
  if (!missing(names)) return(renamed_args(c(names = "read_names")))
  call <- sys.call()
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    stop_arg("path", paste0("must be a single path of a dump folder or archive, not ",
      describe(path), "."), call)
  }
  check_flag(read_names, "read_names", call)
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
  if (!read_names) readers$names.dmp <- NULL

  if (dir.exists(full)) {
    found <- file.path(full, base::names(readers))
    if (!file.exists(found[1L]) || dir.exists(found[1L])) {
      stop_arg("path", paste0("is a folder without nodes.dmp ('", path, "'): ",
        "give the folder or the archive (.tar.gz, .tar or .zip) of a taxonomy dump."),
        call, "input")
    }
    got <- taxdump_read_found(readers, stats::setNames(found, base::names(readers)))
  } else {
    # Members go to a folder of their own, removed however this call ends.
    # It holds only files that the extraction named itself, so removing it
    # needs no force (which changes modes, through links too).
    tmp <- tempfile("morvane-taxdump-")
    dir.create(tmp)
    on.exit(unlink(tmp, recursive = TRUE), add = TRUE)
    got <- taxdump_extract(full, path, tmp, readers, call)
    if (!is.null(got[["names.dmp"]])) {
      got[["names.dmp"]]$file <- paste0(normalizePath(full), ": names.dmp")
    }
  }

  source <- normalizePath(full)
  x <- taxdump_assemble(got[["nodes.dmp"]], got[["names.dmp"]], got[["merged.dmp"]],
    got[["delnodes.dmp"]], source, call)
  x[["release"]] <- read_release(source, archive = !dir.exists(full))
  x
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
    warn(paste0("merged.dmp merges ", length(live), " tax id",
      if (length(live) > 1L) "s that are nodes" else " that is a node",
      " of nodes.dmp; ", if (length(live) > 1L) "they are" else "it is",
      " taken as current: ", some_values(shown), "."), "input", call)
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
    said <- if (identical(e$arg, "file") && is.character(e$detail)) {
      e$detail
    } else {
      paste0("cannot be read: ", conditionMessage(e))
    }
    stop_arg("path", paste0("holds a ", member, " that ", said), call, "input")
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
      "line ", some_values(bad), "."), call, "input")
  }
  if (anyDuplicated(old)) {
    stop_arg("path", paste0("holds a merged.dmp that merges a tax id twice: ",
      some_values(unique(old[duplicated(old)])), "."), call, "input")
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
        some_values(old[hit]), "."), call, "input")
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
      "line ", some_values(bad), "."), call, "input")
  }
  ids
}

print.morvane_taxdump <- function(x, ...) {
  # A store that was moved or written again since it was opened is said so,
  # rather than printed as an error; its vectors load as they are read.
  shown <- tryCatch(list(tree = taxdump_tree_counts(x),
    names = if (!has_names(x)) "none" else taxdump_names_summary(x)),
    morvane_error_store = function(e) e)
  if (inherits(shown, "error")) {
    cat("<morvane_taxdump> store ", .subset2(x, "store"), "\n  ", conditionMessage(shown),
      "\n", sep = "")
    return(invisible(x))
  }
  num <- function(n) format(n, big.mark = ",", scientific = FALSE)
  tally <- function(n) paste0(num(n), " tax id", if (n != 1L) "s")
  # A taxdump opened from a store names the store, and what it was read from.
  store <- .subset2(x, "store")
  source <- .subset2(x, "source")
  cat("<morvane_taxdump> ", if (is.character(store)) paste0("store ", store, "\n  read from ",
    source) else paste("from", source), "\n",
    "  nodes:   ", num(shown$tree$nodes), " (depths 1 to ", shown$tree$max_depth, ")\n",
    "  names:   ", shown$names, "\n",
    "  merged:  ", tally(length(taxdump_merged_table(x)$old_tax_id)), "\n",
    "  deleted: ", tally(length(.subset2(x, "deleted"))), "\n", sep = "")
  # What a methods section cites, and the keys of a taxdump built from
  # lineage tables.
  rel <- .subset2(x, "release")
  if (inherits(rel, "morvane_release")) {
    cat("  release: ", format(rel, source = !identical(rel$source, source)), "\n", sep = "")
  }
  keys <- .subset2(x, "keys")
  # Those of a store are counted without being read.
  if (inherits(keys, "morvane_store_keys")) keys <- seq_len(.subset2(keys, "count"))
  if (!is.null(keys)) cat("  keys:    ", num(NROW(keys)), " (key_tax_ids())\n", sep = "")
  invisible(x)
}

# What a part of a taxdump says of its size without being loaded (a part
# of a store: the counts of its manifest), or NULL.
part_counts <- function(part) UseMethod("part_counts")

part_counts.default <- function(part) NULL

# The taxonomy's number of nodes and deepest depth, for print().
taxdump_tree_counts <- function(x) {
  counts <- part_counts(.subset2(x, "taxonomy"))
  if (!is.null(counts$max_depth)) return(counts[c("nodes", "max_depth")])
  tax <- as_taxonomy(x, "x")
  list(nodes = length(tax$tax_id), max_depth = max(tax$depth))
}

# The name index in a few words (index_summary()), for print().
taxdump_names_summary <- function(x) {
  counts <- part_counts(.subset2(x, "names"))
  if (!is.null(counts)) return(index_count_summary(counts$ascii, counts$non_ascii, counts$pool))
  index_summary(index_open(x, "x"))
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
