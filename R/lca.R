# Lowest common ancestors: of pairs of rows (a climb, or range minima over
# the pre-order for many pairs), and of sets of taxa (taxon_lca()).

# The LCA row of each pair a[i], b[i] of rows with position[a] <= position[b].
# Few pairs climb from b: the LCA is the deepest ancestor of b (itself
# included) whose position is at most a's, since an ancestor of b at or
# before a in pre-order has a subtree that spans a..b. Each round climbs
# every unfinished pair one level; no tree has more rounds than its depth.
# Many pairs, which would climb millions of levels in all, take a range
# minimum query instead (lca_rows_rmq()).
lca_rows <- function(taxonomy, a, b, corrupt = NULL) {
  if (length(a) > 65536L && length(a) > length(taxonomy$position) %/% 32L) {
    return(lca_rows_rmq(taxonomy, a, b))
  }
  position <- taxonomy$position
  parent_row <- taxonomy$parent_row
  limit <- position[a]
  node <- b
  todo <- which(position[node] > limit)
  rounds <- max(taxonomy$depth[b], 0L)
  while (length(todo)) {
    if (rounds == 0L && !is.null(corrupt)) corrupt()
    rounds <- rounds - 1L
    up <- parent_row[node[todo]]
    node[todo] <- up
    todo <- todo[position[up] > limit[todo]]
  }
  node
}

# For positions i < j, the LCA is the parent of a shallowest node among the
# positions i + 1 .. j of the pre-order (the children of the LCA there are
# its shallowest nodes, and one of them holds j). Keys depth * s + position,
# in pre-order, give by their minimum both. The minimum over a range comes
# from blocks of 16 positions: the minimum from the range's start to the end
# of its block, from the start of the last block to the range's end, and a
# sparse table (minima of 2^k consecutive blocks) for the blocks between;
# building them costs a few passes over the tree, each query a few lookups.
lca_rows_rmq <- function(taxonomy, a, b) {
  position <- taxonomy$position
  preorder <- taxonomy$preorder
  pa <- position[a]
  pb <- position[b]
  out <- a
  q <- which(pa < pb)
  if (!length(q)) return(out)
  l <- pa[q] + 1L
  r <- pb[q]
  ix <- rmq_index(taxonomy)
  k <- ix$k
  pre <- ix$pre
  suf <- ix$suf
  width <- ix$width
  bl <- (l - 1L) %/% width + 1L
  br <- (r - 1L) %/% width + 1L
  best <- pmin(suf[l], pre[r])
  same <- which(bl == br)
  if (length(same)) {
    # Within one block neither minimum alone covers l..r: scan it.
    from <- l[same]
    to <- r[same]
    low <- k[from]
    for (j in seq_len(width - 1L)) low <- pmin(low, k[pmin(from + j, to)])
    best[same] <- low
  }
  inner <- which(br - bl >= 2L)
  if (length(inner)) {
    lo <- bl[inner] + 1L
    hi <- br[inner] - 1L
    lev <- findInterval(hi - lo + 1L, 2L^(0:(length(ix$start) - 2L)))
    base <- ix$start[lev]
    flat <- ix$flat
    best[inner] <- pmin(best[inner], flat[base + lo], flat[base + hi - 2L^(lev - 1L) + 1L])
  }
  out[q] <- taxonomy$parent_row[preorder[best %% ix$s]]
  out
}

# The tables of lca_rows_rmq(), built on first use and kept with the
# seal's entry of a checked taxonomy (about 16 bytes per node).
rmq_index <- function(taxonomy) {
  if (is.environment(taxonomy)) return(seal_cached(taxonomy, "rmq", rmq_tables))
  rmq_tables(taxonomy)
}

rmq_tables <- function(taxonomy) {
  preorder <- taxonomy$preorder
  n <- length(preorder)
  depth <- taxonomy$depth[preorder]
  width <- 16L
  nb <- (n + width - 1L) %/% width
  # Integer keys while depth * s + position fits, doubles beyond.
  if (n < 33554432L && max(depth) <= 62L) {
    s <- 33554432L
    pad <- .Machine$integer.max
  } else {
    s <- 4294967296
    pad <- Inf
  }
  key <- depth * s + seq_len(n)
  rm(depth)
  # Blocks as the columns of a matrix in pre-order; each row a place in the
  # block. pre[i] is the minimum from the start of i's block to i, suf[i]
  # that from i to the end of its block.
  k <- matrix(c(key, rep.int(pad, nb * width - n)), width, nb)
  rm(key)
  pre <- k
  suf <- k
  for (j in 2:width) pre[j, ] <- pmin(pre[j - 1L, ], k[j, ])
  for (j in (width - 1L):1) suf[j, ] <- pmin(suf[j + 1L, ], k[j, ])
  # The sparse table, its levels end to end, so that each query finds its
  # level's two minima by one lookup each.
  table <- list(pre[width, ])
  span <- 1L
  while (2L * span <= nb) {
    prev <- table[[length(table)]]
    m <- length(prev) - span
    table[[length(table) + 1L]] <- pmin(prev[seq_len(m)], prev[span + seq_len(m)])
    span <- 2L * span
  }
  list(k = k, pre = pre, suf = suf, width = width, s = s, pad = pad,
    start = c(0L, cumsum(lengths(table))), flat = unlist(table, use.names = FALSE))
}

taxon_lca <- function(x, tax_ids, groups = NULL) {
  call <- sys.call()
  tx <- as_taxonomy(x, "x", call)
  ids <- resolve_tax_ids(x, tax_id_arg(tax_ids, "tax_ids", call), "tax_ids", call)
  if (is.null(groups)) {
    known <- taxonomy_rows(tx, ids)
    known <- known[!is.na(known)]
    if (!length(known)) return(NA_integer_)
    pos <- tx$position[known]
    lca <- lca_rows(tx, known[which.min(pos)], known[which.max(pos)])
    return(tx$tax_id[lca])
  }
  g <- lca_groups_arg(groups, length(ids), call)
  if (length(g$keep)) ids <- ids[g$keep]
  pos <- taxonomy_positions(tx, ids)
  # Each group needs only its leftmost and rightmost known taxon in the
  # pre-order: the LCA of a set is that of those two.
  ends <- if (is.numeric(g$key) && !is.unsorted(g$key)) {
    group_extremes_runs(g$key, pos, length(tx$position))
  } else {
    group_extremes_sorted(g$key, pos)
  }
  lca <- rep.int(NA_integer_, ends$groups)
  some <- ends$some
  lca[some] <- lca_rows(tx, tx$preorder[ends$first[some]], tx$preorder[ends$last[some]])
  out <- tx$tax_id[lca]
  if (is.null(g$levels)) {
    names(out) <- as.character(ends$key)
    return(out)
  }
  all <- rep.int(NA_integer_, length(g$levels))
  all[ends$key] <- out
  names(all) <- g$levels
  all
}

# The groups of taxon_lca() as plain keys: the codes of a factor (with its
# levels), or the values of a vector without its attributes; `keep` the
# members whose group is not NA (integer(0) when all are kept).
lca_groups_arg <- function(groups, n, call) {
  if (!(is.atomic(groups) || is.factor(groups)) || !is.null(dim(groups))) {
    stop_arg("groups", paste0("must be a vector or factor, not ", describe(groups), "."),
      call)
  }
  if (length(groups) != n) {
    stop_arg("groups", paste0("must have the length of `tax_ids` (", n,
      "), not ", length(groups), "."), call)
  }
  levels <- NULL
  key <- groups
  if (is.factor(groups)) {
    levels <- levels(groups)
    key <- as.integer(groups)
  } else {
    attributes(key) <- NULL
  }
  keep <- integer(0)
  if (anyNA(key)) {
    keep <- which(!is.na(key))
    key <- key[keep]
  }
  list(key = key, levels = levels, keep = keep)
}

# For groups already together (`key` sorted), as reads and their hits come:
# the pre-order positions `first` and `last` of each group's leftmost and
# rightmost known member (`pos`, NA for unknown), the groups `some` that have
# one, and each group's key. The extremes of each run come from running
# maxima, with each run raised above the runs before it so that the maxima
# start afresh at every run; `n` is the number of nodes.
group_extremes_runs <- function(key, pos, n) {
  runs <- group_runs(key)
  starts <- runs$starts
  ends <- runs$ends
  g <- length(starts)
  span <- n + 1
  raise <- rep.int(seq_len(g) * span, ends - starts + 1L)
  hi <- pos
  lo <- pos
  if (anyNA(pos)) {
    hi[is.na(hi)] <- 0L
    lo[is.na(lo)] <- n + 1L
  }
  last <- cummax(raise - span + hi)[ends] - (seq_len(g) - 1) * span
  first <- seq_len(g) * span - cummax(raise - lo)[ends]
  some <- which(last > 0)
  list(groups = g, some = some, first = first, last = last, key = key[starts])
}

# The same for groups in any order, by one sort by group and tree position:
# a group's first member is its leftmost known taxon, and its last known one
# the rightmost (unknown taxa sort last).
group_extremes_sorted <- function(key, pos) {
  o <- order(key, pos, method = "radix", na.last = TRUE)
  key <- key[o]
  pos <- pos[o]
  runs <- group_runs(key)
  starts <- runs$starts
  g <- length(starts)
  unknown <- which(is.na(pos))
  last <- runs$ends - tabulate(findInterval(unknown, starts), g)
  some <- which(last >= starts)
  first <- rep.int(NA_integer_, g)
  first[some] <- pos[starts[some]]
  at <- rep.int(NA_integer_, g)
  at[some] <- pos[last[some]]
  list(groups = g, some = some, first = first, last = at, key = key[starts])
}

# First and last index of each run of equal values of the sorted vector
# `key`: for positive integers by counting them, otherwise by comparing
# neighbours.
group_runs <- function(key) {
  total <- length(key)
  if (is.integer(key) && total && key[1L] >= 1L && key[total] <= 4 * total + 1e6) {
    count <- tabulate(key, key[total])
    count <- count[count > 0L]
    ends <- cumsum(count)
    return(list(starts = ends - count + 1L, ends = ends))
  }
  starts <- if (total > 1L) {
    which(c(TRUE, key[2:total] != key[seq_len(total - 1L)]))
  } else {
    seq_len(total)
  }
  list(starts = starts, ends = c(starts[-1L] - 1L, total))
}

