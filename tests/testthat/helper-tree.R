# Plain references for the tree queries: every answer worked out one taxon
# at a time by following parent links, from the columns of nodes.dmp alone
# (tax ids, parent tax ids, ranks), without the taxonomy object.

# Tax ids from the root down to `id`, or NA for an unknown tax id.
ref_lineage <- function(tax_id, parent, id) {
  if (is.na(id) || !id %in% tax_id) return(NA_integer_)
  path <- id
  repeat {
    up <- parent[tax_id == id]
    if (up == id) break
    path <- c(up, path)
    id <- up
  }
  as.integer(path)
}

# The LCA of the known tax ids of `ids`: the last tax id that all their
# lineages share; NA when none is known.
ref_lca <- function(tax_id, parent, ids) {
  paths <- lapply(ids[!is.na(ids) & ids %in% tax_id], function(i) ref_lineage(tax_id, parent, i))
  if (!length(paths)) return(NA_integer_)
  common <- paths[[1]]
  for (p in paths[-1]) {
    m <- min(length(common), length(p))
    same <- which(common[seq_len(m)] != p[seq_len(m)])
    common <- common[seq_len(if (length(same)) same[1] - 1L else m)]
  }
  common[length(common)]
}

# Every taxon below `id`, depth first, children in file order: a walk with
# an explicit stack.
ref_descendants <- function(tax_id, parent, id) {
  out <- integer(0)
  stack <- id
  while (length(stack)) {
    v <- stack[1]
    stack <- stack[-1]
    if (v != id) out <- c(out, v)
    kids <- tax_id[parent == v & tax_id != v]
    stack <- c(kids, stack)
  }
  as.integer(out)
}

# For each tax id, the tax id of its nearest ancestor-or-self of each rank.
ref_ranks <- function(tax_id, parent, rank, ids, ranks) {
  rows <- lapply(ids, function(i) {
    path <- rev(ref_lineage(tax_id, parent, i))
    r <- rank[match(path, tax_id)]
    vapply(ranks, function(k) as.integer(path[match(k, r)]), 1L)
  })
  out <- data.frame(tax_id = as.integer(ids))
  for (k in ranks) out[[k]] <- vapply(rows, function(r) r[[k]], 1L)
  out
}

# Path lengths between tax ids from their lineages.
ref_path <- function(tax_id, parent, ids) {
  paths <- lapply(ids, function(i) ref_lineage(tax_id, parent, i))
  k <- length(ids)
  d <- matrix(0, k, k, dimnames = list(ids, ids))
  for (a in seq_len(k)) for (b in seq_len(k)) {
    p <- paths[[a]]
    q <- paths[[b]]
    m <- min(length(p), length(q))
    v <- sum(cumprod(p[seq_len(m)] == q[seq_len(m)]))
    d[a, b] <- length(p) + length(q) - 2 * v
  }
  d
}

# The three columns of a nodes.dmp file.
nodes_columns <- function(path) {
  cols <- morvane:::native_dmp_read(path, c(1L, 1L, 2L))
  list(tax_id = cols[[1]], parent = cols[[2]], rank = cols[[3]])
}

# taxon_lca() without its warnings about tax ids that are not nodes (the
# members left out are what the references leave out too).
lca_quiet <- function(...) {
  muffle <- function(w) invokeRestart("muffleWarning")
  withCallingHandlers(taxon_lca(...), morvane_warning_unknown = muffle,
    morvane_warning_missing = muffle, morvane_warning_deleted = muffle)
}
