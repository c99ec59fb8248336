# The taxonomy tree and taxonomic distances.
#
# read_taxonomy() does all the tree work once: it checks that the parent
# links form one tree, and computes each node's depth and its position in a
# depth-first (pre-)order. taxon_dist() then needs per call only work in
# proportion to the number of taxa (apart from a sortedness check of the id
# lookup table): a binary search per tax id, a sort of the taxa by tree
# position, and one short climb per tree-order neighbour to find their lowest
# common ancestor (LCA). The native routine does the quadratic part.
#
# Everything is vectorised over the nodes of one tree level at a time: the
# loops below run once per level (a few dozen times for real taxonomies),
# never once per node.

read_taxonomy <- function(file) {
  path <- check_file(file)
  path <- dmp_input(path)
  cols <- native_dmp_read(path, c(1L, 1L, 2L))
  taxonomy_build(cols[[1L]], cols[[2L]], cols[[3L]])
}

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
  is_root <- parent == tax_id
  if (sum(is_root) != 1L) {
    root <- which(is_root)
    if (length(root) == 0L) fail("has no root (a node that is its own parent).")
    fail(paste0("has more than one root (a node that is its own parent): ",
      some(tax_id[root]), "."))
  }
  root <- which.max(is_root)
  rm(is_root)

  # Children index: the nodes sorted by parent (stable, so siblings keep
  # their file order); node p's children are kids[first[p] + 0:(nkids[p] - 1)],
  # except that the root stands among its own.
  kids <- order(parent_row, method = "radix")
  nkids <- tabulate(parent_row, n)
  first <- cumsum(nkids) - nkids + 1L

  # Breadth-first walk from the root: each level lists the children of the
  # previous level's nodes, those of one parent together and the parents in
  # level order; counts[[d]] holds the number of children of each node of
  # level d.
  level <- kids[first[root] + seq_len(nkids[root]) - 1L]
  level <- level[level != root]
  levels <- list(root)
  counts <- list(length(level))
  d <- 1L
  while (length(level)) {
    d <- d + 1L
    levels[[d]] <- level
    counts[[d]] <- nkids[level]
    level <- kids[sequence(counts[[d]], from = first[level])]
  }
  rm(kids, first, nkids, level)
  # Every node has a parent node and only the root is its own parent, so a
  # node that the walk never reached lies on a cycle of parents or below one.
  bfs <- unlist(levels)
  if (length(bfs) < n) {
    lost <- setdiff(seq_len(n), bfs)
    fail(paste0("has a cycle of parents: tax ids ", some(tax_id[cycle_of(parent_row, lost)]),
      " (", length(lost), " nodes are not below the root)."))
  }

  # The rest works level by level on the breadth-first lists, where each
  # level is one vector and siblings are neighbours, so that every step reads
  # and writes in order; only the results go back to file order.
  len <- lengths(levels)
  rm(levels)

  # Subtree sizes, bottom-up: a parent's sum over its children is a
  # difference of the child level's cumulative sums. On the way, each
  # node's offset from its parent in pre-order: 1 plus the sizes of its
  # earlier siblings' subtrees.
  size <- rep.int(1L, len[length(len)])
  offset <- vector("list", length(len))
  for (d in rev(seq_along(len))[-length(len)]) {
    cnt <- counts[[d - 1L]]
    # cs[k + 1] is the total size of the level's first k nodes; parent j's
    # children are the level's nodes through[j] - cnt[j] + 1 .. through[j],
    # so before[j] is the total size of the nodes ahead of them.
    cs <- c(0L, cumsum(size))
    through <- cumsum(cnt)
    before <- cs[through - cnt + 1L]
    offset[[d]] <- cs[seq_along(size)] - rep.int(before - 1L, cnt)
    size <- 1L + cs[through + 1L] - before
  }
  rm(size)

  # Pre-order positions, top-down: a child comes at its parent's position
  # plus its offset.
  pre <- offset
  pre[[1L]] <- 1L
  for (d in seq_along(len)[-1L]) {
    pre[[d]] <- rep.int(pre[[d - 1L]], counts[[d - 1L]]) + offset[[d]]
  }
  rm(offset)

  position <- integer(n)
  position[bfs] <- unlist(pre)
  rm(pre)
  depth <- integer(n)
  depth[bfs] <- rep.int(seq_along(len), len)

  structure(list(tax_id = tax_id, parent = parent, rank = rank, depth = depth,
    position = position, parent_row = parent_row, id_sorted = ids$sorted,
    id_rows = ids$rows), class = "morvane_taxonomy")
}

# Lookup tables for tax ids: the ids sorted (as doubles) with the row of each, and, for ids that fill their
# range well enough, a table indexed by tax id. Repeated ids leave `sorted`
# with ties, for the caller to report.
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
        return(list(sorted = as.double(present), rows = table[present], table = table))
      }
    }
  }
  if (in_order) return(list(sorted = as.double(tax_id), rows = seq_len(n), table = table))
  rows <- order(tax_id, method = "radix")
  list(sorted = as.double(tax_id[rows]), rows = rows, table = NULL)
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

print.morvane_taxonomy <- function(x, ...) {
  check_taxonomy(x, "x")
  n <- length(x$tax_id)
  root <- x$tax_id[x$parent_row == seq_len(n)]
  cat("<morvane_taxonomy> ", format(n, big.mark = ","), " nodes, root ",
    paste(root, collapse = ", "), ", depths 1 to ", max(x$depth), "\n", sep = "")
  kinds <- unique(x$rank)
  counts <- tabulate(match(x$rank, kinds), length(kinds))
  o <- order(-counts)[seq_len(min(length(kinds), 8L))]
  cat("ranks: ", paste0(kinds[o], " (", counts[o], ")", collapse = ", "),
    if (length(kinds) > 8L) ", ...", "\n", sep = "")
  invisible(x)
}

# An intact taxonomy object: class, components, types and lengths. The values
# that taxon_dist() uses are checked where it uses them.
check_taxonomy <- function(x, arg = "taxonomy", call = sys.call(-1)) {
  parts <- c(tax_id = "integer", parent = "integer", rank = "character",
    depth = "integer", position = "integer", parent_row = "integer",
    id_sorted = "double", id_rows = "integer")
  if (!inherits(x, "morvane_taxonomy") || !is.list(x)) {
    stop_arg(arg, paste0("must be a taxonomy from read_taxonomy(), not ",
      describe(x), "."), call)
  }
  n <- length(x[["tax_id"]])
  ok <- n > 0L && all(names(parts) %in% names(x)) &&
    all(vapply(names(parts), function(p) {
      typeof(x[[p]]) == parts[[p]] && length(x[[p]]) == n && !is.object(x[[p]])
    }, TRUE))
  if (!ok) {
    stop_arg(arg, "is not an intact taxonomy object (read it again with read_taxonomy()).",
      call)
  }
  invisible(x)
}

taxon_dist <- function(taxonomy, tax_ids,
                       method = c("path", "half_path", "relative", "inverse_lca")) {
  call <- sys.call()
  check_taxonomy(taxonomy)
  if (length(tax_ids) > .Machine$integer.max) stop_arg("tax_ids", "is too long.", call)
  # A lone NA (or any all-NA logical vector) stands for missing taxa.
  if (is.logical(tax_ids) && !is.object(tax_ids) && all(is.na(tax_ids))) {
    tax_ids <- rep.int(NA_integer_, length(tax_ids))
  }
  ids <- check_integerish(tax_ids, "tax_ids", na_ok = TRUE)
  method <- check_choice(method, names(dist_methods), "method")
  corrupt <- function() {
    stop_arg("taxonomy", "is not an intact taxonomy object (read it again with read_taxonomy()).",
      call)
  }
  args <- pairwise_args(taxonomy, ids, corrupt)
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

# The tree work for the distances among the taxa `ids`: the arguments of
# morvane_pairwise, each within the routine's limits whatever the object
# holds (tree positions a permutation of 1..k, every depth and neighbour
# value a positive integer). `corrupt` raises the error for a damaged object.
pairwise_args <- function(taxonomy, ids, corrupt) {
  k <- length(ids)
  # Row of each tax id; NA for a missing taxon.
  id_sorted <- taxonomy$id_sorted
  if (!identical(is.unsorted(id_sorted), FALSE)) corrupt()
  i <- sorted_position(ids, id_sorted)
  found <- !is.na(i)
  row <- rep.int(NA_integer_, k)
  hit <- taxonomy$id_rows[i[found]]
  if (anyNA(hit) || any(hit < 1L) || any(hit > length(id_sorted)) ||
      !identical(taxonomy$tax_id[hit], ids[found])) {
    corrupt()
  }
  row[found] <- hit

  # Tree order of the taxa: by pre-order position, missing taxa last. Each
  # taxon's depth must be real; the missing ones get depth 1, and so does
  # every neighbour value that involves them (their pairs are NA anyway).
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
    neighbour[seq_len(m - 1L)] <- neighbour_lca_depth(taxonomy, sorted, corrupt)
  }

  list(neighbour = neighbour, tree_position = tree_position, depth = depth,
    missing = missing)
}

# LCA depth of each two consecutive rows of `rows`, which are sorted by
# pre-order position. For positions i <= j the LCA is the deepest ancestor of
# the later node (itself included) whose position is at most i: an ancestor
# of j at or before i in pre-order has a subtree that spans i..j. Each round
# climbs every unfinished pair one level; a tree has no more rounds than its
# depth, so more rounds than that mean a damaged parent table.
neighbour_lca_depth <- function(taxonomy, rows, corrupt) {
  position <- taxonomy$position
  parent_row <- taxonomy$parent_row
  n <- length(position)
  m <- length(rows)
  limit <- position[rows[-m]]
  node <- rows[-1L]
  todo <- which(position[node] > limit)
  rounds <- max(taxonomy$depth[rows])
  while (length(todo)) {
    if (rounds == 0L) corrupt()
    rounds <- rounds - 1L
    up <- parent_row[node[todo]]
    if (anyNA(up) || min(up) < 1L || max(up) > n) corrupt()
    node[todo] <- up
    todo <- todo[position[up] > limit[todo]]
  }
  lca <- taxonomy$depth[node]
  if (anyNA(lca) || any(lca < 1L)) corrupt()
  lca
}
