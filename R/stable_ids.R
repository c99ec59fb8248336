# Tax ids that stay: the ids of the taxa of a build from lineage tables
# (read_lineages()), the same in every build and on every machine, and,
# given an earlier build, kept for the taxa it shares with it.
#
# A taxon is named by its path: the rank and name of every taxon from the
# top down to it. Its id is a hash (digest2int(), Jenkins' one-at-a-time
# hash of the UTF-8 bytes) of its rank and name, or of its path where
# another taxon of the build has the same rank and name, into
# stable_id_span ids above 1 (1 is the root). Ids that two taxa would share
# are settled in the order of the taxa's paths (bytes): the first keeps its
# id, the others hash again with the next seed, until every id is free.
#
# With an earlier build, a taxon of the same path keeps its id; a new taxon
# gets one that no build of the chain used (the earlier build's nodes,
# merged and deleted ids, which each build carries on); a taxon that is
# gone is merged when all its keys now lie in one taxon of its rank (of its
# depth, for taxa without a rank), deleted otherwise.

# Ids from 2 to stable_id_span + 1, well below .Machine$integer.max, so that
# other tools' own ids above them stay free.
stable_id_span <- 1073741822

# The separators of a path: between a rank and a name, between two taxa.
path_rank_sep <- "\037"
path_taxon_sep <- "\036"

# A taxon's own part of its path, its rank and name.
own_text <- function(rank, name) paste0(enc2utf8(rank), path_rank_sep, enc2utf8(name))

# The path of each node of a tree given by its parent (`parent`, the index
# of the parent node, 0 for a top taxon, parents before children) and its
# own text: made per depth, the parents' paths first.
node_paths <- function(parent, own, depth) {
  path <- own
  for (d in sort(unique(depth))) {
    at <- which(depth == d & parent > 0L)
    path[at] <- paste0(path[parent[at]], path_taxon_sep, own[at])
  }
  path
}

# The paths of the nodes `at` only, each climbing to the top, one level per
# round.
paths_of <- function(parent, own, at) {
  path <- own[at]
  up <- parent[at]
  k <- which(up > 0L)
  while (length(k)) {
    path[k] <- paste0(own[up[k]], path_taxon_sep, path[k])
    up[k] <- parent[up[k]]
    k <- k[up[k] > 0L]
  }
  path
}

# Ids for taxa named by `text` (distinct strings: the own text, or the path
# where the own text repeats), none of them in `taken`: `id`, and
# `collided`, the texts that a first hash did not settle.
stable_hash_ids <- function(text, taken = integer(0)) {
  id <- rep.int(NA_integer_, length(text))
  todo <- order(text, method = "radix")
  collided <- NULL
  seed <- 0L
  while (length(todo)) {
    h <- stable_hash(text[todo], seed)
    free <- !h %in% taken & !duplicated(h)
    id[todo[free]] <- h[free]
    taken <- c(taken, h[free])
    todo <- todo[!free]
    if (is.null(collided)) collided <- text[todo]
    seed <- seed + 1L
  }
  list(id = id, collided = if (is.null(collided)) character(0) else collided)
}

stable_hash <- function(text, seed) {
  h <- as.double(digest::digest2int(text, seed))
  as.integer(h %% stable_id_span + 2)
}

# The ids of the new build's taxa (`nodes`: parent, rank, name, depth,
# path), and the merged and deleted ids it carries, from an earlier build
# `previous` (or NULL) and the new build's keys (`key`, `node`).
stable_ids <- function(nodes, key, key_node, previous, call) {
  n <- length(nodes$parent)
  own <- own_text(nodes$rank, nodes$name)
  twice <- which(duplicated(own) | duplicated(own, fromLast = TRUE))
  path <- NULL
  if (!is.null(previous)) path <- node_paths(nodes$parent, own, nodes$depth)
  text <- own
  text[twice] <- if (is.null(path)) paths_of(nodes$parent, own, twice) else path[twice]
  ids <- rep.int(NA_integer_, n)
  merged <- data.frame(old_tax_id = integer(0), new_tax_id = integer(0))
  deleted <- integer(0)
  taken <- 1L
  if (!is.null(previous)) {
    prev <- previous_build(previous, call)
    at <- match(path, prev$path)
    ids[!is.na(at)] <- prev$tax_id[at[!is.na(at)]]
    taken <- c(taken, prev$tax_id, prev$merged$old_tax_id, prev$deleted)
  }
  fresh <- which(is.na(ids))
  hashed <- stable_hash_ids(text[fresh], taken)
  ids[fresh] <- hashed$id
  if (length(hashed$collided)) {
    k <- length(hashed$collided)
    inform(paste0(k, if (k == 1L) " taxon" else " taxa", " met a tax id already taken ",
      "(in this build or an earlier one of its chain) and took the next free one: ",
      some_values(gsub(path_rank_sep, " ",
      gsub(path_taxon_sep, "; ", hashed$collided, fixed = TRUE), fixed = TRUE)), "."),
      "collision", paths = hashed$collided)
  }
  if (!is.null(previous)) {
    gone <- gone_taxa(prev, nodes, path, ids, key, key_node)
    merged <- rbind(prev$merged, gone$merged)
    deleted <- c(prev$deleted, gone$deleted)
    # An earlier merge into a taxon that is now gone follows it: to where it
    # was merged, or to the deleted ids.
    for (round in seq_len(nrow(merged) + 1L)) {
      at <- match(merged$new_tax_id, merged$old_tax_id)
      if (!any(!is.na(at))) break
      merged$new_tax_id[!is.na(at)] <- merged$new_tax_id[at[!is.na(at)]]
    }
    lost <- !merged$new_tax_id %in% ids
    deleted <- c(deleted, merged$old_tax_id[lost])
    merged <- merged[!lost, , drop = FALSE]
  }
  list(id = ids, merged = merged, deleted = deleted, collided = hashed$collided)
}

# What a new build needs of an earlier one: its nodes' tax ids, paths,
# ranks, parents' indices and depths, its keys, merged and deleted ids.
previous_build <- function(previous, call) {
  if (!is_taxdump(previous) || !has_names(previous)) {
    stop_arg("previous", paste0("must be a taxdump with names, an earlier build of ",
      "read_lineages(), not ", describe(previous), "."), call)
  }
  tx <- as_taxonomy(previous, "previous", call)
  name <- taxon_names(previous, tx$tax_id)
  name[is.na(name)] <- ""
  top <- tx$parent_row == seq_along(tx$parent_row)
  parent <- tx$parent_row
  parent[top] <- 0L
  # The root stands above the top taxa of a build and is no taxon of it.
  body <- tx$depth > 1L
  parent[tx$depth == 2L] <- 0L
  path <- rep.int(NA_character_, length(parent))
  path[body] <- node_paths(parent, own_text(tx$rank, name), tx$depth)[body]
  keys <- previous[["keys"]]
  ok <- is.data.frame(keys) && is.character(keys$key) && is.integer(keys$tax_id)
  list(tax_id = tx$tax_id, path = path, rank = tx$rank, parent_row = tx$parent_row,
    depth = tx$depth, body = body,
    key = if (ok) keys$key else character(0), key_tax_id = if (ok) keys$tax_id else integer(0),
    merged = taxdump_merged_table(previous, "previous", call)[, c("old_tax_id", "new_tax_id")],
    deleted = as.vector(previous[["deleted"]], "integer"))
}

# The taxa of the earlier build that the new one lacks: merged into the new
# taxon that holds all their keys at their rank (their depth, for taxa
# without a rank), deleted when their keys are spread or gone.
gone_taxa <- function(prev, nodes, path, ids, key, key_node) {
  gone <- which(prev$body & !prev$path %in% path)
  none <- list(merged = data.frame(old_tax_id = integer(0), new_tax_id = integer(0)),
    deleted = prev$tax_id[gone])
  if (!length(gone) || !length(prev$key)) return(none)
  is_gone <- logical(length(prev$tax_id))
  is_gone[gone] <- TRUE
  # Every pair of an earlier key still present and a gone taxon at or above
  # its taxon: the keys climb the earlier tree one level per round.
  now <- match(prev$key, key)
  krow <- match(prev$key_tax_id, prev$tax_id)
  live <- which(!is.na(now) & !is.na(krow))
  pair_key <- integer(0)
  pair_taxon <- integer(0)
  node <- krow[live]
  k <- live
  while (length(node)) {
    hit <- is_gone[node]
    pair_key <- c(pair_key, now[k[hit]])
    pair_taxon <- c(pair_taxon, node[hit])
    up <- prev$parent_row[node]
    more <- up != node
    node <- up[more]
    k <- k[more]
  }
  if (!length(pair_key)) return(none)
  # Each pair's new taxon: the new key's taxon climbed to the gone taxon's
  # rank (or depth).
  ranked <- !prev$rank[pair_taxon] %in% c("no rank", "clade")
  want_rank <- prev$rank[pair_taxon]
  want_depth <- prev$depth[pair_taxon] - 1L
  node <- key_node[pair_key]
  found <- rep.int(NA_integer_, length(node))
  todo <- seq_along(node)
  while (length(todo)) {
    v <- node[todo]
    hit <- v > 0L & ifelse(ranked[todo], nodes$rank[pmax(v, 1L)] == want_rank[todo],
      nodes$depth[pmax(v, 1L)] == want_depth[todo])
    found[todo[hit]] <- v[hit]
    todo <- todo[!hit & v > 0L]
    node[todo] <- nodes$parent[node[todo]]
  }
  target <- ids[found]
  # One target for all the pairs of a taxon, none NA: merged.
  np <- length(prev$tax_id)
  lacking <- tabulate(pair_taxon[is.na(target)], np)
  code <- pair_taxon * (stable_id_span + 2) + ifelse(is.na(target), 0, target)
  distinct <- tabulate(pair_taxon[!duplicated(code)], np)
  one <- which(distinct == 1L & lacking == 0L)
  into <- target[match(one, pair_taxon)]
  list(merged = data.frame(old_tax_id = prev$tax_id[one], new_tax_id = into),
    deleted = prev$tax_id[setdiff(gone, one)])
}
