# Writing a taxdump out as NCBI dump files: nodes.dmp, names.dmp,
# merged.dmp and delnodes.dmp in NCBI's layout, for the tools that read
# only that (Kraken2, Centrifuge, BLAST), and for subsets of a taxdump.
#
# Each table is made as lines by one sprintf() per chunk of rows, the
# constant fields written into the format, and written with writeLines()
# into a file beside its final name, which it replaces only once complete.
#
# The taxonomy keeps only the first three fields of nodes.dmp; the other ten
# get NCBI's values for a taxon that states none: no EMBL code, division 8
# (unassigned), the standard genetic code 1, mitochondrial code 0, flags
# that say each is inherited from the parent (but at the root), not hidden,
# no comment. The name index keeps each name's text and whether it is a
# scientific name, not its unique name nor its other classes: other names
# are written as synonyms, unique names empty.

# Rows per sprintf() and writeLines(): large enough that the calls cost
# nothing, small enough that a chunk's strings stay a few tens of MB.
dmp_chunk_rows <- 524288L

write_taxdump <- function(x, dir, tax_ids = NULL, archive = FALSE, overwrite = FALSE) {
  call <- sys.call()
  tx <- as_taxonomy(x, "x", call)
  dir <- check_string(dir, "dir", call)
  if (!nzchar(dir)) stop_arg("dir", "must not be empty.", call)
  archive <- check_flag(archive, "archive", call)
  overwrite <- check_flag(overwrite, "overwrite", call)
  part <- dump_tables(x, tx, tax_ids, call)
  full <- path.expand(dir)
  if (file.exists(full) && !dir.exists(full)) {
    stop_arg("dir", paste0("names a file, not a folder: '", dir, "'."), call)
  }
  members <- c(taxdump_members, if (archive) "taxdump.tar.gz")
  if (!part$named) members <- setdiff(members, "names.dmp")
  there <- file.path(full, members)
  link <- Sys.readlink(there)
  taken <- file.exists(there) | (!is.na(link) & nzchar(link))
  if (!overwrite && any(taken)) {
    stop_arg("dir", paste0("already holds ", paste(members[taken], collapse = ", "),
      ": use overwrite = TRUE to replace them."), call)
  }
  if (!dir.exists(full) && !dir.create(full, recursive = TRUE)) {
    stop_arg("dir", paste0("could not be created: '", dir, "'."), call)
  }
  fmt <- dmp_formats
  root <- part$tax_id == part$parent
  inherit <- ifelse(root, "0", "1")
  dmp_write(full, "nodes.dmp", fmt$nodes, list(part$tax_id, part$parent, part$rank,
    inherit, inherit, inherit), length(part$tax_id))
  if (part$named) {
    dmp_write(full, "names.dmp", fmt$names, list(part$name_id, part$name,
      ifelse(part$name_sci, "scientific name", "synonym")), length(part$name_id))
  }
  dmp_write(full, "merged.dmp", fmt$merged, list(part$merged_old, part$merged_new),
    length(part$merged_old))
  dmp_write(full, "delnodes.dmp", fmt$deleted, list(part$deleted), length(part$deleted))
  written <- file.path(full, setdiff(members, "taxdump.tar.gz"))
  if (archive) written <- c(written, dump_archive(full, basename(written), call))
  invisible(written)
}

# The line of each table as a sprintf() format: NCBI's separators, a field
# then TAB, bar, TAB, the last field followed by TAB and bar.
dmp_formats <- list(
  nodes = paste0("%d\t|\t%d\t|\t%s\t|\t\t|\t8\t|\t%s\t|\t1\t|\t%s\t|\t0\t|\t%s",
    "\t|\t0\t|\t0\t|\t\t|"),
  names = "%d\t|\t%s\t|\t\t|\t%s\t|",
  merged = "%d\t|\t%d\t|",
  deleted = "%d\t|")

# Writes the table `name` into `dir`: `n` lines of `fmt` over `columns`
# (vectors of n, or of one), chunk by chunk, into a temporary file of the
# same folder that then replaces the file of that name (replacing a link
# rather than writing through it).
dmp_write <- function(dir, name, fmt, columns, n) {
  tmp <- tempfile(paste0(".", name, "-"), tmpdir = dir)
  on.exit(if (file.exists(tmp)) remove_made(tmp))
  con <- file(tmp, open = "wb")
  closed <- FALSE
  on.exit(if (!closed) close(con), add = TRUE, after = FALSE)
  for (from in if (n > 0L) seq.int(1L, n, by = dmp_chunk_rows) else integer(0)) {
    i <- from:min(n, from + dmp_chunk_rows - 1L)
    part <- lapply(columns, function(col) if (length(col) == 1L) col else col[i])
    writeLines(do.call(sprintf, c(list(fmt), part)), con, useBytes = TRUE)
  }
  close(con)
  closed <- TRUE
  if (!file.rename(tmp, file.path(dir, name))) {
    abort(paste0("could not write ", name, " into '", dir, "'."), "input")
  }
  invisible()
}

# The rows of every table for the taxa of `tax_ids` (all when NULL) and
# their ancestors: nodes in the taxonomy's order, names in their file
# order, the merged tax ids that lead into the taxa kept, and the deleted
# tax ids (only those asked for, in a subset).
dump_tables <- function(x, tx, tax_ids, call) {
  merged <- if (is_taxdump(x)) taxdump_merged_table(x, "x", call) else
    data.frame(old_tax_id = integer(0), new_tax_id = integer(0))
  deleted <- if (is_taxdump(x) && is.integer(x[["deleted"]])) x[["deleted"]] else integer(0)
  keep <- NULL
  if (!is.null(tax_ids)) {
    ids <- tax_id_arg(tax_ids, "tax_ids", call)
    ids <- unique(ids[!is.na(ids)])
    now <- ids
    at <- match(ids, merged$old_tax_id)
    now[!is.na(at)] <- merged$new_tax_id[at[!is.na(at)]]
    rows <- taxonomy_rows(tx, now)
    lost <- is.na(rows) & !ids %in% deleted
    if (any(lost)) {
      stop_arg("tax_ids", paste0("holds tax ids that are neither nodes, merged nor ",
        "deleted: ", some_values(ids[lost]), "."), call)
    }
    keep <- rows_with_ancestors(tx, rows[!is.na(rows)])
    deleted <- deleted[deleted %in% ids]
    merged <- merged[merged$new_tax_id %in% tx$tax_id[keep], , drop = FALSE]
  }
  out <- list(tax_id = tx$tax_id, parent = tx$parent, rank = tx$rank,
    merged_old = merged$old_tax_id, merged_new = merged$new_tax_id, deleted = deleted,
    named = has_names(x))
  if (!is.null(keep)) {
    out$tax_id <- out$tax_id[keep]
    out$parent <- out$parent[keep]
    out$rank <- out$rank[keep]
  }
  if (out$named) out <- c(out, index_lines(index_open(x, "x", call), out$tax_id, is.null(keep)))
  out
}

# The rows `rows` and every row above them, in file order: one step up per
# round, for the rows not yet marked.
rows_with_ancestors <- function(tx, rows) {
  mark <- logical(length(tx$tax_id))
  up <- unique(rows)
  while (length(up)) {
    mark[up] <- TRUE
    up <- unique(tx$parent_row[up])
    up <- up[!mark[up]]
  }
  which(mark)
}

# The names of the index, in the order of the file it was built from (the
# pool offsets rise in file order), as their tax ids, texts and scientific
# flags; with `all` FALSE, only those of the tax ids `ids`. Lines whose tax
# id was not a number are left out.
index_lines <- function(env, ids, all) {
  tax_id <- c(env$tax_id, env$na_tax_id)
  offset <- c(env$offset, env$na_offset)
  sci <- c(env$scientific, env$na_scientific) == 1L
  keep <- !is.na(tax_id)
  if (!all) keep <- keep & tax_id %in% ids
  at <- which(keep)
  at <- at[order(offset[at], method = "radix")]
  list(name_id = tax_id[at], name = native_block_strings(env$pool, offset[at]),
    name_sci = sci[at])
}

# taxdump.tar.gz of the `members` of `dir`, made beside its final name: GNU
# or BSD tar where there is one (in a child with a time limit), R's own
# otherwise. Its path.
dump_archive <- function(dir, members, call) {
  final <- file.path(dir, "taxdump.tar.gz")
  tmp <- tempfile(".taxdump-", tmpdir = dir, fileext = ".tar.gz")
  on.exit(if (file.exists(tmp)) remove_made(tmp))
  tar <- Sys.which("tar")
  if (nzchar(tar)) {
    run <- processx::run(tar, c("-czf", tmp, "-C", dir, members), error_on_status = FALSE,
      timeout = 3600)
    ok <- identical(run$status, 0L)
  } else {
    old <- setwd(dir)
    on.exit(setwd(old), add = TRUE)
    ok <- utils::tar(basename(tmp), members, compression = "gzip", tar = "internal") == 0L
  }
  if (!ok || !file.rename(tmp, final)) {
    abort(paste0("could not write taxdump.tar.gz into '", dir, "'."), "archive", call)
  }
  final
}
