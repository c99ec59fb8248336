# The walk of the trie for the fuzzy search (fuzzy.R): all queries of a
# batch and all live nodes of one depth at a time, each carrying the
# alignment costs of its node's start against the query's starts.
#
# A walk's state at depth i holds one row per live (query, node):
#   query     the query's number
#   lo, hi    the node's first and last names in the sorted list
#   col       its column: cell b is the cost of the node's i characters
#             against the query's first i - k + b - 1 (the band of 2k + 1
#             cells that can stay within k); costs above k are k + 1
#   col_up    the column of the node above it
#   char      the node's last character
#   cheapest  the cheapest cell of `col`
#   code      the codes of its characters (7 bits each), down to fuzzy_top

# The walk for the queries of `qc` (query_chars()) within k edits: the
# query's number `query`, the name's position `at` and `distance` of every
# name that it reaches.
fuzzy_walk <- function(env, tb, qc, k) {
  n <- length(env$offset)
  # The budget: k - 1 down to depth floor((|Q| - k) / 2), k below it.
  half <- (qc$len - k) %/% 2L
  s <- walk_start(qc, k, n)
  found <- list()
  i <- 0L
  while (length(s$query) && n) {
    starts <- if (i + 1L <= length(tb$br)) tb$br[[i + 1L]] else integer(0)
    node <- node_branches(tb, s, starts, i)
    found[[length(found) + 1L]] <- names_ending_here(s, node, starts, qc$len, i, k)
    window <- query_window(qc, s$query, i, k)
    budget <- k - (i + 1L < half[s$query])
    kids <- walk_children(env, tb, s, node, starts, window, budget, i)
    if (!length(kids$parent)) break
    s <- walk_step(s, kids, window[kids$parent, , drop = FALSE], qc$len, budget, i, k)
    i <- i + 1L
  }
  list(query = as.integer(unlist(lapply(found, `[[`, "query"))),
    at = as.integer(unlist(lapply(found, `[[`, "at"))),
    distance = as.numeric(unlist(lapply(found, `[[`, "distance"))))
}

# The state at the root: every query at the node of all `n` names, its
# column the costs of inserting the query's first characters.
walk_start <- function(qc, k, n) {
  width <- 2L * k + 1L
  nq <- length(qc$len)
  band <- seq_len(width) - 1L - k
  col <- matrix(rep(band, each = nq), ncol = width)
  col[col < 0L | col > qc$len] <- k + 1L
  list(query = seq_len(nq), lo = rep.int(1L, nq), hi = rep.int(n, nq),
    col = col, col_up = matrix(k + 1L, nq, width), char = integer(nq), cheapest = integer(nq),
    code = integer(nq))
}

# Where the children of each node of `s` start among `starts` (the names
# that start a node below depth i): `m`, the count of starts before the
# node's first name, `inner`, the starts inside the node, and `ends_here`,
# whether its first name ends at depth i.
node_branches <- function(tb, s, starts, i) {
  # One call for both ends: findInterval() converts and checks `starts`.
  both <- findInterval(c(s$lo, s$hi), starts)
  m <- both[seq_along(s$lo)]
  list(m = m, inner = both[length(s$lo) + seq_along(s$lo)] - m,
    ends_here = tb$len[s$lo] == i)
}

# The names that end at the nodes of `s` within k of their query: the first
# names of a node, as long as they have i bytes, with the cell of the
# query's whole length.
names_ending_here <- function(s, node, starts, qlen, i, k) {
  cell <- qlen[s$query] - i + k + 1L
  say <- which(node$ends_here & cell >= 1L & cell <= 2L * k + 1L)
  d <- s$col[cbind(say, cell[say])]
  say <- say[d <= k]
  d <- d[d <= k]
  if (!length(say)) return(NULL)
  last <- ifelse(node$inner[say] > 0L, starts[node$m[say] + 1L] - 1L, s$hi[say])
  count <- last - s$lo[say] + 1L
  list(query = rep.int(s$query[say], count), at = sequence(count, from = s$lo[say]),
    distance = rep.int(d, count))
}

# The query's characters i - k to i + k + 1 for each state (-1 outside the
# query), made for each query and taken by the states of each.
query_window <- function(qc, query, i, k) {
  width <- 2L * k + 1L
  w <- matrix(-1L, length(qc$len), width + 1L)
  for (t in seq_len(width + 1L)) {
    j <- i - k + t - 1L
    ok <- which(j >= 1L & j <= qc$len)
    w[ok, t] <- qc$cp[qc$first[ok] + j]
  }
  w[query, , drop = FALSE]
}

# The children of the nodes of `s` that the walk goes on with: `parent` (a
# row of `s`), `start` and `end` (their first and last names) and `char`.
#
# A node whose cheapest cell is at the budget of the depth below (a tight
# node) keeps only the children whose character can make a cell of that
# budget (tight_chars()); every other child's cells cost more. Near the
# root such a node's children are looked up by their codes; below, all
# children are made and those with other characters dropped, by their
# (node, character) keys. A query's character above 255 can make a key of
# the next node's: it keeps a child more, whose cells are then made like
# any other's.
walk_children <- function(env, tb, s, node, starts, window, budget, i) {
  tight <- s$cheapest >= budget
  by_code <- i < fuzzy_top
  any_tight <- any(tight)
  if (any_tight) wanted <- tight_chars(s, window, tight, budget, i)
  kids <- all_children(env, tb, s, node, starts, if (by_code) which(!tight) else seq_along(tight), i)
  if (any_tight && !by_code) {
    fit <- which(!tight[kids$parent] |
      (kids$parent * 256L + kids$char) %in% (wanted$parent * 256L + wanted$char))
    kids <- lapply(kids, `[`, fit)
  }
  if (any_tight && by_code) kids <- children_by_code(tb, s, wanted, kids, i)
  kids
}

# For the tight nodes, the characters that can keep a cell within the
# budget: the query's character of a cell of the node's column at the budget
# (a match), or the one before it where the column above is below the
# budget and the node's character is the query's next one (a
# transposition). Column b + 1 of `use` stands for a match after cell b,
# column b for a transposition there (none at the root).
tight_chars <- function(s, window, tight, budget, i) {
  use <- cbind(FALSE, s$col <= budget)
  if (i >= 1L) {
    use <- use | cbind(s$col_up < budget & s$char == window[, -1L, drop = FALSE], FALSE)
  }
  use <- which(use & window >= 0L & tight)
  list(parent = (use - 1L) %% length(tight) + 1L, char = window[use])
}

# Every child of the nodes `made` of `s`, a node's one after the other: its
# first name, unless that one ends here, then each start inside it.
all_children <- function(env, tb, s, node, starts, made, i) {
  first_own <- !node$ends_here[made]
  counts <- node$inner[made] + first_own
  parent <- made[rep.int(seq_along(made), counts)]
  g <- sequence(counts, from = node$m[made] + 1L - first_own)
  run_end <- cumsum(counts)
  own_at <- (run_end - counts + 1L)[first_own]
  g[own_at] <- 1L
  start <- starts[g]
  start[own_at] <- s$lo[made[first_own]]
  end <- c(start[-1L] - 1L, 0L)[seq_along(start)]
  end[run_end[counts > 0L]] <- s$hi[made[counts > 0L]]
  char <- as.integer(tb$brc[tb$br_at[i + 1L] + g])
  char[own_at] <- fold_byte[as.integer(env$pool[env$offset[s$lo[made[first_own]]] + i + 1L]) + 1L]
  list(parent = parent, start = start, end = end, char = char)
}

# The children of tight nodes near the root, found by their codes in the
# nodes of depth i + 1, added to `kids`.
children_by_code <- function(tb, s, wanted, kids, i) {
  nodes <- tb$top[[i + 1L]]
  key <- s$code[wanted$parent] * 128L + wanted$char
  at <- findInterval(key, nodes$code)
  hit <- which(at > 0L & nodes$code[pmax.int(at, 1L)] == key)
  hit <- hit[!duplicated(wanted$parent[hit] * 256L + wanted$char[hit])]
  list(parent = c(kids$parent, wanted$parent[hit]), start = c(kids$start, nodes$start[at[hit]]),
    end = c(kids$end, nodes$end[at[hit]]), char = c(kids$char, wanted$char[hit]))
}

# The state at depth i + 1: the columns of the children `kids`, and the
# children whose cheapest cell is within the budget of their parent.
walk_step <- function(s, kids, window, qlen, budget, i, k) {
  parent <- kids$parent
  col_up <- s$col[parent, , drop = FALSE]
  col <- child_columns(col_up, s$col_up[parent, , drop = FALSE], s$char[parent], kids$char,
    window, qlen[s$query[parent]], i, k)
  cheapest <- col[, 1L]
  for (b in seq_len(ncol(col))[-1L]) cheapest <- pmin.int(cheapest, col[, b])
  live <- which(cheapest <= budget[parent])
  list(query = s$query[parent][live], lo = kids$start[live], hi = kids$end[live],
    col = col[live, , drop = FALSE], col_up = col_up[live, , drop = FALSE],
    char = kids$char[live], cheapest = cheapest[live],
    code = if (i + 1L < fuzzy_top) (s$code[parent] * 128L + kids$char)[live])
}

# The columns of depth i + 1, cell b for the query's first j = i + 1 - k +
# b - 1 characters: from the parents' columns `col` and `col_up`, the
# parents' characters `char_up`, the children's `char`, the query windows
# and lengths `qlen`.
child_columns <- function(col, col_up, char_up, char, window, qlen, i, k) {
  width <- 2L * k + 1L
  over <- k + 1L
  new <- matrix(over, length(char), width)
  for (b in seq_len(width)) {
    j <- i + 1L - k + b - 1L
    if (j < 0L) next
    qj <- window[, b + 1L]
    v <- col[, b] + (char != qj)
    if (b < width) v <- pmin.int(v, col[, b + 1L] + 1L)
    if (b > 1L) v <- pmin.int(v, new[, b - 1L] + 1L)
    if (i >= 1L && j >= 2L) {
      tr <- which(char == window[, b] & char_up == qj)
      v[tr] <- pmin.int(v[tr], col_up[tr, b] + 1L)
    }
    v[j > qlen] <- over
    new[, b] <- pmin.int(v, over)
  }
  new
}
