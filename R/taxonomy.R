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
#   seal        its seal (seal.R)

read_taxonomy <- function(file) {
  given <- check_file(file)
  stamp <- file_stamp(given)
  path <- dmp_input(given)
  cols <- classed_read(native_dmp_read(path, c(1L, 1L, 2L)), "file", sys.call())
  check_stamp(given, stamp, file)
  taxonomy_build(cols[[1L]], cols[[2L]], cols[[3L]])
}

# The fields that the queries trust, sealed together.
taxonomy_fields <- c("tax_id", "parent", "rank", "depth", "position", "parent_row",
  "id_sorted", "id_rows", "id_table", "preorder")

# Builds the taxonomy object from the three columns of nodes.dmp. Errors name
# `file`, the argument of read_taxonomy().
taxonomy_build <- function(tax_id, parent, rank, call = sys.call(-1)) {
  seal_make(taxonomy_kind, taxonomy_fields_of(tax_id, parent, rank, call))
}

# The sealed fields of a taxonomy, in three stages: the links from each node
# to its parent, checked; the walk of the tree level by level, which finds
# the depths and any cycle; the pre-order positions.
taxonomy_fields_of <- function(tax_id, parent, rank, call = sys.call(-1)) {
  fail <- function(msg) stop_arg("file", msg, call, "input")
  links <- taxonomy_links(tax_id, parent, fail)
  walk <- taxonomy_walk(links$parent_row, links$root)
  if (walk$reached < length(tax_id)) {
    # Every node has a parent node and only the root is its own parent, so a
    # node that the walk never reached lies on a cycle of parents or below one.
    lost <- which(walk$depth == 0L)
    fail(paste0("has a cycle of parents: tax ids ",
      some_values(tax_id[cycle_of(links$parent_row, lost)]),
      " (", length(lost), " nodes are not below the root)."))
  }
  pre <- taxonomy_preorder(walk$levels, walk$counts, links$root)
  ids <- links$ids
  list(tax_id = tax_id, parent = parent, rank = rank, depth = walk$depth,
    position = pre$position, parent_row = links$parent_row, id_sorted = ids$sorted,
    id_rows = ids$rows, id_table = if (is.null(ids$table)) integer(0) else ids$table,
    preorder = pre$preorder)
}

# The row of each node's parent and the root's row, after the checks that
# the tax ids are distinct and in range (valid_tax_id()) and that every
# parent is a node; `fail` gets the message otherwise.
taxonomy_links <- function(tax_id, parent, fail) {
  n <- length(tax_id)
  if (n == 0L) fail("holds no node.")
  if (n >= .Machine$integer.max) fail("holds too many nodes.")
  if (anyNA(tax_id)) {
    fail(paste0("has rows without a valid tax id: row ", some_values(which(is.na(tax_id))),
      "."))
  }
  out <- which(!valid_tax_id(tax_id))
  if (length(out)) {
    fail(paste0("has tax ids out of range (beyond ", tax_id_range, "): row ",
      some_values(out), "."))
  }

  # names.dmp given for nodes.dmp repeats its tax ids (one line per name)
  # and holds names where nodes.dmp holds parent tax ids, which the reader
  # reads as NA: that says more than a list of repeated tax ids.
  if (sum(is.na(parent)) > n %/% 2L) {
    fail(paste0("looks like names.dmp, not nodes.dmp: its second field holds text, ",
      "where nodes.dmp holds the parent tax id, on ", sum(is.na(parent)), " of ", n,
      " rows. Give nodes.dmp here, and names.dmp to name_index()."))
  }
  ids <- id_lookup(tax_id)
  if (is.unsorted(ids$sorted, strictly = TRUE)) {
    dup <- which(ids$sorted[-1L] == ids$sorted[-n])
    fail(paste0("has duplicated tax ids: ", some_values(as.integer(unique(ids$sorted[dup]))),
      "."))
  }

  out <- which(!valid_tax_id(parent) & !is.na(parent))
  if (length(out)) {
    fail(paste0("has parents out of range (beyond ", tax_id_range, "): ",
      some_values(paste0(parent[out], " (parent of ", tax_id[out], ")")), "."))
  }
  # A parent that is NA is never a node, nor one below 1 when the tax ids go
  # through the table (which they do only when all are 1 or more).
  dangling <- function(bad) {
    fail(paste0("has parents that are not nodes: ",
      some_values(paste0(parent[bad], " (parent of ", tax_id[bad], ")")), "."))
  }
  if (anyNA(parent)) dangling(which(is.na(parent)))
  if (min(parent) < 1L && !is.null(ids$table)) dangling(which(parent < 1L))
  parent_row <- if (is.null(ids$table)) match(parent, tax_id) else ids$table[parent]
  if (anyNA(parent_row)) dangling(which(is.na(parent_row)))
  root <- which(parent == tax_id)
  if (length(root) != 1L) {
    if (length(root) == 0L) fail("has no root (a node that is its own parent).")
    fail(paste0("has more than one root (a node that is its own parent): ",
      some_values(tax_id[root]), "."))
  }
  list(ids = ids, parent_row = parent_row, root = root)
}

# The breadth-first walk from the root: each level lists the children of the
# previous level's nodes, those of one parent together and the parents in
# level order; counts[[d]] holds the number of children of each node of
# level d. Depths are written level by level, as they become known; a node
# left at depth 0 was never reached.
taxonomy_walk <- function(parent_row, root) {
  n <- length(parent_row)
  # Children index: the nodes sorted by parent (stable, so siblings keep
  # their file order); node p's children are kids[first[p] + 0:(nkids[p] - 1)],
  # except that the root stands among its own.
  kids <- order(parent_row, method = "radix")
  nkids <- tabulate(parent_row, n)
  first <- cumsum(nkids) - nkids + 1L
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
  list(levels = levels, counts = counts, depth = depth, reached = reached)
}

# Pre-order positions from the levels of the walk. This works level by level
# on the breadth-first lists, where each level is one vector and siblings are
# neighbours, so that every step reads and writes in order; only the results
# go to file order.
#
# Subtree sizes, bottom-up: a parent's sum over its children is a difference
# of the child level's cumulative sums. A node's pre-order position is its
# parent's plus 1 plus the sizes of its earlier siblings' subtrees: for the
# top-down pass, keep each level's exclusive cumulative sums (`ahead`) and,
# per parent, the sum ahead of its first child less 1 (`before`).
taxonomy_preorder <- function(levels, counts, root) {
  depth_max <- length(levels)
  n <- sum(lengths(levels))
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
  list(position = position, preorder = preorder)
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
  if (ids_dense(r[1L], r[2L], n)) {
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

# The full check of a taxonomy object: its vectors must be exactly what
# read_taxonomy() makes of its three columns. The sealed fields, or what is
# wrong with them.
taxonomy_check <- function(x) {
  if (!all(taxonomy_fields %in% names(x))) return("its fields have changed")
  v <- lapply(stats::setNames(nm = taxonomy_fields), function(f) .subset2(x, f))
  ok <- is.integer(v$tax_id) && is.integer(v$parent) && is.character(v$rank) &&
    length(v$parent) == length(v$tax_id) && length(v$rank) == length(v$tax_id) &&
    is.null(attributes(v$tax_id)) && is.null(attributes(v$parent)) &&
    is.null(attributes(v$rank))
  if (ok) {
    rebuilt <- tryCatch(taxonomy_fields_of(v$tax_id, v$parent, v$rank),
      error = function(e) NULL)
    ok <- !is.null(rebuilt) && identical(rebuilt, v)
  }
  if (ok) v else "its vectors are not those of a tree"
}

taxonomy_kind <- list(
  class = "morvane_taxonomy",
  fields = taxonomy_fields,
  check = taxonomy_check,
  wrong = function(arg, x, call) {
    stop_arg(arg, paste0("must be a taxonomy from read_taxonomy(), not ", describe(x), "."),
      call)
  },
  broken = function(arg, problem, call) taxonomy_broken(arg, call))

taxonomy_broken <- function(arg, call) {
  stop_arg(arg, "is not an intact taxonomy object (read it again with read_taxonomy()).",
    call)
}

# The checked vectors of the taxonomy of `x` (a taxonomy or a taxdump): the
# seal's entry, after the constant-time test, or after the full check for an
# object from elsewhere.
as_taxonomy <- function(x, arg = "x", call = sys.call(-1)) {
  seal_part(x, "taxonomy", taxonomy_kind, arg, call)
}

print.morvane_taxonomy <- function(x, ...) {
  x <- as_taxonomy(x, "x")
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

# The `as_names` switch of the queries that give names or tax ids: TRUE
# only for an `x` that holds names.
as_names_arg <- function(x, as_names, call) {
  as_names <- check_flag(as_names, "as_names", call)
  if (as_names && !has_names(x)) {
    stop_arg("as_names", paste0("is TRUE, but `x` holds no names: give a taxdump read with ",
      "its names.dmp (read_taxdump())."), call)
  }
  as_names
}

# The row of each tax id in `ids` (plain integers, NA allowed), NA for a tax
# id that is not a node: a table lookup when the taxonomy has the table, a
# binary search of the sorted ids otherwise.
taxonomy_rows <- function(tx, ids) {
  # A few tax ids are searched in the sorted ids, which a store reads (or
  # has, as the tax ids in order) without making the table.
  if (length(ids) > 16L) {
    table <- tx$id_table
    if (length(table)) return(table[ids_within(ids, length(table))])
  }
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
# positions by tax id, made on first use and kept with the seal's entry.
taxonomy_positions <- function(tx, ids) {
  table <- tx$id_table
  if (!length(table) || length(ids) < length(table) %/% 8L) {
    return(tx$position[taxonomy_rows(tx, ids)])
  }
  at <- seal_cached(tx, "position_table", function(e) e$position[table])
  at[ids_within(ids, length(table))]
}



# The last pre-order position of the subtree of each of `rows`. Many rows
# read a table of every node's, made once per taxonomy and kept with its
# seal's entry; a few take a binary search over the positions after each
# row's own, all rows at once, each probe climbing from the node at the
# probed position to the row's depth to see whether it arrives at the row.
subtree_ends <- function(tx, rows) {
  if (length(rows) > 256L && is.environment(tx)) {
    return(seal_cached(tx, "subtree_last", subtree_last_table)[rows])
  }
  preorder <- tx$preorder
  depth <- tx$depth
  parent_row <- tx$parent_row
  lo <- tx$position[rows]
  hi <- rep.int(length(preorder) + 1L, length(rows))
  todo <- which(hi - lo > 1L)
  while (length(todo)) {
    mid <- lo[todo] + (hi[todo] - lo[todo]) %/% 2L
    node <- preorder[mid]
    up <- depth[node] - depth[rows[todo]]
    left <- up
    k <- which(left > 0L)
    while (length(k)) {
      node[k] <- parent_row[node[k]]
      left[k] <- left[k] - 1L
      k <- k[left[k] > 0L]
    }
    inside <- up > 0L & node == rows[todo]
    lo[todo[inside]] <- mid[inside]
    hi[todo[!inside]] <- mid[!inside]
    todo <- todo[hi[todo] - lo[todo] > 1L]
  }
  lo
}

# The last pre-order position of every node's subtree, by row. The nodes
# of one depth, in pre-order, hold the children of each node of the depth
# above as one run, and a node's subtree ends where that of its last child
# ends: so the ends are handed up one level per round, from the deepest.
subtree_last_table <- function(tx) {
  preorder <- tx$preorder
  depth <- tx$depth
  parent_row <- tx$parent_row
  last <- tx$position
  by_depth <- preorder[order(depth[preorder], method = "radix")]
  level_end <- cumsum(tabulate(depth))
  level_start <- c(1L, level_end[-length(level_end)] + 1L)
  for (d in rev(seq_along(level_end))[-length(level_end)]) {
    if (level_end[d] < level_start[d]) next
    i <- by_depth[level_start[d]:level_end[d]]
    p <- parent_row[i]
    k <- length(i)
    tail <- if (k > 1L) c(p[-1L] != p[-k], TRUE) else TRUE
    last[p[tail]] <- last[i[tail]]
  }
  last
}
