# Names looked up inside a clade: the `within` argument of find_taxa() and
# taxon_id(). A taxon t lies under w when its pre-order position falls in
# the range of w's subtree: position(w) <= position(t) <= last(w), where
# last(w) is the position of the last node of that subtree. Finding last(w)
# takes a binary search over the pre-order per distinct w (all of them at
# once), each probe a climb to w's depth; a match then costs a lookup of
# its position. No table as long as the tree is made, so that a first
# lookup in a store-opened taxdump reads no more of the tree than its
# positions.

# The clade of each query: NULL when `within` is NULL; otherwise `tx`, the
# checked taxonomy, and `first`, `last`, the range of positions under the
# clade of each query (NA for a query without one: an NA in `within`).
# `within` holds one tax id, or one per query (`n`); it needs a taxdump
# with both names and taxonomy, since the names' tax ids are placed in the
# tree.
within_arg <- function(x, within, n, call) {
  if (is.null(within)) return(NULL)
  if (!is_taxdump(x) || is.null(x[["taxonomy"]])) {
    stop_arg("within", paste0("needs a taxdump with its taxonomy and names (read_taxdump()), ",
      "so that the taxa of the names can be placed in the tree; `x` is ", describe_names_x(x),
      "."), call)
  }
  ids <- tax_id_arg(within, "within", call)
  if (length(ids) != 1L && length(ids) != n) {
    stop_arg("within", paste0("must hold one tax id, or one per name (", n, "), not ",
      length(ids), "."), call)
  }
  tx <- as_taxonomy(x, "x", call)
  ids <- resolve_tax_ids(x, ids, "within", call)
  rows <- taxonomy_rows(tx, ids)
  unknown <- which(is.na(rows) & !is.na(ids))
  if (length(unknown)) {
    stop_arg("within", paste0("holds tax ids that are not in the taxonomy: ",
      some_values(unique(ids[unknown])), "."), call)
  }
  u <- unique(rows[!is.na(rows)])
  at <- match(rows, u)
  first <- tx$position[u]
  last <- subtree_ends(tx, u)
  if (length(rows) == 1L) at <- rep.int(at, n)
  list(tx = tx, first = first[at], last = last[at])
}

# A few words on what `x` is, for the message of within_arg().
describe_names_x <- function(x) {
  if (inherits(x, "morvane_name_index")) return("a name index")
  if (is_taxdump(x)) return("a taxdump without its taxonomy")
  describe(x)
}

# For pairs of a query (`query`) and a matched tax id (`tax_id`), whether
# the tax id lies in the query's clade of `w` (within_arg()); TRUE where the
# query has none. A tax id that is not a node of the tree lies in no clade.
within_keep <- function(w, query, tax_id) {
  first <- w$first[query]
  keep <- is.na(first)
  test <- which(!keep)
  if (length(test)) {
    pos <- taxonomy_positions(w$tx, tax_id[test])
    keep[test] <- !is.na(pos) & pos >= first[test] & pos <= w$last[query[test]]
  }
  keep
}

# `w` for the queries `at` only.
within_subset <- function(w, at) {
  if (is.null(w)) return(NULL)
  list(tx = w$tx, first = w$first[at], last = w$last[at])
}
