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
  rows <- list()
  add <- function(tax_id, kind, old_value, new_value) {
    if (length(tax_id)) {
      rows[[length(rows) + 1L]] <<- list(tax_id = tax_id,
        change = rep.int(match(kind, change_kinds), length(tax_id)),
        old = rep_len(as.character(old_value), length(tax_id)),
        new = rep_len(as.character(new_value), length(tax_id)))
    }
  }
  # Nodes of the newer release only: new, or back from a merge or deletion.
  fresh <- which(is.na(taxonomy_rows(tx, ty$tax_id)))
  fid <- ty$tax_id[fresh]
  was_merged <- match(fid, old$merged$old_tax_id)
  back <- !is.na(was_merged) | fid %in% old$deleted
  earlier <- ifelse(is.na(was_merged), "deleted",
    paste("merged into", old$merged$new_tax_id[was_merged]))
  add(fid[!back], "added", NA, side_names(now, ty, fresh[!back]))
  add(fid[back], "revived", earlier[back], side_names(now, ty, fresh[back]))
  # Nodes of the older release only: merged into a node, or deleted.
  gone <- which(is.na(at))
  gid <- tx$tax_id[gone]
  into <- now$merged$new_tax_id[match(gid, now$merged$old_tax_id)]
  into[is.na(taxonomy_rows(ty, into))] <- NA_integer_
  merged <- !is.na(into)
  add(gid[merged], "merged", side_names(old, tx, gone[merged]), into[merged])
  add(gid[!merged], "deleted", side_names(old, tx, gone[!merged]), NA)
  # Nodes of both: their own name, rank and parent, then their lineage.
  self <- logical(length(ty$tax_id))
  if (old$named && now$named) {
    renamed <- which(!same_names(old, now, tx$tax_id[both]))
    add(tx$tax_id[both[renamed]], "renamed", side_names(old, tx, both[renamed]),
      side_names(now, ty, ry[renamed]))
    self[ry[renamed]] <- TRUE
  }
  ranked <- which(tx$rank[both] != ty$rank[ry])
  add(tx$tax_id[both[ranked]], "rank changed", tx$rank[both[ranked]], ty$rank[ry[ranked]])
  self[ry[ranked]] <- TRUE
  moved <- which(tx$parent[both] != ty$parent[ry])
  add(tx$tax_id[both[moved]], "moved", tx$parent[both[moved]], ty$parent[ry[moved]])
  self[ry[moved]] <- TRUE
  inherited <- changed_above(ty, self)
  shared <- logical(length(ty$tax_id))
  shared[ry] <- TRUE
  lin <- which(inherited & shared)
  if (length(lin)) {
    xr <- taxonomy_rows(tx, ty$tax_id[lin])
    add(ty$tax_id[lin], "lineage changed", name_paths(old, tx, xr),
      name_paths(now, ty, lin))
  }
  changes_frame(rows)
}

# The rows of taxdump_changes(), sorted by tax id and kind of change.
changes_frame <- function(rows) {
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

# Scientific names of the rows `rows` of a release, NA without names.
side_names <- function(side, tx, rows) {
  if (!side$named) return(rep.int(NA_character_, length(rows)))
  row_names(side$x, tx, rows)
}

# Whether some proper ancestor of each row has `self` set: a pass down the
# tree, one level per round.
changed_above <- function(tx, self) {
  depth <- tx$depth
  by_depth <- split(seq_along(depth), depth)
  above <- logical(length(depth))
  for (d in seq_along(by_depth)[-1L]) {
    at <- by_depth[[d]]
    p <- tx$parent_row[at]
    above[at] <- self[p] | above[p]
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
  label <- side_names(side, tx, need)
  miss <- is.na(label)
  label[miss] <- as.character(tx$tax_id[need[miss]])
  slot <- integer(length(tx$tax_id))
  slot[need] <- seq_along(need)
  path <- label
  depth <- tx$depth[need]
  for (d in sort(unique(depth[depth > 2L]))) {
    at <- which(depth == d)
    path[at] <- paste0(path[slot[tx$parent_row[need[at]]]], "; ", label[at])
  }
  out[ok] <- path[slot[rows[ok]]]
  out
}

# Whether the scientific name of each of `ids` (tax ids of both releases)
# is the same in the two: the names' bytes compared in the two pools, where
# their lengths agree, without making strings. A name is taken to run to
# the next name of its pool (the builder writes each name and its NUL one
# after the other); a NUL inside that run, which a name read from a file
# with NUL bytes would leave, sends the comparison to the ends found by
# the NULs themselves. The tax ids are compared in parts, by forked
# children where there are many.
same_names <- function(a, b, ids, exact = FALSE) {
  ta <- sci_name_table(a, exact)
  tb <- sci_name_table(b, exact)
  n <- length(ids)
  parts <- lapply(if (n) seq.int(1L, n, by = same_names_part), function(from) {
    from:min(n, from + same_names_part - 1L)
  })
  compare <- function(r) same_names_of(ta, tb, ids[r], exact)
  got <- fork_lapply(parts, compare, length(ids) > same_names_part)
  # A part that failed in its child fails again here, with its error.
  failed <- !vapply(got, function(g) is.null(g) || is.logical(g), NA)
  got[failed] <- lapply(parts[failed], compare)
  if (!exact && any(vapply(got, is.null, NA))) return(same_names(a, b, ids, exact = TRUE))
  unlist(got, use.names = FALSE) %||% logical(0)
}

# The tax ids of a part of same_names(): enough that a part costs far more
# than a fork.
same_names_part <- 400000L

# same_names() of the tax ids `ids` from the two tables of
# sci_name_table(); NULL when a name's run holds a NUL and `exact` is
# FALSE.
same_names_of <- function(ta, tb, ids, exact) {
  na <- sci_name_bytes(ta, ids)
  nb <- sci_name_bytes(tb, ids)
  same <- na$len == nb$len & !is.na(na$len) & !is.na(nb$len)
  same[is.na(na$len) & is.na(nb$len)] <- TRUE
  k <- which(same & na$len > 0L)
  if (length(k)) {
    len <- na$len[k]
    bx <- ta$pool[sequence(len, from = na$from[k])]
    by <- tb$pool[sequence(len, from = nb$from[k])]
    if (!exact && (any(bx == as.raw(0L)) || any(by == as.raw(0L)))) return(NULL)
    at <- which(bx != by)
    if (length(at)) same[k[unique(findInterval(at, cumsum(len) - len + 1L))]] <- FALSE
  }
  same
}

# What finds the scientific names of a release's tax ids in its pool: the
# pool, the table of scientific names, and the ends of its names: the
# starts of the names in pool order (each name runs to the next), or,
# `exact`, the NULs.
sci_name_table <- function(side, exact) {
  env <- index_open(side$x, "x")
  pool <- env$pool
  if (exact) {
    ends <- grepRaw(as.raw(0L), pool, fixed = TRUE, all = TRUE)
  } else {
    # Names that share an offset need no removing: findInterval() finds the
    # last of them, so that the next start lies beyond.
    ends <- c(sort(c(env$offset, env$na_offset), method = "radix"), length(pool))
  }
  list(pool = pool, sci = index_sci_table(env), ends = ends, exact = exact)
}

# The start (1-based) and length of the scientific name of each tax id in
# the pool of `tab` (sci_name_table()), NA for none: up to the start of
# the next name of the pool, or up to the NUL after it.
sci_name_bytes <- function(tab, ids) {
  sci <- tab$sci
  offset <- if (is.null(sci$table)) sci$offsets[match(ids, sci$ids)] else
    sci$table[ids_within(ids, length(sci$table))]
  known <- which(!is.na(offset))
  end <- rep.int(NA_integer_, length(ids))
  end[known] <- tab$ends[findInterval(offset[known], tab$ends) + 1L]
  list(from = offset + 1L, len = end - offset - 1L)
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
