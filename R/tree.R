# Queries of the taxonomy tree: ranks and parents, lineages, the taxa of
# chosen ranks above each taxon, lowest common ancestors, descendants, and
# the subtree that joins some taxa.
#
# Each query takes a taxonomy or a taxdump. It looks its tax ids up in the
# taxonomy's table once, then works on rows: climbs run one tree level per
# round over all unfinished taxa at once (a few dozen rounds at most), and
# the descendants of a taxon are a range of the pre-order. No loop runs once
# per taxon.

# The checked taxonomy of `x`, and the rows of `tax_ids` in it (NA for NA and
# unknown tax ids), a taxdump's merged tax ids answered for their
# replacements and its deleted ones counted in a warning (deleted_warn()),
# unless `deleted` is FALSE. `ids` are the tax ids as given, as integers.
tree_query <- function(x, tax_ids, call, arg = "tax_ids", deleted = TRUE) {
  tx <- as_taxonomy(x, "x", call)
  ids <- tax_id_arg(tax_ids, arg, call)
  asked <- resolve_tax_ids(x, ids, arg, call)
  # A few taxa of a store are answered from them and their ancestors alone.
  tx <- entry_for(tx, "taxonomy", asked)
  rows <- taxonomy_rows(tx, asked)
  if (deleted) deleted_warn(x, asked, is.na(rows), arg, call)
  list(tx = tx, ids = ids, rows = rows)
}

# Scientific names of the taxa at `rows` (NA allowed) of the taxdump `x`:
# each distinct row is looked up once. Few rows are matched among their
# distinct values: tables as long as the taxonomy would cost more than the
# rows themselves, in memory that a session's first call gets fresh.
row_names <- function(x, tx, rows) {
  n <- length(tx$tax_id)
  if (length(rows) < n %/% 64L) {
    used <- unique(rows[!is.na(rows)])
    return(taxon_names(.subset2(x, "names"), tx$tax_id[used])[match(rows, used)])
  }
  used <- which(tabulate(rows, n) > 0L)
  name <- taxon_names(.subset2(x, "names"), tx$tax_id[used])
  at <- integer(n)
  at[used] <- seq_along(used)
  name[at[rows]]
}

# The ranks that the taxonomy holds, each once, in order of first
# appearance; made once per taxonomy.
held_ranks <- function(tx) seal_cached(tx, "held_ranks", function(e) unique(e$rank))

# `what` says which of the asked ranks the taxonomy lacks.
rank_error <- function(arg, what, tx, call) {
  held <- sort(held_ranks(tx))
  stop_arg(arg, paste0(what, " that the taxonomy does not hold; it holds ",
    paste0('"', held, '"', collapse = ", "), "."), call)
}

taxon_rank <- function(x, tax_ids) {
  q <- tree_query(x, tax_ids, sys.call())
  q$tx$rank[q$rows]
}

taxon_parent <- function(x, tax_ids) {
  q <- tree_query(x, tax_ids, sys.call())
  q$tx$tax_id[q$tx$parent_row[q$rows]]
}

taxon_lineage <- function(x, tax_ids, as_names = has_names(x), names) {
  if (!missing(names)) {
    return(renamed_args(c(names = "as_names")))
  }
  call <- sys.call()
  q <- tree_query(x, tax_ids, call)
  as_names <- as_names_arg(x, as_names, call)
  tx <- q$tx
  rows <- q$rows
  m <- length(rows)
  lin <- lineage_rows(tx, rows)
  values <- if (as_names) row_names(x, tx, lin$flat) else tx$tax_id[lin$flat]
  group <- structure(rep.int(seq_len(m), lin$len), levels = as.character(seq_len(m)),
    class = "factor")
  unname(split(values, group))
}

# The lineages of `rows`, root first, as one vector of rows (`flat`) and
# the length of each (`len`). Each lineage fills its slice of the vector
# from the taxon up, one level per round; a row that is NA keeps a single
# NA.
lineage_rows <- function(tx, rows) {
  m <- length(rows)
  known <- which(!is.na(rows))
  len <- rep.int(1L, m)
  len[known] <- tx$depth[rows[known]]
  at <- cumsum(len)
  flat <- rep.int(NA_integer_, if (m) at[m] else 0L)
  node <- rows[known]
  at <- at[known]
  parent_row <- tx$parent_row
  while (length(node)) {
    flat[at] <- node
    up <- parent_row[node]
    more <- which(up != node)
    node <- up[more]
    at <- at[more] - 1L
  }
  list(flat = flat, len = len)
}

# The major ranks, top down; of the top ones a taxonomy holds some: older
# NCBI dumps "superkingdom", newer ones "domain" and, for viruses, "realm".
major_ranks <- c("realm", "domain", "superkingdom", "kingdom", "phylum", "class",
  "order", "family", "genus", "species")

taxon_ranks <- function(x, tax_ids, ranks = NULL, as_names = has_names(x), matrix = FALSE,
                        fill = FALSE, names) {
  if (!missing(names)) {
    return(renamed_args(c(names = "as_names")))
  }
  call <- sys.call()
  q <- tree_query(x, tax_ids, call)
  tx <- q$tx
  as_names <- as_names_arg(x, as_names, call)
  matrix <- check_flag(matrix, "matrix", call)
  fill_text <- fill_arg(fill, call)
  if (!identical(fill_text, "") && !as_names) {
    stop_arg("fill", paste0("fills the gaps of names: it needs `as_names = TRUE` (and a ",
      "taxdump with names), since a column of tax ids holds no text."), call)
  }
  want <- rank_columns(tx, ranks, call)
  found <- rank_rows(tx, q$rows, want)
  m <- length(q$rows)
  k <- length(want$label)
  v <- if (as_names) row_names(x, tx, as.vector(found)) else tx$tax_id[found]
  cols <- lapply(seq_len(k), function(j) v[(j - 1L) * m + seq_len(m)])
  if (!identical(fill_text, "")) {
    cols <- fill_gaps(cols, want$label, fill_text)
    # Unknown taxa have no lineage to fill.
    lost <- which(is.na(q$rows))
    if (length(lost)) cols <- lapply(cols, function(v) `[<-`(v, lost, NA_character_))
  }
  if (matrix) {
    return(base::matrix(as.character(unlist(cols, use.names = FALSE)), m, k,
      dimnames = list(as.character(q$ids), want$label)))
  }
  names(cols) <- want$label
  structure(c(list(tax_id = q$ids), cols), class = "data.frame",
    row.names = .set_row_names(m))
}

# The `fill` of a rank table or lineage string: "" for FALSE (no fill), NULL
# for TRUE (the name above, fill_gaps()), or the string given.
fill_arg <- function(fill, call) {
  if (is.logical(fill) && length(fill) == 1L && !is.na(fill)) {
    return(if (fill) NULL else "")
  }
  if (is.character(fill) && length(fill) == 1L && !is.na(fill) && validEnc(fill)) {
    return(as.vector(fill, "character"))
  }
  stop_arg("fill", paste0("must be TRUE, FALSE or a single string, not ", describe(fill),
    "."), call)
}

# The columns `cols` of names (one per rank, `labels`, top down), their NA
# filled: with `fill_text`, or for NULL with "unclassified", the nearest
# name in a column to the left and the rank ("unclassified Escherichia
# species"), empty where no column to the left holds a name.
fill_gaps <- function(cols, labels, fill_text) {
  if (!is.null(fill_text)) {
    return(lapply(cols, function(col) `[<-`(col, is.na(col), fill_text)))
  }
  nd <- if (length(cols)) length(cols[[1L]]) else 0L
  above <- rep.int(NA_character_, nd)
  for (j in seq_along(cols)) {
    col <- cols[[j]]
    gap <- which(is.na(col))
    if (length(gap)) {
      up <- above[gap]
      col[gap] <- ifelse(is.na(up), "", paste("unclassified", up, tolower(labels[j])))
      above[-gap] <- col[-gap]
      cols[[j]] <- col
    } else {
      above <- col
    }
  }
  cols
}

# The columns of a rank table: `label` (each column's name), and the rank
# spellings of the taxonomy that fill them: `spell[i]` fills column
# `column[i]`. Asked ranks are taken as the taxonomy spells them, and
# failing that in any letter case; without `ranks`, the major ranks held
# in any letter case, named as the taxonomy spells them (Greengenes writes
# "Phylum", "Class", ...), with a warning when the taxonomy lacks some of
# them and holds other ranks, which are likely theirs under other names.
# Errors name `arg`.
rank_columns <- function(tx, ranks, call, arg = "ranks", seven = FALSE) {
  held <- held_ranks(tx)
  low <- tolower(held)
  if (is.null(ranks)) {
    major <- major_ranks
    if (seven) {
      # GTDB's seven fields: one top field, filled by whichever top rank a
      # lineage has (realm for viruses where cellular life has domain);
      # kingdom only for a taxonomy with none of them (Greengenes).
      top <- c("domain", "superkingdom", "realm")
      if (any(top %in% low)) {
        first <- top[top %in% low][1L]
        major <- c(first, major_core)
        low[low %in% top] <- first
      } else {
        major <- c("kingdom", major_core)
      }
    }
    col <- match(low, major)
    present <- sort(unique(col[!is.na(col)]))
    spell <- held[!is.na(col)]
    column <- match(col[!is.na(col)], present)
    label <- held[match(major[present], low)]
    rank_defaults_warn(held, tolower(held), call)
    return(list(label = label, spell = spell, column = column))
  }
  ranks <- check_character(ranks, "ranks", na_ok = FALSE, call = call)
  if (anyDuplicated(ranks)) stop_arg("ranks", "holds a rank more than once.", call)
  exact <- ranks %in% held
  spell <- ranks[exact]
  column <- which(exact)
  loose <- which(!exact)
  if (length(loose)) {
    at <- match(low, tolower(ranks[loose]))
    absent <- ranks[loose][!seq_along(loose) %in% at]
    if (length(absent)) {
      rank_error(arg, paste0("holds ", paste0('"', absent, '"', collapse = ", "),
        if (length(absent) > 1L) ", ranks" else ", a rank"), tx, call)
    }
    spell <- c(spell, held[!is.na(at)])
    column <- c(column, loose[at[!is.na(at)]])
  }
  list(label = ranks, spell = spell, column = column)
}

# The major ranks below the top ones, all of which a full taxonomy holds.
major_core <- c("phylum", "class", "order", "family", "genus", "species")

# Warns when the held ranks (`held`, and `low` in lower case) lack some of
# the major ranks (a top one, or one of the core) and hold others.
rank_defaults_warn <- function(held, low, call) {
  lacking <- major_core[!major_core %in% low]
  top <- c("realm", "domain", "superkingdom", "kingdom")
  if (!any(top %in% low)) lacking <- c("domain, superkingdom or kingdom", lacking)
  other <- held[!low %in% c(major_ranks, "no rank", "clade")]
  if (length(lacking) && length(other)) {
    warn(paste0("the taxonomy holds no ",
      paste0('"', lacking, '"', collapse = ", "),
      " rank in any letter case, but holds other ranks: ",
      some_values(paste0('"', other, '"')), "; give `ranks` to choose them."), "ranks", call)
  }
}

# found[i, j]: the row of the nearest ancestor (or the taxon itself) of
# `rows[i]` whose rank fills column j of `want` (rank_columns()). Every taxon
# climbs to the root, one level per round; the rank of each node reached is
# looked up among the wanted spellings as a string, or, when the climbs
# visit more nodes than the taxonomy holds, through one lookup of every
# node's rank.
rank_rows <- function(tx, rows, want) {
  if (length(rows) >= 1024L) return(rank_rows_shared(tx, rows, want))
  m <- length(rows)
  k <- length(want$label)
  found <- base::matrix(NA_integer_, m, k)
  who <- which(!is.na(rows))
  node <- rows[who]
  spell <- want$spell
  column <- want$column
  code_of <- if (sum(tx$depth[node]) > length(tx$rank)) {
    all_codes <- column[match(tx$rank, spell)]
    function(v) all_codes[v]
  } else {
    function(v) column[match(tx$rank[v], spell)]
  }
  parent_row <- tx$parent_row
  while (length(node)) {
    code <- code_of(node)
    hit <- which(!is.na(code))
    if (length(hit)) {
      cell <- who[hit] + (code[hit] - 1L) * m
      fresh <- which(is.na(found[cell]))
      found[cell[fresh]] <- node[hit[fresh]]
    }
    up <- parent_row[node]
    more <- which(up != node)
    node <- up[more]
    who <- who[more]
  }
  found
}

# The same for many taxa, whose lineages share most of their nodes: the
# nodes on the way up from any of them are found by climbing the distinct
# nodes of each level once, and their rows of the table top down, one tree
# level per round: a node's row is its parent's, with its own rank's column
# set to itself (so the lower taxon of a rank wins, as in the climb).
rank_rows_shared <- function(tx, rows, want) {
  m <- length(rows)
  k <- length(want$label)
  parent_row <- tx$parent_row
  depth <- tx$depth
  nodes <- lineage_nodes(tx, unique(rows[!is.na(rows)]))
  nodes <- nodes[order(depth[nodes], method = "radix")]
  at <- match(rows, nodes)
  code <- want$column[match(tx$rank[nodes], want$spell)]
  table <- base::matrix(NA_integer_, length(nodes), k)
  d <- depth[nodes]
  runs <- group_runs(d)
  up <- match(parent_row[nodes], nodes)
  for (r in seq_along(runs$starts)) {
    i <- runs$starts[r]:runs$ends[r]
    if (r > 1L) table[i, ] <- table[up[i], , drop = FALSE]
    hit <- i[!is.na(code[i])]
    if (length(hit)) table[cbind(hit, code[hit])] <- nodes[hit]
  }
  table[at, , drop = FALSE]
}

taxon_descendants <- function(x, tax_ids, rank = NULL, tax_id) {
  if (!missing(tax_id)) {
    return(renamed_args(c(tax_id = "tax_ids")))
  }
  call <- sys.call()
  tx <- as_taxonomy(x, "x", call)
  id <- check_integerish(tax_ids, "tax_ids", len = 1L, call = call)
  row <- taxonomy_rows(tx, resolve_tax_ids(x, id, "tax_ids", call))
  if (is.na(row)) {
    stop_arg("tax_ids", paste0("is not a tax id of the taxonomy: ", id, "."), call)
  }
  if (!is.null(rank)) {
    rank <- check_character(rank, "rank", na_ok = FALSE, call = call)
    if (!length(rank) || length(rank) > 2L) {
      stop_arg("rank", paste0("must be one rank, or two for a range of ranks, not ",
        describe(rank), "."), call)
    }
  }
  # The subtree is the range of the pre-order from the taxon on.
  p <- tx$position[row]
  end <- subtree_ends(tx, row)
  # A range of positions, which R keeps compact rather than as a vector.
  below <- tx$preorder[if (end > p) (p + 1L):end else integer(0)]
  if (length(rank) == 1L) {
    below <- below[tx$rank[below] %in% rank_spelling(tx, rank, "rank", call)]
  } else if (length(rank) == 2L) {
    below <- below[rank_range(tx, row, below, rank, call)]
  }
  tx$tax_id[below]
}

# The spellings of `rank` that the taxonomy holds: as given, or failing
# that in any letter case ("Species" of Greengenes for "species"); a rank
# held in neither way is an error naming `arg`.
rank_spelling <- function(tx, rank, arg, call) {
  held <- held_ranks(tx)
  if (rank %in% held) return(rank)
  spell <- held[tolower(held) == tolower(rank)]
  if (!length(spell)) rank_error(arg, paste0('is "', rank, '", a rank'), tx, call)
  spell
}

# Which of `below` (the subtree of `row`, in pre-order) lie in the range of
# ranks from `rank[1]` down to `rank[2]`: at or below a taxon of the first,
# and not below one of the second (so the second's taxa themselves are in
# it, and a genus without species is too). Both marks are handed down the
# subtree one tree level per round, starting from the taxon's own lineage.
rank_range <- function(tx, row, below, rank, call) {
  top <- rank_spelling(tx, rank[1L], "rank", call)
  bottom <- rank_spelling(tx, rank[2L], "rank", call)
  parent_row <- tx$parent_row
  above <- lineage_nodes(tx, row)
  n <- length(parent_row)
  inside <- logical(n)
  past <- logical(n)
  # The taxon itself: inside when it or a taxon above it has the first
  # rank, past when one has the second (its descendants lie below that).
  inside[row] <- any(tx$rank[above] %in% top)
  past[row] <- any(tx$rank[above] %in% bottom)
  levels <- below[order(tx$depth[below], method = "radix")]
  d <- tx$depth[levels]
  ends <- cumsum(tabulate(d - tx$depth[row]))
  from <- 1L
  for (e in ends) {
    if (e < from) next
    v <- levels[from:e]
    up <- parent_row[v]
    inside[v] <- inside[up] | tx$rank[v] %in% top
    past[v] <- past[up] | tx$rank[up] %in% bottom
    from <- e + 1L
  }
  inside[below] & !past[below]
}

# The children of each taxon, in one table: `query` (the tax id asked for,
# as given), then each child's tax id and rank, and its scientific name
# where `x` holds names. A tax id that is not a node gives one row of NA;
# a taxon without children gives none.
taxon_children <- function(x, tax_ids) {
  call <- sys.call()
  q <- tree_query(x, tax_ids, call)
  tx <- q$tx
  kids <- seal_cached(tx, "children", children_table)
  rows <- q$rows
  count <- rep.int(1L, length(rows))
  known <- which(!is.na(rows))
  count[known] <- kids$count[rows[known]]
  at <- rep.int(NA_integer_, sum(count))
  start <- cumsum(count) - count
  ok <- known[count[known] > 0L]
  at[sequence(count[ok], from = start[ok] + 1L)] <-
    kids$child[sequence(count[ok], from = kids$first[rows[ok]])]
  node_table(x, tx, rep.int(q$ids, count), at)
}

# The children of every node, by row: `child` the rows sorted by parent and
# then by pre-order position (the root, its own parent, left out), `first`
# and `count` each row's stretch of them.
children_table <- function(tx) {
  parent_row <- tx$parent_row
  n <- length(parent_row)
  root <- tx$preorder[1L]
  o <- order(parent_row, tx$position, method = "radix")
  child <- o[o != root]
  count <- tabulate(parent_row[child], n)
  list(child = child, count = count, first = cumsum(count) - count + 1L)
}

# The lineage of each taxon as one table: `query` (the tax id asked for, as
# given), `level` (1 for the root), and each taxon's tax id and rank, and
# scientific name where `x` holds names; root first. A tax id that is not
# a node gives one row of NA.
taxon_lineage_table <- function(x, tax_ids) {
  call <- sys.call()
  q <- tree_query(x, tax_ids, call)
  tx <- q$tx
  lin <- lineage_rows(tx, q$rows)
  level <- sequence(lin$len)
  level[is.na(lin$flat)] <- NA_integer_
  node_table(x, tx, rep.int(q$ids, lin$len), lin$flat, list(level = level))
}

# A table of the taxa at `rows` (NA allowed) beside the tax ids `query`:
# query, the columns of `more`, tax_id, rank, and name where `x` holds
# names.
node_table <- function(x, tx, query, rows, more = NULL) {
  cols <- c(list(query = query), more, list(tax_id = tx$tax_id[rows], rank = tx$rank[rows]))
  if (has_names(x)) cols$name <- row_names(x, tx, rows)
  structure(cols, class = "data.frame", row.names = .set_row_names(length(rows)))
}

taxon_subtree <- function(x, tax_ids) {
  call <- sys.call()
  if (!requireNamespace("ape", quietly = TRUE)) {
    abort(paste0("taxon_subtree() makes an ape::phylo tree and needs ",
      "the package ape: install.packages(\"ape\")."), "dependency", call)
  }
  # Deleted tax ids are among those the warning below counts.
  q <- tree_query(x, tax_ids, call, deleted = FALSE)
  tx <- q$tx
  rows <- q$rows
  lost <- sum(is.na(rows))
  if (lost) {
    warn(paste0("`tax_ids` holds ", lost, " NA or unknown tax id",
      if (lost > 1L) "s", ", left out of the tree."), "unknown", call)
  }
  rows <- unique(rows[!is.na(rows)])
  position <- tx$position
  depth <- tx$depth
  if (length(rows) < 2L) {
    stop_arg("tax_ids", "must hold at least two distinct tax ids of the taxonomy.", call)
  }
  # The taxa in pre-order, with the LCAs of pre-order neighbours, are closed
  # under LCA; in that set sorted by pre-order, the parent of each node is
  # its LCA with the node before it.
  rows <- rows[order(position[rows])]
  k <- length(rows)
  joins <- lca_rows(tx, rows[-k], rows[-1L])
  v <- unique(c(rows, joins))
  v <- v[order(position[v])]
  nv <- length(v)
  up <- match(lca_rows(tx, v[-nv], v[-1L]), v)
  given <- v %in% rows
  inner <- seq_len(nv) %in% c(1L, up)
  # ape numbers the tips 1..k and the other nodes from k + 1, the root
  # first; both here in pre-order. A given taxon with taxa below it is an
  # inner node with its tip hanging on an edge of length 0.
  tip_of <- integer(nv)
  tip_of[given] <- seq_len(k)
  node_of <- integer(nv)
  node_of[inner] <- k + seq_len(sum(inner))
  child <- seq_len(nv)[-1L]
  to <- ifelse(inner[child], node_of[child], tip_of[child])
  extra <- which(given & inner)
  edge <- cbind(c(node_of[up], node_of[extra]), c(to, tip_of[extra]))
  len <- c(depth[v[child]] - depth[v[up]], rep.int(0, length(extra)))
  # Edges in pre-order of their lower ends, a 0-length tip right after the
  # edge into its node: ape's "cladewise" order.
  o <- order(c(2L * child, 2L * extra + 1L))
  labels <- if (has_names(x)) row_names(x, tx, v) else as.character(tx$tax_id[v])
  phy <- list(edge = edge[o, , drop = FALSE], edge.length = as.numeric(len[o]),
    tip.label = labels[given], Nnode = sum(inner), node.label = labels[inner])
  storage.mode(phy$edge) <- "integer"
  structure(phy, class = "phylo", order = "cladewise")
}
