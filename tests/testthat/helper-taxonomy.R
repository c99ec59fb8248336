# Fixtures for the taxonomy tests: nodes.dmp files written from parent
# tables, random trees, and a brute-force LCA to check distances against.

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
# `reach` nodes made, so small values give deep trees and large ones bushy
# trees. Tax ids spread thinly (as over 1..1e8) are looked up otherwise than
# those that fill much of their range.
random_tree <- function(n, reach = 5L, spread = 10, sorted = FALSE) {
  parent <- integer(n)
  parent[1] <- 1L
  for (v in seq_len(n)[-1]) parent[v] <- v - sample.int(min(v - 1L, reach), 1L)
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

# Distances by the formulas, from the depths of two nodes and of their LCA
# (the length of the common start of their root paths).
brute_dist <- function(paths, rows, method) {
  k <- length(rows)
  out <- numeric(0)
  for (a in seq_len(k - 1L)) for (b in (a + 1L):k) {
    if (is.na(rows[a]) || is.na(rows[b])) {
      out <- c(out, NA)
      next
    }
    p <- paths[[rows[a]]]
    q <- paths[[rows[b]]]
    t <- length(p)
    u <- length(q)
    m <- min(t, u)
    v <- sum(cumprod(p[seq_len(m)] == q[seq_len(m)]))
    out <- c(out, switch(method,
      path = t + u - 2 * v,
      half_path = (t + u - 2 * v) / 2,
      relative = 1 - 2 * v / (t + u),
      inverse_lca = if (rows[a] == rows[b]) 0 else 1 / v))
  }
  out
}
