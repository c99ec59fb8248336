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
  if (rmq_pays(taxonomy, length(a))) {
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

# Whether n pairs take range minima rather than climbs.
rmq_pays <- function(taxonomy, n) n > 65536L && n > length(taxonomy$position) %/% 32L

# The LCA rows of the nodes at pre-order positions pa <= pb.
lca_of_positions <- function(taxonomy, pa, pb) {
  a <- taxonomy$preorder[pa]
  if (rmq_pays(taxonomy, length(pa))) return(lca_rows_rmq(taxonomy, a, pa = pa, pb = pb))
  lca_rows(taxonomy, a, taxonomy$preorder[pb])
}

# For positions i < j, the LCA is the parent of a shallowest node among the
# positions i + 1 .. j of the pre-order (the children of the LCA there are
# its shallowest nodes, and one of them holds j). Keys depth * s + position,
# in pre-order, give by their minimum both. The minimum over a range comes
# from blocks of 16 positions: the minimum from the range's start to the end
# of its block, from the start of the last block to the range's end, and a
# sparse table (minima of 2^k consecutive blocks) for the blocks between;
# building them costs a few passes over the tree, each query a few lookups.
# Callers that hold the positions pa and pb of a and b give them.
lca_rows_rmq <- function(taxonomy, a, b, pa = taxonomy$position[a], pb = taxonomy$position[b]) {
  out <- a
  q <- which(pa < pb)
  if (!length(q)) return(out)
  out[q] <- if (length(q) == length(a)) {
    lca_positions(taxonomy, pa, pb)
  } else {
    lca_positions(taxonomy, pa[q], pb[q])
  }
  out
}

# The same for the pre-order positions pa < pb of the two nodes of each pair,
# for callers that hold positions.
lca_positions <- function(taxonomy, pa, pb) {
  l <- pa + 1L
  r <- pb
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
  taxonomy$parent_row[taxonomy$preorder[best %% ix$s]]
}

# The tables of lca_rows_rmq(), built on first use and kept with the
# seal's entry of a checked taxonomy (a few numbers per node).
rmq_index <- function(taxonomy) {
  if (is.environment(taxonomy)) return(seal_cached(taxonomy, "rmq", rmq_tables))
  rmq_tables(taxonomy)
}

# The layout of those tables: blocks of 16 nodes in pre-order, and keys
# depth * s + position, integers (`double` FALSE) or doubles, with `pad`
# above every key to fill the last block.
rmq_layout <- function(double) {
  if (double) return(list(width = 16L, s = 4294967296, pad = Inf))
  list(width = 16L, s = 33554432L, pad = .Machine$integer.max)
}

rmq_tables <- function(taxonomy) {
  preorder <- taxonomy$preorder
  n <- length(preorder)
  depth <- taxonomy$depth[preorder]
  # Integer keys while depth * s + position fits, doubles beyond.
  layout <- rmq_layout(!(n < 33554432L && max(depth) <= 62L))
  width <- layout$width
  nb <- (n + width - 1L) %/% width
  s <- layout$s
  pad <- layout$pad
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

taxon_lca <- function(x, tax_ids, groups = NULL, fraction = 1, weights = NULL,
                      exclude = NULL, missing = c("drop", "na"), evidence = FALSE) {
  call <- sys.call()
  tx <- as_taxonomy(x, "x", call)
  ids <- resolve_tax_ids(x, tax_id_arg(tax_ids, "tax_ids", call), "tax_ids", call)
  fraction <- lca_fraction_arg(fraction, call)
  missing <- check_choice(missing, c("drop", "na"), "missing", call)
  evidence <- check_flag(evidence, "evidence", call)
  w <- if (is.null(weights)) NULL else lca_weights_arg(weights, length(ids), call)
  g <- if (is.null(groups)) NULL else lca_groups_arg(groups, length(ids), call)
  if (!is.null(g$keep)) {
    ids <- ids[g$keep]
    if (!is.null(w)) w <- w[g$keep]
  }
  key <- if (is.null(g)) rep.int(1L, length(ids)) else g$key
  pos <- taxonomy_positions(tx, ids)
  lost <- lca_lost(x, ids, pos)
  if (length(lost$at)) lca_lost_warn(lost, missing, !is.null(g), call)
  out <- lca_excluded(x, tx, pos, exclude, call)
  use <- pos
  if (length(out)) use[out] <- NA_integer_
  if (!is.null(w)) {
    # A tax id of weight 0 counts for nothing.
    use[w == 0] <- NA_integer_
    w <- lca_weights_scaled(w)
  }
  res <- if (fraction < 1) {
    lca_vote(tx, use, key, fraction, w)
  } else if (is.numeric(key) && !is.unsorted(key)) {
    lca_of_ends(tx, group_extremes_runs(key, use, length(tx$position)))
  } else {
    lca_of_ends(tx, group_extremes_sorted(key, use))
  }
  row <- res$row
  if ((missing == "na" && length(lost$at)) || evidence) gi <- member_groups(res)
  if (missing == "na" && length(lost$at)) row[unique(gi[lost$at])] <- NA_integer_
  if (evidence) {
    return(lca_evidence(tx, res, g, row, gi, pos, use, w, out, lost, fraction < 1))
  }
  lca_answer(tx$tax_id[row], res$key, g)
}

# The answers of taxon_lca(): one tax id without groups; one per group,
# named by its key; for a factor, one per level, in level order.
lca_answer <- function(answer, key, g) {
  if (is.null(g)) return(if (length(answer)) answer else NA_integer_)
  if (is.null(g$levels)) {
    names(answer) <- as.character(key)
    return(answer)
  }
  all <- rep.int(NA_integer_, length(g$levels))
  all[key] <- answer
  names(all) <- g$levels
  all
}

# The LCA row of each group from the pre-order positions of its leftmost
# and rightmost member (group_extremes_runs(), group_extremes_sorted()).
lca_of_ends <- function(tx, ends) {
  row <- rep.int(NA_integer_, ends$groups)
  some <- ends$some
  row[some] <- lca_of_positions(tx, ends$first[some], ends$last[some])
  c(ends, list(row = row))
}

# The group of each member, by number among a result's groups (`len`
# members each, in `o`'s order where the members were sorted).
member_groups <- function(res) {
  gi <- rep.int(seq_along(res$len), res$len)
  if (!is.null(res$o)) gi[res$o] <- gi
  gi
}

# The members that are not nodes of the taxonomy (`pos` NA), by kind: 1
# for a tax id that a taxdump lists as deleted, 2 for any other unknown
# one, 3 for NA. `at` their indices, `kind` the kind of each.
lca_lost <- function(x, ids, pos) {
  at <- which(is.na(pos))
  kind <- rep.int(2L, length(at))
  if (length(at)) {
    kind[is.na(ids[at])] <- 3L
    deleted <- if (is_taxdump(x)) x[["deleted"]] else NULL
    if (is.integer(deleted) && length(deleted)) {
      kind[kind == 2L & ids[at] %in% deleted] <- 1L
    }
  }
  list(at = at, kind = kind, ids = ids[at])
}

lost_kinds <- c("deleted", "unknown", "missing")

# One warning for the members that are not nodes, with the count of each
# kind and a few of their tax ids; its classes name each kind present
# (morvane_warning_deleted, _unknown, _missing).
lca_lost_warn <- function(lost, missing, grouped, call) {
  count <- tabulate(lost$kind, 3L)
  word <- c("deleted tax id", "unknown tax id", "NA tax id")
  parts <- character(0)
  for (k in which(count > 0L)) {
    shown <- unique(lost$ids[lost$kind == k])
    parts <- c(parts, paste0(count[k], " ", word[k], if (count[k] > 1L) "s",
      if (k < 3L) paste0(" (", some_values(shown), ")")))
  }
  what <- if (length(parts) > 1L) {
    paste0(paste(parts[-length(parts)], collapse = ", "), " and ", parts[length(parts)])
  } else {
    parts
  }
  whose <- if (grouped) "their groups' answers are" else "the answer is"
  fate <- if (missing == "na") {
    paste0(whose, " NA (`missing = \"na\"`)")
  } else {
    paste0("left out of the evidence (`missing = \"na\"` gives NA for ",
      if (grouped) "their groups" else "the answer", ")")
  }
  warn(paste0("`tax_ids` holds ", what, ": ", fate, "."),
    lost_kinds[count > 0L], call, counts = stats::setNames(count, lost_kinds))
}

# Weights whose sum would overflow (1e308 each, say) are scaled so that the
# largest is 1: every share of a group's weight stays what it was.
lca_weights_scaled <- function(w) {
  top <- if (length(w)) max(w) else 0
  if (top > 1e300 / length(w)) w / top else w
}
# The members (by index) whose tax ids lie under a taxon of `exclude`:
# tax ids, or names and words, looked for in the scientific names of the
# taxa above the members (exclude_rows()). Subtrees are ranges of the
# pre-order: many members are looked up in a mark of every position that
# some range covers, made by one difference table; a few by one
# findInterval() among the outermost ranges, sorted (ranges nest or lie
# apart).
lca_excluded <- function(x, tx, pos, exclude, call) {
  if (is.null(exclude)) return(integer(0))
  rows <- exclude_rows(x, tx, exclude, pos, call)
  if (!length(rows)) return(integer(0))
  start <- tx$position[rows]
  end <- subtree_ends(tx, rows)
  n <- length(tx$position)
  if (length(pos) > n %/% 16L) {
    cover <- cumsum(tabulate(start, n + 1L) - tabulate(end + 1L, n + 1L))
    return(which(cover[pos] > 0L))
  }
  o <- order(start, -end, method = "radix")
  start <- start[o]
  end <- end[o]
  outer <- end > c(0L, cummax(end)[-length(end)])
  start <- start[outer]
  end <- end[outer]
  i <- findInterval(pos, start)
  at <- which(i > 0L)
  at[pos[at] <= end[i[at]]]
}

# The rows of the taxa of `exclude`: its tax ids (numbers, or strings of
# digits), and the taxa whose scientific name holds one of its other
# strings as whole words, in any letter case (word_rows()).
exclude_rows <- function(x, tx, exclude, pos, call) {
  if ((is.numeric(exclude) && !is.object(exclude)) || is.factor(exclude)) {
    ids <- exclude
    words <- character(0)
  } else if (is.character(exclude) && !is.object(exclude)) {
    number <- grepl("^[ \t]*[0-9]+[ \t]*$", exclude, perl = TRUE, useBytes = TRUE)
    ids <- exclude[number]
    words <- exclude[!number]
  } else {
    stop_arg("exclude", paste0("must be NULL, tax ids, or names and words to leave out, ",
      "not ", describe(exclude), "."), call)
  }
  if (anyNA(exclude)) stop_arg("exclude", "must not contain NA.", call)
  ids <- resolve_tax_ids(x, check_integerish(ids, "exclude", call = call), "exclude", call)
  rows <- taxonomy_rows(tx, ids)
  if (anyNA(rows)) {
    stop_arg("exclude", paste0("holds tax ids that are not nodes of the taxonomy: ",
      some_values(unique(ids[is.na(rows)])), "."), call)
  }
  if (!length(words)) return(unique(rows))
  if (!has_names(x)) {
    stop_arg("exclude", paste0("holds names (\"", words[1L], "\"), but `x` holds none: give ",
      "a taxdump read with its names.dmp, or tax ids."), call)
  }
  if (!all(grepl("[^[:space:]]", words, useBytes = TRUE))) {
    stop_arg("exclude", "must not hold empty strings.", call)
  }
  unique(c(rows, word_rows(x, tx, words, pos, call)))
}

# The rows of the taxa whose scientific name holds one of `words`: among the
# taxa above the members at `pos` when they are few, each name made once;
# otherwise among every scientific name of the index, once per set of
# words, the tax ids found kept with the index for the next calls, for the
# last eight sets. Words that no scientific name holds leave nothing out:
# one warning names them.
word_rows <- function(x, tx, words, pos, call) {
  env <- index_open(x[["names"]], "x", call)
  pattern <- word_pattern(words)
  held <- env$.cache[["exclude_words"]]
  found <- held[[pattern]]
  if (is.null(found)) {
    seen <- pos[!is.na(pos)]
    nodes <- if (length(seen)) lineage_nodes(tx, tx$preorder[unique(seen)]) else integer(0)
    if (length(nodes) <= length(tx$tax_id) %/% 8L) {
      name <- taxon_names(x[["names"]], tx$tax_id[nodes])
      hit <- word_grepl(pattern, name)
      lost <- words_unmatched(words, name[hit])
      if (length(lost)) lost <- lost[!words_held(env, lost)]
      words_unmatched_warn(lost, call)
      return(nodes[hit])
    }
    sci <- sci_names(env)
    hit <- word_grepl(pattern, sci$name)
    found <- list(tax_id = sci$tax_id[hit], lost = words_unmatched(words, sci$name[hit]))
    held[[pattern]] <- found
    assign("exclude_words", utils::tail(held, 8L), envir = env$.cache)
  }
  words_unmatched_warn(found$lost, call)
  rows <- taxonomy_rows(tx, found$tax_id)
  rows[!is.na(rows)]
}

# Every scientific name of the index `env`, and its tax id.
sci_names <- function(env) {
  sci <- index_sci_table(env)
  ids <- if (is.null(sci$table)) sci$ids else which(!is.na(sci$table))
  offsets <- if (is.null(sci$table)) sci$offsets else sci$table[ids]
  list(tax_id = ids, name = native_block_strings(env$pool, offsets))
}

word_grepl <- function(pattern, name) {
  grepl(pattern, name, perl = TRUE, ignore.case = TRUE, useBytes = TRUE)
}

# The words of `words` that no name of `name` holds, each word tried alone
# (a loop over the words, which are few, not over the names).
words_unmatched <- function(words, name) {
  if (!length(name)) return(unique(words))
  alone <- vapply(words, function(w) any(word_grepl(word_pattern(w), name)), NA,
    USE.NAMES = FALSE)
  unique(words[!alone])
}

# Whether some scientific name of the index `env` holds each of `words`,
# each word answered once per index and kept with it. A word is looked for
# as bytes in the name pool first, in the letter cases that names mostly
# have, and confirmed in the scientific names where it was found
# (word_in_pool()); only the words not confirmed so are looked for in every
# scientific name, by one pass for them all, which costs making the strings
# of all the names.
words_held <- function(env, words) {
  known <- env$.cache[["exclude_known"]]
  if (is.null(known)) known <- logical(0)
  todo <- unique(words[!words %in% names(known)])
  if (length(todo)) {
    held <- vapply(todo, function(w) word_in_pool(env, w), NA)
    rest <- todo[!held]
    if (length(rest)) {
      sci <- sci_names(env)
      found <- sci$name[word_grepl(word_pattern(rest), sci$name)]
      held[rest] <- !rest %in% words_unmatched(rest, found)
    }
    known <- utils::tail(c(known, held), 64L)
    assign("exclude_known", known, envir = env$.cache)
  }
  unname(known[words])
}

# Whether a scientific name of the index `env` holds the word `w`, found
# through the places where the pool holds its bytes as given, in lower or
# upper case, or capitalised: each place is taken for one in the
# scientific name that starts last before it, and the first 1000 such
# names are tested. FALSE says only that none was found so.
word_in_pool <- function(env, w) {
  w <- enc2utf8(trimws(w))
  first <- substr(w, 1L, 1L)
  rest <- substring(w, 2L)
  forms <- unique(c(w, tolower(w), toupper(w), paste0(toupper(first), tolower(rest))))
  starts <- sci_starts(env)
  pattern <- word_pattern(w)
  for (f in forms) {
    at <- grepRaw(f, env$pool, fixed = TRUE, all = TRUE)
    k <- unique(findInterval(at - 1L, starts))
    k <- utils::head(k[k > 0L], 1000L)
    if (length(k) && any(word_grepl(pattern, native_block_strings(env$pool, starts[k])))) {
      return(TRUE)
    }
  }
  FALSE
}

# The pool offsets of the scientific names of the index `env`, sorted; made
# once per index.
sci_starts <- function(env) {
  got <- env$.cache[["sci_starts"]]
  if (is.null(got)) {
    sci <- index_sci_table(env)
    offsets <- if (is.null(sci$table)) sci$offsets else sci$table[!is.na(sci$table)]
    got <- sort(offsets, method = "radix")
    assign("sci_starts", got, envir = env$.cache)
  }
  got
}

words_unmatched_warn <- function(words, call) {
  if (!length(words)) return(invisible())
  warn(paste0("`exclude` holds ", length(words), " word", if (length(words) > 1L) "s",
    " that no scientific name of the taxonomy holds, so that ",
    if (length(words) > 1L) "they leave" else "it leaves", " out nothing: ",
    some_values(paste0("\"", words, "\"")), "."), "exclude", call, words = words)
}

# A pattern that finds any of `words` (blanks in them standing for any run
# of blanks) as whole words: not inside a longer run of letters and digits.
word_pattern <- function(words) {
  w <- enc2utf8(trimws(words))
  w <- gsub("([][.\\\\|(){}^$*+?])", "\\\\\\1", w, perl = TRUE, useBytes = TRUE)
  w <- gsub("[[:space:]]+", "\\\\s+", w, perl = TRUE, useBytes = TRUE)
  paste0("(?<![[:alnum:]])(?:", paste(w, collapse = "|"), ")(?![[:alnum:]])")
}

# The rows of every taxon on the way up from `rows` (themselves included),
# each found once.
lineage_nodes <- function(tx, rows) which(climb_marks(tx$parent_row, rows))

# Marks of every element reached from `start` by following `up` (0 for
# none), `start` included: the distinct new ones of one level per round, so
# that each is visited once however many lineages share it.
climb_marks <- function(up, start) {
  mark <- logical(length(up))
  mark[start] <- TRUE
  step <- start
  while (length(step)) {
    u <- up[step]
    u <- u[u > 0L]
    u <- u[!mark[u]]
    u <- u[!duplicated(u)]
    mark[u] <- TRUE
    step <- u
  }
  mark
}

# taxon_lca(evidence = TRUE): per group, its answer, the count of its tax
# ids (`n`) and of those the answer rests on (`used`), left out (excluded)
# or not nodes (deleted, unknown, NA), and the share of the used evidence
# (by weight, when weighted) that lies under the answer: all of it under
# an LCA, and for a vote (`vote`) the members inside the answer's range of
# the pre-order. `gi` numbers each member's group among the result's,
# `kind` of each member: 0 weight 0, 1 used, 2 excluded, 3 deleted,
# 4 unknown, 5 NA.
lca_evidence <- function(tx, res, g, row, gi, pos, use, w, out, lost, vote) {
  ng <- length(row)
  kind <- as.integer(!is.na(use))
  kind[out] <- 2L
  kind[lost$at] <- 2L + lost$kind
  counts <- matrix(tabulate(gi + ng * kind, ng * 6L), ng, 6L)
  has <- which(!is.na(row))
  share <- rep.int(NA_real_, ng)
  share[has] <- 1
  if (vote) {
    # In the vote's order (by group, then tree position) the members under
    # each answer are read in turn, against their group's range.
    start <- integer(ng)
    end <- integer(ng)
    start[has] <- tx$position[row[has]]
    end[has] <- subtree_ends(tx, row[has])
    gs <- rep.int(seq_len(ng), res$len)
    ps <- res$sorted_pos
    under <- which(ps >= start[gs] & ps <= end[gs])
    share[has] <- if (is.null(w)) {
      tabulate(gs[under], ng)[has] / counts[has, 2L]
    } else {
      sw <- res$sorted_w
      group_sums(sw[under], gs[under], ng)[has] / group_sums(sw, gs, ng)[has]
    }
  }
  cols <- list(tax_id = tx$tax_id[row], n = res$len, used = counts[, 2L],
    excluded = counts[, 3L], deleted = counts[, 4L], unknown = counts[, 5L],
    na = counts[, 6L], share = share)
  if (is.null(g)) {
    if (!ng) cols <- list(tax_id = NA_integer_, n = 0L, used = 0L, excluded = 0L,
      deleted = 0L, unknown = 0L, na = 0L, share = NA_real_)
  } else if (is.null(g$levels)) {
    cols <- c(list(group = res$key), cols)
  } else {
    # One row per level, in level order, empty levels with nothing.
    at <- match(seq_along(g$levels), res$key)
    cols <- lapply(cols, function(v) v[at])
    for (k in c("n", "used", "excluded", "deleted", "unknown", "na")) {
      cols[[k]][is.na(at)] <- 0L
    }
    cols <- c(list(group = factor(g$levels, g$levels)), cols)
  }
  structure(cols, class = "data.frame", row.names = .set_row_names(length(cols$tax_id)))
}

# The sums of `v` by group number `gi` (1..ng), by one sort where `gi` is
# not sorted already.
group_sums <- function(v, gi, ng) {
  if (!ng) return(numeric(0))
  if (is.unsorted(gi)) v <- v[order(gi, method = "radix")]
  through <- c(0, cumsum(v))[cumsum(tabulate(gi, ng)) + 1L]
  c(through[1L], diff(through))
}

# The groups of taxon_lca() as plain keys: the codes of a factor (with its
# levels), or the values of a vector without its attributes; `keep` the
# members whose group is not NA (NULL when all are kept).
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
  keep <- NULL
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
  list(groups = g, some = some, first = first, last = last, key = key[starts],
    len = ends - starts + 1L)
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
  list(groups = g, some = some, first = first, last = at, key = key[starts], o = o,
    len = runs$ends - starts + 1L)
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

# The fraction of taxon_lca(): one number in (0, 1]; and its weights: one
# finite number of 0 or more per tax id.
lca_fraction_arg <- function(fraction, call) {
  if (!is.numeric(fraction) || is.object(fraction) || length(fraction) != 1L ||
      is.na(fraction) || fraction <= 0 || fraction > 1) {
    stop_arg("fraction", paste0("must be a single number above 0 and at most 1, not ",
      if (is.numeric(fraction) && length(fraction) == 1L) fraction else describe(fraction),
      "."), call)
  }
  as.double(fraction)
}

lca_weights_arg <- function(weights, n, call) {
  if (!is.numeric(weights) || is.object(weights)) {
    stop_arg("weights", paste0("must be NULL or a numeric vector, not ", describe(weights),
      "."), call)
  }
  if (length(weights) != n) {
    stop_arg("weights", paste0("must have the length of `tax_ids` (", n, "), not ",
      length(weights), "."), call)
  }
  w <- as.vector(weights, "double")
  if (anyNA(w) || any(!is.finite(w)) || any(w < 0)) {
    stop_arg("weights", "must hold finite numbers of 0 or more, without NA.", call)
  }
  w
}

# The majority vote of taxon_lca(): for each group of members (`key`), the
# row of the deepest taxon whose subtree holds at least `fraction` of the
# group's members at known pre-order positions `pos` (weighted by `w` when
# not NULL), with the groups' keys, the order `o` of the members sorted and
# the number `len` of each group's members. A subtree is a range of the pre-order, so the taxa it
# holds are a run of the group's members sorted by tree position, and the
# deepest taxon holding a run is the LCA of its two ends. The answer is thus
# the deepest LCA of the shortest runs that hold enough: for each member,
# the run from it to the nearest member on that brings the run's weight up
# to the fraction. A run of one taxon costs no LCA, and above one half it
# settles its group without any LCA of its other runs. The runs come from
# one sort of all members; their LCAs from the tree positions of their ends
# (lca_of_positions(), by range minima or per tree level); the deepest of
# each group from one stable sort by depth. Among several deepest (possible
# only for a fraction of one half or less) the first in tree order is given.
lca_vote <- function(tx, pos, key, fraction, w) {
  o <- order(key, pos, method = "radix", na.last = TRUE)
  key <- key[o]
  pos <- pos[o]
  runs <- group_runs(key)
  ng <- length(runs$starts)
  starts <- runs$starts
  # Unknown members sort last in their group: each group's `count` known
  # members come first in its run.
  count <- runs$ends - starts + 1L
  unknown <- which(is.na(pos))
  if (length(unknown)) count <- count - tabulate(findInterval(unknown, starts), ng)
  if (!is.null(w)) {
    w <- w[o]
    w[unknown] <- 0
  }
  won <- if (is.null(w)) {
    vote_runs_counted(starts, count, fraction)
  } else {
    vote_runs_weighted(pos, runs, count, fraction, w)
  }
  wg <- won$group
  p_i <- pos[won$first]
  p_j <- pos[won$last]
  rm(won)
  lca <- rep.int(NA_integer_, ng)
  # The runs of one taxon need no LCA (lca_of_positions()). Above one half,
  # such a taxon is its group's answer (a taxon below it would hold less
  # than the other half), and the other runs of its group are not looked
  # at; at or below one half it is one candidate among the others.
  alone <- if (fraction > 0.5) which(p_i == p_j) else integer(0)
  if (length(alone)) {
    settled <- tabulate(wg[alone], ng) > 0L
    lca[wg[alone]] <- tx$preorder[p_i[alone]]
    span <- which(!settled[wg])
    wg <- wg[span]
    p_i <- p_i[span]
    p_j <- p_j[span]
  }
  ok <- vote_runs_not_nested(wg, p_i, p_j, ng)
  if (length(ok) < length(wg)) {
    wg <- wg[ok]
    p_i <- p_i[ok]
    p_j <- p_j[ok]
  }
  nw <- length(wg)
  if (nw) {
    top <- lca_of_positions(tx, p_i, p_j)
    # The deepest run of each group, the first among equals: the runs from
    # the last to the first, stably sorted by depth, written in turn, each
    # group's last write being its deepest first run.
    back <- nw + 1L - seq_len(nw)
    deep <- back[order(tx$depth[top[back]], method = "radix")]
    lca[wg[deep]] <- top[deep]
  }
  list(row = lca, key = key[runs$starts], o = o, len = runs$ends - starts + 1L,
    sorted_pos = pos, sorted_w = w)
}

# The shortest runs of lca_vote() without weights: in each group of `count`
# known members from `starts`, the runs of `need` members, one from each
# member that has that many after it. Indices into the sorted members
# (`first`, `last`) and the group of each run.
vote_runs_counted <- function(starts, count, fraction) {
  need <- pmax.int(ceiling(fraction * count * (1 - 1e-12)), 1L)
  some <- which(count > 0L)
  nw <- count[some] - need[some] + 1L
  first <- sequence(nw, from = starts[some])
  group <- rep.int(some, nw)
  list(first = first, last = first + (need - 1L)[group], group = group)
}

# The shortest runs of lca_vote() with weights `w` (0 for unknown members):
# from each known member, the run to the nearest member on that brings its
# weight up to the fraction of its group's, where the group has that much
# after it.
vote_runs_weighted <- function(pos, runs, count, fraction, w) {
  starts <- runs$starts
  cw <- c(0, cumsum(w))
  total <- cw[starts + count] - cw[starts]
  # Sums of many weights carry rounding errors of the order of the
  # largest sum; a run short of its share by less than that holds it.
  slack <- 1e-12 * fraction * total + 8 * .Machine$double.eps * cw[length(cw)]
  first <- which(!is.na(pos))
  group <- rep.int(seq_along(starts), runs$ends - starts + 1L)[first]
  last <- findInterval(cw[first] + (fraction * total - slack)[group], cw, left.open = TRUE)
  last <- pmax.int(last, first)
  ok <- which(last <= (starts + count - 1L)[group])
  list(first = first[ok], last = last[ok], group = group[ok])
}

# Which of the runs (groups `wg`, pre-order ends `p_i`, `p_j`, grouped and
# in order) lca_vote() still needs the LCA of. A run whose range of the
# pre-order holds that of its neighbour in the group has its LCA at or
# above the neighbour's, and goes. Neighbours start at one taxon where a
# tax id repeats (the first holds the second's range) or end at one (the
# second holds the first's); the first run of a group has no neighbour
# before it. Often a third of the runs go, each an LCA less. (The indices
# are made by arithmetic, as plain vectors: R subsets by a compact sequence
# such as 2:nw, or by -1, element by element.)
vote_runs_not_nested <- function(wg, p_i, p_j, ng) {
  nw <- length(wg)
  if (nw <= 1L) return(seq_len(nw))
  b <- seq_len(nw - 1L) + 1L
  a <- b - 1L
  start <- p_i[b] == p_i[a]
  end <- p_j[b] == p_j[a]
  runs_of <- tabulate(wg, ng)
  apart <- cumsum(runs_of)[runs_of > 0L]
  apart <- apart[-length(apart)]
  start[apart] <- FALSE
  end[apart] <- FALSE
  which(!(c(FALSE, start) | c(end & !start, FALSE)))
}
