# The taxonomy tree and taxonomic distances.
#
# read_taxonomy() does all the tree work once: it checks that the parent
# links form one tree, and computes each node's depth, its position in a
# depth-first (pre-)order and the rows in that order, and a table from tax id
# to row. The queries (taxon_dist() here, the others in tree.R) then need per
# call only work in proportion to the taxa they are asked about: a table
# lookup per tax id, a sort by tree position, and short climbs along parent
# links, one tree level per round. The native routine does the quadratic
# part of the distances.
#
# Everything is vectorised over the nodes of one tree level at a time: the
# loops below run once per level (a few dozen times for real taxonomies),
# never once per node.
#
# The object is a list of class "morvane_taxonomy":
#   tax_id, parent, rank  the columns of nodes.dmp, in file order
#   depth       depth of each row, the root 1
#   position    pre-order position of each row (siblings in file order)
#   parent_row  row of each row's parent (the root's is itself)
#   id_sorted   the tax ids sorted; id_rows the row of each
#   id_table    the row of each tax id, indexed by tax id (integer(0) when
#               the tax ids are too sparse for a table)
#   preorder    the rows in pre-order (the inverse of position)
#   seal        an environment with the key of its sealed copy (see "The
#               seal" below)

read_taxonomy <- function(file) {
  path <- check_file(file)
  path <- dmp_input(path)
  cols <- native_dmp_read(path, c(1L, 1L, 2L))
  taxonomy_build(cols[[1L]], cols[[2L]], cols[[3L]])
}

# The fields that the queries trust, sealed together.
taxonomy_fields <- c("tax_id", "parent", "rank", "depth", "position", "parent_row",
  "id_sorted", "id_rows", "id_table", "preorder")

# Builds the taxonomy object from the three columns of nodes.dmp. Errors name
# `file`, the argument of read_taxonomy().
taxonomy_build <- function(tax_id, parent, rank, call = sys.call(-1)) {
  n <- length(tax_id)
  fail <- function(msg) stop_arg("file", msg, call)
  some <- function(x) {
    shown <- paste(x[seq_len(min(length(x), 10L))], collapse = ", ")
    if (length(x) > 10L) paste0(shown, ", ... (", length(x), " in all)") else shown
  }
  if (n == 0L) fail("holds no node.")
  if (n >= .Machine$integer.max) fail("holds too many nodes.")
  if (anyNA(tax_id)) {
    fail(paste0("has rows without a valid tax id: row ", some(which(is.na(tax_id))), "."))
  }

  ids <- id_lookup(tax_id)
  if (is.unsorted(ids$sorted, strictly = TRUE)) {
    dup <- which(ids$sorted[-1L] == ids$sorted[-n])
    fail(paste0("has duplicated tax ids: ", some(as.integer(unique(ids$sorted[dup]))), "."))
  }

  # A parent that is NA is never a node, nor one below 1 when the tax ids go
  # through the table (which they do only when all are 1 or more).
  dangling <- function(bad) {
    fail(paste0("has parents that are not nodes: ",
      some(paste0(parent[bad], " (parent of ", tax_id[bad], ")")), "."))
  }
  if (anyNA(parent)) dangling(which(is.na(parent)))
  if (min(parent) < 1L && !is.null(ids$table)) dangling(which(parent < 1L))
  parent_row <- if (is.null(ids$table)) match(parent, tax_id) else ids$table[parent]
  if (anyNA(parent_row)) dangling(which(is.na(parent_row)))
  root <- which(parent == tax_id)
  if (length(root) != 1L) {
    if (length(root) == 0L) fail("has no root (a node that is its own parent).")
    fail(paste0("has more than one root (a node that is its own parent): ",
      some(tax_id[root]), "."))
  }

  # Children index: the nodes sorted by parent (stable, so siblings keep
  # their file order); node p's children are kids[first[p] + 0:(nkids[p] - 1)],
  # except that the root stands among its own.
  kids <- order(parent_row, method = "radix")
  nkids <- tabulate(parent_row, n)
  first <- cumsum(nkids) - nkids + 1L

  # Breadth-first walk from the root: each level lists the children of the
  # previous level's nodes, those of one parent together and the parents in
  # level order; counts[[d]] holds the number of children of each node of
  # level d. Depths are written level by level, as they become known.
  level <- kids[first[root] + seq_len(nkids[root]) - 1L]
  level <- level[level != root]
  levels <- list(root)
  counts <- list(length(level))
  depth <- integer(n)
  depth[root] <- 1L
  reached <- 1L
  d <- 1L
  while (length(level)) {
    d <- d + 1L
    levels[[d]] <- level
    depth[level] <- d
    reached <- reached + length(level)
    cnt <- nkids[level]
    counts[[d]] <- cnt
    level <- kids[sequence(cnt, from = first[level])]
  }
  rm(kids, first, nkids, level)
  # Every node has a parent node and only the root is its own parent, so a
  # node that the walk never reached lies on a cycle of parents or below one.
  if (reached < n) {
    lost <- which(depth == 0L)
    fail(paste0("has a cycle of parents: tax ids ", some(tax_id[cycle_of(parent_row, lost)]),
      " (", length(lost), " nodes are not below the root)."))
  }

  # The rest works level by level on the breadth-first lists, where each
  # level is one vector and siblings are neighbours, so that every step reads
  # and writes in order; only the results go to file order.
  #
  # Subtree sizes, bottom-up: a parent's sum over its children is a
  # difference of the child level's cumulative sums. A node's pre-order
  # position is its parent's plus 1 plus the sizes of its earlier siblings'
  # subtrees: for the top-down pass, keep each level's exclusive cumulative
  # sums (`ahead`) and, per parent, the sum ahead of its first child less 1
  # (`before`).
  depth_max <- d
  size <- rep.int(1L, length(levels[[depth_max]]))
  ahead <- vector("list", depth_max)
  before <- vector("list", depth_max)
  for (d in rev(seq_len(depth_max))[-depth_max]) {
    cs <- cumsum(c(0L, size))
    through <- cs[cumsum(counts[[d - 1L]]) + 1L]
    b <- c(-1L, through[seq_len(length(through) - 1L)] - 1L)
    before[[d - 1L]] <- b
    ahead[[d]] <- cs[seq_len(length(size))]
    size <- through - b
  }
  rm(size)

  # Pre-order positions, top-down.
  position <- integer(n)
  preorder <- integer(n)
  position[root] <- 1L
  preorder[1L] <- root
  pre <- 1L
  for (d in seq_len(depth_max)[-1L]) {
    pre <- rep.int(pre - before[[d - 1L]], counts[[d - 1L]]) + ahead[[d]]
    level <- levels[[d]]
    position[level] <- pre
    preorder[pre] <- level
  }
  rm(pre, ahead, before, levels, counts)

  taxonomy_seal_new(list(tax_id = tax_id, parent = parent, rank = rank, depth = depth,
    position = position, parent_row = parent_row, id_sorted = ids$sorted,
    id_rows = ids$rows, id_table = if (is.null(ids$table)) integer(0) else ids$table,
    preorder = preorder))
}

# Lookup tables for tax ids: the ids sorted with the row of each (for ids in
# file order, as nodes.dmp has them, the tax id column itself and no copy),
# and, for ids that fill their range well enough, a table indexed by tax id.
# Repeated ids leave `sorted` with ties, for the caller to report.
id_lookup <- function(tax_id) {
  n <- length(tax_id)
  in_order <- !is.unsorted(tax_id, strictly = TRUE)  # as nodes.dmp usually is
  r <- if (in_order) tax_id[c(1L, n)] else range(tax_id)
  table <- NULL
  if (r[1L] >= 1L && r[2L] <= 8 * n + 1e6) {
    table <- rep.int(NA_integer_, r[2L])
    table[tax_id] <- seq_len(n)
    if (!in_order) {
      present <- which(!is.na(table))
      if (length(present) == n) {
        return(list(sorted = present, rows = table[present], table = table))
      }
      table <- NULL
    }
  }
  if (in_order) return(list(sorted = tax_id, rows = seq_len(n), table = table))
  rows <- order(tax_id, method = "radix")
  list(sorted = tax_id[rows], rows = rows, table = NULL)
}

# Rows on one cycle of parents, given rows that are not below the root: from
# any of them, following parents as many steps as there are such rows ends on
# the cycle. Runs only to word an error.
cycle_of <- function(parent_row, lost) {
  x <- lost[1L]
  for (i in seq_along(lost)) x <- parent_row[x]
  cycle <- integer(length(lost))
  k <- 1L
  cycle[1L] <- x
  y <- parent_row[x]
  while (y != x) {
    k <- k + 1L
    cycle[k] <- y
    y <- parent_row[y]
  }
  cycle[seq_len(k)]
}

# The seal. The queries trust the object's vectors (a wrong position or
# parent row would give impossible answers), and checking them costs a
# rebuild, so they are checked once, when built, and then compared on each
# call with the copies this session sealed: identical() returns at once for
# the same vector, and any edit of the list copies the vector it changes.
# The sealed copies are kept in a registry of this session, not in the
# object, so that saveRDS() writes each vector once. The object's `seal` is
# an environment that holds its key in the registry (made from the object's
# size and end rows, so that two reads of one file are equal objects) and
# frees its entry when the last copy of the object is collected. An object
# from another session (readRDS(), a cluster worker), or one whose vectors
# differ from those sealed under its key, is rebuilt from its three columns:
# it is sealed anew if it is exactly what read_taxonomy() makes of them, an
# error otherwise.
taxonomy_registry <- new.env(parent = emptyenv())

taxonomy_seal_new <- function(fields) {
  holder <- new.env(parent = emptyenv())
  taxonomy_register(holder, fields)
  structure(c(fields, list(seal = holder)), class = "morvane_taxonomy")
}

taxonomy_register <- function(holder, fields) {
  n <- length(fields$tax_id)
  key <- paste(n, fields$tax_id[1L], fields$tax_id[n], fields$parent[n],
    fields$position[n], sep = "/")
  sealed <- list2env(c(fields, list(cache = new.env(parent = emptyenv()))),
    parent = emptyenv())
  lockEnvironment(sealed, bindings = TRUE)
  entries <- get0(key, taxonomy_registry, inherits = FALSE)
  assign(key, c(entries, list(sealed)), envir = taxonomy_registry)
  assign("key", key, envir = holder)
  reg.finalizer(holder, taxonomy_forget(key, sealed))
  invisible(holder)
}

# A finalizer that drops one sealed copy from the registry; it holds the
# key and the copy, not the object, so that the object can be collected.
taxonomy_forget <- function(key, sealed) {
  force(key)
  force(sealed)
  function(holder) {
    entries <- get0(key, taxonomy_registry, inherits = FALSE)
    entries <- Filter(function(e) !identical(e, sealed), entries)
    if (length(entries)) {
      assign(key, entries, envir = taxonomy_registry)
    } else if (exists(key, envir = taxonomy_registry, inherits = FALSE)) {
      rm(list = key, envir = taxonomy_registry)
    }
  }
}

# An intact taxonomy object, in constant time when it is sealed in this
# session (see above).
check_taxonomy <- function(x, arg = "taxonomy", call = sys.call(-1)) {
  if (!inherits(x, "morvane_taxonomy") || !is.list(x)) {
    stop_arg(arg, paste0("must be a taxonomy from read_taxonomy(), not ",
      describe(x), "."), call)
  }
  for (sealed in taxonomy_sealed(x)) {
    same <- TRUE
    for (f in taxonomy_fields) {
      if (!identical(.subset2(x, f), sealed[[f]])) {
        same <- FALSE
        break
      }
    }
    if (same) return(invisible(x))
  }
  taxonomy_reseal(x, .subset2(x, "seal"), arg, call)
}

# The sealed copies registered under the key of `x`'s seal (NULL for none,
# or for an object whose seal is not one).
taxonomy_sealed <- function(x) {
  holder <- .subset2(x, "seal")
  key <- if (is.environment(holder)) get0("key", holder, inherits = FALSE)
  if (is.character(key) && length(key) == 1L && !is.na(key)) {
    get0(key, taxonomy_registry, inherits = FALSE)
  }
}

# The environment for tables derived on demand from a checked taxonomy, kept
# with its sealed copy (and freed with it); NULL if there is none.
taxonomy_cache <- function(x) {
  for (sealed in taxonomy_sealed(x)) {
    if (identical(.subset2(x, "preorder"), sealed$preorder) &&
        identical(.subset2(x, "depth"), sealed$depth) &&
        identical(.subset2(x, "parent_row"), sealed$parent_row)) {
      return(sealed$cache)
    }
  }
  NULL
}

taxonomy_broken <- function(arg, call) {
  stop_arg(arg, "is not an intact taxonomy object (read it again with read_taxonomy()).",
    call)
}

# The full check of an object that this session has not sealed as it is:
# its vectors must be exactly what read_taxonomy() makes of its three
# columns.
taxonomy_reseal <- function(x, holder, arg, call) {
  if (!is.environment(holder) || environmentIsLocked(holder) ||
      !all(taxonomy_fields %in% names(x))) {
    taxonomy_broken(arg, call)
  }
  v <- lapply(stats::setNames(nm = taxonomy_fields), function(f) .subset2(x, f))
  ok <- is.integer(v$tax_id) && is.integer(v$parent) && is.character(v$rank) &&
    length(v$parent) == length(v$tax_id) && length(v$rank) == length(v$tax_id) &&
    is.null(attributes(v$tax_id)) && is.null(attributes(v$parent)) &&
    is.null(attributes(v$rank))
  if (ok) {
    rebuilt <- tryCatch(taxonomy_build(v$tax_id, v$parent, v$rank),
      error = function(e) NULL)
    ok <- !is.null(rebuilt) && identical(unclass(rebuilt)[taxonomy_fields], v)
  }
  if (!ok) taxonomy_broken(arg, call)
  taxonomy_register(holder, v)
  invisible(x)
}

print.morvane_taxonomy <- function(x, ...) {
  check_taxonomy(x, "x")
  n <- length(x$tax_id)
  root <- x$tax_id[x$preorder[1L]]
  cat("<morvane_taxonomy> ", format(n, big.mark = ","), " nodes, root ",
    root, ", depths 1 to ", max(x$depth), "\n", sep = "")
  kinds <- unique(x$rank)
  counts <- tabulate(match(x$rank, kinds), length(kinds))
  o <- order(-counts)[seq_len(min(length(kinds), 8L))]
  cat("ranks: ", paste0(kinds[o], " (", counts[o], ")", collapse = ", "),
    if (length(kinds) > 8L) ", ...", "\n", sep = "")
  invisible(x)
}

# The row of each tax id in `ids` (plain integers, NA allowed), NA for a tax
# id that is not a node: a table lookup when the taxonomy has the table, a
# binary search of the sorted ids otherwise.
taxonomy_rows <- function(tx, ids) {
  table <- tx$id_table
  if (length(table)) return(table[ids_within(ids, length(table))])
  sorted <- tx$id_sorted
  if (length(ids) < 4096L) {
    i <- sorted_position(ids, sorted)
  } else {
    # For many ids one pass over the table (its sortedness check) costs less
    # than R's per-round vector work of the binary search.
    i <- findInterval(ids, sorted)
    i[which(i == 0L)] <- NA_integer_
    i[which(sorted[i] != ids)] <- NA_integer_
  }
  tx$id_rows[i]
}

# The pre-order position of each tax id, NA for one that is not a node: for
# many tax ids and a taxonomy with an id table, one lookup in a table of
# positions by tax id, made on first use and kept with the sealed copy.
taxonomy_positions <- function(tx, ids) {
  table <- tx$id_table
  if (!length(table) || length(ids) < length(table) %/% 8L) {
    return(tx$position[taxonomy_rows(tx, ids)])
  }
  cache <- taxonomy_cache(tx)
  at <- if (!is.null(cache)) cache$position_table
  if (is.null(at)) {
    at <- tx$position[table]
    if (!is.null(cache)) assign("position_table", at, envir = cache)
  }
  at[ids_within(ids, length(table))]
}


taxon_dist <- function(taxonomy, tax_ids,
                       method = c("path", "half_path", "relative", "inverse_lca")) {
  call <- sys.call()
  tx <- as_taxonomy(taxonomy, "taxonomy", call)
  ids <- tax_id_arg(tax_ids, "tax_ids", call)
  method <- check_choice(method, names(dist_methods), "method")
  resolved <- resolve_tax_ids(taxonomy, ids, "tax_ids", call)
  args <- pairwise_args(tx, resolved, function() taxonomy_broken("taxonomy", call))
  d <- native_pairwise(args$neighbour, args$tree_position, args$depth,
    args$missing, dist_methods[[method]])
  # Attributes are set one at a time on the fresh vector, which R then
  # modifies in place: the result may be large.
  attr(d, "Size") <- length(ids)
  attr(d, "Labels") <- as.character(ids)
  attr(d, "Diag") <- FALSE
  attr(d, "Upper") <- FALSE
  attr(d, "method") <- method
  class(d) <- "dist"
  d
}

# Tax ids as plain integers, NA allowed. A lone NA (or any all-NA logical
# vector) stands for missing taxa. A plain integer vector is taken as it is:
# every value of one is a whole number in range, and the checks would cost
# several passes over what may be millions of tax ids.
tax_id_arg <- function(tax_ids, arg, call) {
  if (is.integer(tax_ids) && is.null(attributes(tax_ids))) return(tax_ids)
  if (length(tax_ids) > .Machine$integer.max) stop_arg(arg, "is too long.", call)
  if (is.logical(tax_ids) && !is.object(tax_ids) && all(is.na(tax_ids))) {
    return(rep.int(NA_integer_, length(tax_ids)))
  }
  check_integerish(tax_ids, arg, na_ok = TRUE, call = call)
}

# The tree work for the distances among the taxa `ids` of a checked
# taxonomy: the arguments of morvane_pairwise, each within the routine's
# limits (tree positions a permutation of 1..k, every depth and neighbour
# value a positive integer). `corrupt` raises the error for a damaged object.
pairwise_args <- function(taxonomy, ids, corrupt) {
  k <- length(ids)
  row <- taxonomy_rows(taxonomy, ids)
  found <- !is.na(row)

  # Tree order of the taxa: by pre-order position, missing taxa last. The
  # missing ones get depth 1, and so does every neighbour value that
  # involves them (their pairs are NA anyway).
  missing <- !found
  position <- taxonomy$position[row]
  depth <- taxonomy$depth[row]
  if (anyNA(position[found]) || anyNA(depth[found]) || any(depth[found] < 1L)) corrupt()
  ord <- order(position, method = "radix", na.last = TRUE)
  tree_position <- integer(k)
  tree_position[ord] <- seq_len(k)
  depth[missing] <- 1L
  neighbour <- rep.int(1L, max(k - 1L, 0L))
  m <- sum(found)
  if (m > 1L) {
    sorted <- row[ord[seq_len(m)]]
    lca <- lca_rows(taxonomy, sorted[-m], sorted[-1L], corrupt)
    neighbour[seq_len(m - 1L)] <- taxonomy$depth[lca]
  }

  list(neighbour = neighbour, tree_position = tree_position, depth = depth,
    missing = missing)
}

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
# taxonomy's sealed copy for later calls (about 16 bytes per node).
rmq_index <- function(taxonomy) {
  cache <- taxonomy_cache(taxonomy)
  if (!is.null(cache) && !is.null(cache$rmq)) return(cache$rmq)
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
  ix <- list(k = k, pre = pre, suf = suf, width = width, s = s, pad = pad,
    start = c(0L, cumsum(lengths(table))), flat = unlist(table, use.names = FALSE))
  if (!is.null(cache)) assign("rmq", ix, envir = cache)
  ix
}
