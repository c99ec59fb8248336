# Fixtures for the taxonomy and distance tests: nodes.dmp files written from
# parent tables, random trees, and the one reference of the distance formulas
# that every distance test checks against.

# Writes a nodes.dmp (3 fields, or the full 13-field layout) to a temporary
# file removed with the caller's frame.
local_nodes_file <- function(tax_id, parent, rank = "no rank", full = FALSE,
                             env = parent.frame()) {
  text <- function(x) if (is.numeric(x)) format(x, scientific = FALSE, trim = TRUE) else x
  fields <- cbind(text(tax_id), text(parent), rank)
  if (full) {
    fields <- cbind(fields, "", "0", "0", "11", "1", "0", "1", "0", "0", "")
  }
  path <- withr::local_tempfile(fileext = ".dmp", .local_envir = env)
  writeLines(paste0(apply(fields, 1, paste, collapse = "\t|\t"), "\t|"), path)
  path
}

# A random tree of n nodes with tax ids scattered over 1..spread * n and rows
# in random order (or by tax id). Each node hangs below one of the last
# `reach` nodes made, so small values give deep trees and large ones (reach
# = n: any earlier node) bushy trees. Tax ids spread thinly (as over 1..1e8)
# are looked up otherwise than those that fill much of their range. With
# `roots` above 1 the first nodes made are all their own parents: a forest,
# whose taxa in different trees have no common ancestor.
random_tree <- function(n, reach = 5L, spread = 10, sorted = FALSE, roots = 1L) {
  parent <- integer(n)
  parent[seq_len(roots)] <- seq_len(roots)
  for (v in seq_len(n)[-seq_len(roots)]) parent[v] <- v - sample.int(min(v - 1L, reach), 1L)
  ids <- as.integer(sample.int(spread * n, n))
  rows <- if (sorted) order(ids) else sample.int(n)
  list(tax_id = ids[rows], parent = ids[parent][rows])
}

# The path of rows from the root down to each row, by a plain walk.
root_paths <- function(tax_id, parent) {
  up <- match(parent, tax_id)
  lapply(seq_along(tax_id), function(v) {
    path <- v
    while (up[v] != v) {
      v <- up[v]
      path <- c(v, path)
    }
    path
  })
}

# A depth-first (pre-)order position for each row: root paths sorted as
# sequences, a path before every longer one that starts with it, so that each
# subtree follows its root at once.
preorder_position <- function(paths) {
  width <- max(lengths(paths))
  cols <- lapply(seq_len(width), function(d) vapply(paths, `[`, 0L, d))
  o <- do.call(order, c(cols, list(na.last = FALSE)))
  match(seq_along(paths), o)
}

# Depth of the lowest common ancestor of two rows: the length of the common
# start of their root paths (0 in different trees of a forest).
lca_depth <- function(p, q) {
  k <- min(length(p), length(q))
  common <- p[seq_len(k)] == q[seq_len(k)]
  if (all(common)) k else which.min(common) - 1L
}

# Both members of every pair of k items, in the order of a dist object.
dist_pairs <- function(k) {
  i <- seq_len(max(k - 1L, 0L))
  list(a = rep.int(i, k - i), b = sequence(k - i, from = i + 1L))
}

# The distance formulas, written from their definitions: for pairs of taxa
# of depths u and t whose LCA has depth v, by method name. Vectorised over
# pairs, in double arithmetic in the order the package documents, with the
# 32-bit sum t + u wrapping as integers do in C (NA integers are -2^31 there),
# so that results compare bit for bit. A pair flagged in `missing` is NA; a
# pair whose LCA depth is 0 has no common ancestor.
ref_dist <- function(t, u, v, method, missing = FALSE) {
  c_int <- function(x) ifelse(is.na(x), -2^31, as.double(x))
  t <- c_int(t)
  u <- c_int(u)
  v <- c_int(v)
  s <- (t + u + 2^31) %% 2^32 - 2^31
  same <- v > 0 & t == v & u == v
  d <- switch(method,
    inverse_lca = 1 / v,
    relative = 1 - (2 * v / s),
    path = ifelse(v == 0, Inf, s - 2 * v),
    half_path = ifelse(v == 0, Inf, (s - 2 * v) * 0.5),
    stop("no such method: ", method))
  d[same] <- 0
  d[rep_len(missing %in% c(TRUE, NA), length(d))] <- NA_real_
  as.vector(d)
}

# Distances among the rows `rows` (NA for a missing taxon) of a tree given by
# its root paths, in dist order, by `method`.
brute_dist <- function(paths, rows, method) {
  p <- dist_pairs(length(rows))
  missing <- is.na(rows[p$a]) | is.na(rows[p$b])
  v <- mapply(function(a, b) if (is.na(a) || is.na(b)) 0L else lca_depth(paths[[a]], paths[[b]]),
    rows[p$a], rows[p$b])
  depth <- lengths(paths)[rows]
  ref_dist(depth[p$b], depth[p$a], as.integer(v), method, missing)
}
