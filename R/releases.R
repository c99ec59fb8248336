# Two releases of one taxonomy (two of NCBI's monthly dumps, or two builds
# of read_lineages() chained by `previous`): what changed between them,
# tax id by tax id (taxdump_changes()), and what tax ids of the older one
# stand for in the newer (taxon_update()).
#
# Both work on whole columns: the nodes of one release looked up among the
# other's by tax id, once; names compared as the two name indexes' strings;
# lineages that changed found by one pass down the newer tree, a level per
# round; the lineages written only for the rows that need them.

change_kinds <- c("added", "deleted", "merged", "revived", "renamed", "rank changed",
  "moved", "lineage changed")

taxdump_changes <- function(x, new) {
  call <- sys.call()
  old <- release_side(x, "x", call)
  now <- release_side(new, "new", call)
  tx <- old$tx
  ty <- now$tx
  at <- taxonomy_rows(ty, tx$tax_id)
  both <- which(!is.na(at))
  ry <- at[both]
  # The scientific names are compared by forked children while this
  # process finds the other changes and the lineages below them.
  names_same <- NULL
  if (old$named && now$named) {
    names_same <- same_names_start(old, now, tx$tax_id[both])
    on.exit(names_same(cancel = TRUE))
  }
  rows <- c(fresh_changes(old, now), gone_changes(old, now, at))
  # Nodes of both: their own rank, parent and name. `marks` holds, by row
  # of the newer release, bit 1 for a node that changed itself and bit 2
  # for one whose change can change the names of a lineage through it (a
  # move, a rename).
  ranked <- which(tx$rank[both] != ty$rank[ry])
  moved <- which(tx$parent[both] != ty$parent[ry])
  rows <- c(rows, list(
    change_rows(tx$tax_id[both[ranked]], "rank changed", tx$rank[both[ranked]],
      ty$rank[ry[ranked]]),
    change_rows(tx$tax_id[both[moved]], "moved", tx$parent[both[moved]], ty$parent[ry[moved]])))
  marks <- integer(length(ty$tax_id))
  marks[ry[ranked]] <- 1L
  marks[ry[moved]] <- 3L
  shared <- logical(length(ty$tax_id))
  shared[ry] <- TRUE
  levels <- depth_runs(ty)
  early <- which(changed_above(ty, marks, levels) > 0L & shared)
  early_text <- name_paths(now, ty, early)
  if (!is.null(names_same)) {
    renamed <- which(!unlist(names_same(), use.names = FALSE))
    rows <- c(rows, list(change_rows(tx$tax_id[both[renamed]], "renamed",
      side_names(old, tx, both[renamed]), side_names(now, ty, ry[renamed]))))
    marks[ry[renamed]] <- 3L
  }
  above <- changed_above(ty, marks, levels)
  lin <- which(above > 0L & shared)
  rows <- c(rows, list(lineage_change_rows(old, tx, now, ty, lin, bitwOr(above, marks),
    early, early_text)))
  changes_frame(rows)
}

# The rows of the lineages changed: the rows `lin` of the newer release,
# below a change; `bits`, by row, the changes at and above each (bit 2: a
# rename or move, where the older lineage is made again); the newer
# lineages of the rows `early` made already (`early_text`).
lineage_change_rows <- function(old, tx, now, ty, lin, bits, early, early_text) {
  if (!length(lin)) return(NULL)
  now_text <- character(length(lin))
  done <- match(lin, early)
  now_text[!is.na(done)] <- early_text[done[!is.na(done)]]
  now_text[is.na(done)] <- name_paths(now, ty, lin[is.na(done)])
  redo <- bitwAnd(bits[lin], 2L) > 0L
  change_rows(ty$tax_id[lin], "lineage changed",
    lineage_before(old, tx, now, ty, lin, redo, now_text), now_text)
}

# The lineages in the older release `old` of the rows `lin` of the newer
# one, whose lineages there are `now_text`. A lineage with no node renamed
# or moved on its way up (`redo` FALSE) runs through the same tax ids in
# both releases (each of its nodes has the same parent in both) with the
# same names: its text is the newer one, and only the others are made.
# Where one release holds names and the other does not, the texts differ
# in kind and are all made.
lineage_before <- function(old, tx, now, ty, lin, redo, now_text) {
  if (old$named != now$named) redo[] <- TRUE
  out <- now_text
  out[redo] <- name_paths(old, tx, taxonomy_rows(tx, ty$tax_id[lin[redo]]))
  out
}

# The nodes of the newer release only: new, or back from a merge or
# deletion.
fresh_changes <- function(old, now) {
  tx <- old$tx
  ty <- now$tx
  fresh <- which(is.na(taxonomy_rows(tx, ty$tax_id)))
  fid <- ty$tax_id[fresh]
  was_merged <- match(fid, old$merged$old_tax_id)
  back <- !is.na(was_merged) | fid %in% old$deleted
  earlier <- ifelse(is.na(was_merged), "deleted",
    paste("merged into", old$merged$new_tax_id[was_merged]))
  list(change_rows(fid[!back], "added", NA, side_names(now, ty, fresh[!back])),
    change_rows(fid[back], "revived", earlier[back], side_names(now, ty, fresh[back])))
}

# The nodes of the older release only (`at`: the row in the newer release
# of each of its rows, NA for none): merged into a node, or deleted.
gone_changes <- function(old, now, at) {
  tx <- old$tx
  ty <- now$tx
  gone <- which(is.na(at))
  gid <- tx$tax_id[gone]
  into <- now$merged$new_tax_id[match(gid, now$merged$old_tax_id)]
  into[is.na(taxonomy_rows(ty, into))] <- NA_integer_
  merged <- !is.na(into)
  list(change_rows(gid[merged], "merged", side_names(old, tx, gone[merged]), into[merged]),
    change_rows(gid[!merged], "deleted", side_names(old, tx, gone[!merged]), NA))
}

# The rows of taxdump_changes() of one kind, NULL for none: the old and
# new values as text, one per tax id (or one for all).
change_rows <- function(tax_id, kind, old_value, new_value) {
  n <- length(tax_id)
  if (!n) return(NULL)
  list(tax_id = tax_id, change = rep.int(match(kind, change_kinds), n),
    old = rep_len(as.character(old_value), n), new = rep_len(as.character(new_value), n))
}

# The rows of taxdump_changes() (a list of change_rows(), NULL for a kind
# without any), sorted by tax id and kind of change.
changes_frame <- function(rows) {
  rows <- rows[!vapply(rows, is.null, NA)]
  col <- function(f, empty) if (length(rows)) unlist(lapply(rows, `[[`, f)) else empty
  tax_id <- col("tax_id", integer(0))
  code <- col("change", integer(0))
  o <- order(tax_id, code, method = "radix")
  change <- structure(code[o], levels = change_kinds, class = "factor")
  structure(list(tax_id = tax_id[o], change = change,
    old = col("old", character(0))[o], new = col("new", character(0))[o]),
    class = "data.frame", row.names = .set_row_names(length(o)))
}

# A release as the functions here use it: its taxonomy's checked vectors,
# merged table, deleted tax ids, and whether (and which) names it holds.
release_side <- function(x, arg, call) {
  if (!is_taxdump(x)) {
    stop_arg(arg, paste0("must be a taxdump (read_taxdump(), read_lineages(), ",
      "open_taxdump()), not ", describe(x), "."), call)
  }
  tx <- as_taxonomy(x, arg, call)
  deleted <- x[["deleted"]]
  list(x = x, tx = tx, merged = taxdump_merged_table(x, arg, call),
    deleted = if (is.integer(deleted)) deleted else integer(0), named = has_names(x))
}

# Scientific names of the rows `rows` of a release, NA without names;
# `distinct` says that no row repeats.
side_names <- function(side, tx, rows, distinct = FALSE) {
  if (!side$named) return(rep.int(NA_character_, length(rows)))
  if (distinct) return(taxon_names(.subset2(side$x, "names"), tx$tax_id[rows]))
  row_names(side$x, tx, rows)
}

# The rows of `tx` by depth (`o`), and where each depth's run of them
# starts and ends in that order.
depth_runs <- function(tx) {
  o <- order(tx$depth, method = "radix")
  c(list(o = o), group_runs(tx$depth[o]))
}

# For each row, the bits of `marks` (integers, by row) of its proper
# ancestors, or'ed together: a pass down the tree, one level per round
# (`levels`, depth_runs()).
changed_above <- function(tx, marks, levels = depth_runs(tx)) {
  parent_row <- tx$parent_row
  above <- integer(length(parent_row))
  for (d in seq_along(levels$starts)[-1L]) {
    at <- levels$o[levels$starts[d]:levels$ends[d]]
    p <- parent_row[at]
    above[at] <- bitwOr(marks[p], above[p])
  }
  above
}

# Each row's lineage as its scientific names (tax ids without names) from
# below the root down to it, joined by "; "; NA for an NA row. The lineage
# of every row on the way is made once, a level at a time from the top, as
# that of its parent and its own name, so that rows sharing their upper
# lineage share its making.
name_paths <- function(side, tx, rows) {
  out <- rep.int(NA_character_, length(rows))
  ok <- which(!is.na(rows))
  if (!length(ok)) return(out)
  need <- rows_with_ancestors(tx, rows[ok])
  need <- need[tx$depth[need] > 1L]
  label <- side_names(side, tx, need, distinct = TRUE)
  miss <- is.na(label)
  label[miss] <- as.character(tx$tax_id[need[miss]])
  slot <- integer(length(tx$tax_id))
  slot[need] <- seq_along(need)
  path <- label
  depth <- tx$depth[need]
  o <- order(depth, method = "radix")
  runs <- group_runs(depth[o])
  for (r in seq_along(runs$starts)) {
    at <- o[runs$starts[r]:runs$ends[r]]
    if (depth[at[1L]] <= 2L) next
    path[at] <- paste0(path[slot[tx$parent_row[need[at]]]], "; ", label[at])
  }
  # The root has no ancestors to name: its path is empty.
  at <- slot[rows[ok]]
  out[ok] <- ""
  out[ok[at > 0L]] <- path[at[at > 0L]]
  out
}

# Whether the scientific name of each of `ids` (tax ids of both releases)
# is the same in the two. The tax ids are compared in parts, by forked
# children where there are many, each part a few chunks at a time
# (same_names_of()). same_names_start() leaves the children running and
# returns the function that waits for them (fork_lapply_begun()), which gives the
# parts' answers as a list.
same_names <- function(a, b, ids, part = same_names_part) {
  unlist(same_names_start(a, b, ids, part)(), use.names = FALSE) %||% logical(0)
}

same_names_start <- function(a, b, ids, part = same_names_part) {
  ta <- sci_name_table(a)
  tb <- sci_name_table(b)
  n <- length(ids)
  k <- min(fork_cores(), ceiling(n / part))
  parts <- lapply(seq_len(k), function(i) {
    seq.int(floor((i - 1) * n / k) + 1, floor(i * n / k))
  })
  fork_lapply_begun(parts, function(r) same_names_of(ta, tb, ids[r]), k > 1L)
}

# The fewest tax ids of a part of same_names(): enough that a part costs
# far more than a fork (which copies the page tables of this process, two
# releases in memory); NCBI's 2.6 million nodes go to four children, which
# are done before the parent has found the other changes.
same_names_part <- 650000L

# same_names() of the tax ids `ids` from the two tables of
# sci_name_table(): the names made as strings by the pool reader, which
# reads each up to its NUL, and compared, `chunk` tax ids at a time. R
# finds equal strings to be one string: the comparison costs a pointer,
# and the strings of a chunk are soon garbage, which keeps R's table of
# strings small (a million new strings at once would grow it several
# times over).
same_names_of <- function(ta, tb, ids, chunk = 50000L) {
  n <- length(ids)
  same <- logical(n)
  if (!n) return(same)
  for (from in seq.int(1L, n, by = chunk)) {
    i <- from:min(n, from + chunk - 1L)
    sa <- native_block_strings(ta$pool, sci_name_offsets(ta, ids[i]))
    sb <- native_block_strings(tb$pool, sci_name_offsets(tb, ids[i]))
    eq <- sa == sb
    none <- which(is.na(eq))
    eq[none] <- is.na(sa[none]) & is.na(sb[none])
    same[i] <- eq
  }
  same
}

# What finds the scientific names of a release's tax ids in its pool: the
# pool and the table of scientific names.
sci_name_table <- function(side) {
  env <- index_open(side$x, "x")
  list(pool = env$pool, sci = index_sci_table(env))
}

# The pool offset of the scientific name of each tax id of `ids` in `tab`
# (sci_name_table()), NA for none.
sci_name_offsets <- function(tab, ids) {
  sci <- tab$sci
  if (is.null(sci$table)) return(sci$offsets[match(ids, sci$ids)])
  sci$table[ids_within(ids, length(sci$table))]
}

taxon_update <- function(x, tax_ids, new) {
  call <- sys.call()
  old <- release_side(x, "x", call)
  now <- release_side(new, "new", call)
  ids <- tax_id_arg(tax_ids, "tax_ids", call)
  tx <- old$tx
  ty <- now$tx
  m <- length(ids)
  status <- rep.int("unknown", m)
  current <- rep.int(NA_integer_, m)
  # In the newer release: a node, or merged into one.
  here <- !is.na(taxonomy_rows(ty, ids))
  current[here] <- ids[here]
  status[here] <- "current"
  into <- now$merged$new_tax_id[match(ids, now$merged$old_tax_id)]
  into[!is.na(into) & is.na(taxonomy_rows(ty, into))] <- NA_integer_
  moved <- !here & !is.na(into)
  current[moved] <- into[moved]
  status[moved] <- "merged"
  # What the older release knew of the others: its node, or the node it
  # merged them into.
  xr <- taxonomy_rows(tx, ids)
  via <- old$merged$new_tax_id[match(ids, old$merged$old_tax_id)]
  xr[is.na(xr)] <- taxonomy_rows(tx, via[is.na(xr)])
  # Known to the older one and not a node now: a merge of its taxon in the
  # newer release, or deleted.
  lost <- which(status == "unknown" & !is.na(xr))
  if (length(lost)) {
    later <- side_current(now, ty, tx$tax_id[xr[lost]])
    status[lost] <- ifelse(is.na(later), "deleted", "merged")
    current[lost] <- later
  }
  status[status == "unknown" & !is.na(ids) & ids %in% now$deleted] <- "deleted"
  name <- rep.int(NA_character_, m)
  lineage <- rep.int(NA_character_, m)
  ancestor <- rep.int(NA_integer_, m)
  live <- which(!is.na(current))
  name[live] <- side_names(now, ty, taxonomy_rows(ty, current[live]))
  dead <- which(status == "deleted" & !is.na(xr))
  if (length(dead)) {
    name[dead] <- side_names(old, tx, xr[dead])
    lineage[dead] <- name_paths(old, tx, xr[dead])
    ancestor[dead] <- surviving_ancestor(tx, now, ty, xr[dead])
  }
  structure(list(tax_id = ids, status = status, current = current, name = name,
    lineage = lineage, ancestor = ancestor),
    class = "data.frame", row.names = .set_row_names(m))
}

# The tax id in the release `side` of each tax id: itself where it is a
# node, its replacement where it was merged into one, NA otherwise.
side_current <- function(side, tx, ids) {
  out <- ids
  gone <- is.na(taxonomy_rows(tx, ids))
  into <- side$merged$new_tax_id[match(ids[gone], side$merged$old_tax_id)]
  into[is.na(taxonomy_rows(tx, into))] <- NA_integer_
  out[gone] <- into
  out
}

# For rows of the older taxonomy `tx`, the tax id in the newer release of
# the nearest proper ancestor that is still there (a node, or merged into
# one): each round climbs the rows not yet answered one level.
surviving_ancestor <- function(tx, now, ty, rows) {
  out <- rep.int(NA_integer_, length(rows))
  node <- rows
  k <- seq_along(rows)
  while (length(k)) {
    up <- tx$parent_row[node[k]]
    top <- up == node[k]
    k <- k[!top]
    up <- up[!top]
    if (!length(k)) break
    there <- side_current(now, ty, tx$tax_id[up])
    found <- !is.na(there)
    out[k[found]] <- there[found]
    node[k] <- up
    k <- k[!found]
  }
  out
}
