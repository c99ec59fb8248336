# Lineages as text: each taxon's whole lineage as one string, in memory
# (taxon_lineage_text()) or line by line into a file (write_lineages()).
#
# No string is made per ancestor. The text of each lineage is written as
# bytes into a raw vector, a NUL after it, and the strings of a whole buffer
# are made by one call of the pool reader (native_block_strings()). The bytes
# of a name come from the name pool, by the offset of the taxon's scientific
# name; those of a tax id from its digits.
#
# Lineages share their upper parts. The nodes on the way up from the taxa
# asked for form a tree; in it, the taxa asked for and the nodes where two
# lineages part ("kept" nodes) get their text written once, and every other
# node lies on a chain that runs down from a kept node to the next one. The
# text of a kept node is the text of the kept node above it, copied whole,
# then the names of the chain below that one, each after the separator.
# Kept nodes are written in rounds, one per kept node above them, so that a
# round copies only from the round before. The kept nodes that only part
# lineages hold at most as many bytes as the taxa below them, so the buffers
# hold at most about twice the bytes of the answer, and a chunk of taxa in
# tree order shares nearly all of them.
#
# The copy of the text above is the bulk of the bytes, and vectorised R
# copies bytes one index at a time. So it is copied as 4-byte words: each
# text is placed at the same offset within a word as the text it copies,
# padding the space between texts, so that its words are those of the text
# above, gathered by one index per word; the bytes of the chain below and
# the NUL are then written over the rest. readBin() and writeBin() turn a
# raw vector into words and back as plain copies, and gathering integers
# keeps every bit.

# The nodes on the way up from the distinct rows `rows` of the taxonomy
# `tx`: `node` (rows, sorted by depth, the root first), `up` (the index in
# `node` of each one's parent, 0 for the root), `depth`, and `at`, the
# index in `node` of each row of the taxonomy (0 for rows not among them).
text_nodes <- function(tx, rows) {
  parent_row <- tx$parent_row
  depth <- tx$depth
  seen <- logical(length(parent_row))
  seen[rows] <- TRUE
  found <- list(rows)
  step <- rows
  while (length(step)) {
    up <- parent_row[step]
    up <- up[!seen[up]]
    up <- up[!duplicated(up)]
    seen[up] <- TRUE
    found[[length(found) + 1L]] <- up
    step <- up
  }
  node <- unlist(found, use.names = FALSE)
  node <- node[order(depth[node], method = "radix")]
  at <- integer(length(parent_row))
  at[node] <- seq_along(node)
  up <- at[parent_row[node]]
  up[up == seq_along(node)] <- 0L
  list(node = node, up = up, depth = depth[node], at = at)
}

# The decimal text of whole numbers `v` (no NA) as bytes, one number after
# another (`bytes`), and the number of bytes of each (`len`).
digit_bytes <- function(v) {
  a <- abs(as.double(v))
  digits <- 1L + rowSums(outer(a, 10^(1:9), ">="))
  minus <- v < 0
  len <- digits + minus
  total <- sum(len)
  which_num <- rep.int(seq_along(v), len)
  k <- seq_len(total) - rep.int(cumsum(len) - len, len)
  power <- digits[which_num] - (k - minus[which_num])
  byte <- 48 + (a[which_num] %/% 10^power) %% 10
  byte[power == digits[which_num]] <- 45
  list(bytes = as.raw(byte), len = as.integer(len))
}

# The 1-based positions of the NULs that end the names of the pool, as
# doubles for findInterval(); made once per name index.
pool_ends <- function(env) {
  seal_cached(env, "pool_ends", function(e) {
    as.double(grepRaw(as.raw(0L), e$pool, fixed = TRUE, all = TRUE))
  })
}

# The labels of the nodes `node` of a lineage text: `src`, a raw vector,
# and for each node the 0-based offset of its bytes there (`off`) and their
# number (`len`). Names: the scientific names in the name pool (no bytes for
# a taxon without one); otherwise the tax ids' digits.
text_labels <- function(x, tx, node, as_names) {
  if (!as_names) {
    d <- digit_bytes(tx$tax_id[node])
    return(list(src = d$bytes, off = cumsum(d$len) - d$len, len = d$len))
  }
  env <- index_open(x, "x", sys.call(-1))
  ids <- tx$tax_id[node]
  sci <- index_sci_table(env)
  off <- if (is.null(sci$table)) {
    sci$offsets[match(ids, sci$ids)]
  } else {
    sci$table[ids_within(ids, length(sci$table))]
  }
  len <- integer(length(node))
  named <- which(!is.na(off))
  # findInterval() walks on from one answer to the next: in order, it
  # costs a pass rather than a binary search each. The pool ends in NUL and
  # every offset lies inside it, so a NUL follows each.
  named <- named[order(off[named], method = "radix")]
  ends <- pool_ends(env)
  o <- off[named]
  len[named] <- as.integer(ends[findInterval(o, ends) + 1L] - o - 1)
  off[is.na(off)] <- 0L
  list(src = env$pool, off = off, len = len)
}

# What a lineage text is made of, for the nodes of `nodes` (text_nodes()):
# the labels (text_labels()), the bytes of the separator before each
# node's label (`lead`: none at the top, nor below a root that is left
# out), and the length of each node's whole text (`size`, as doubles).
text_parts <- function(x, tx, nodes, as_names, sep, root) {
  lab <- text_labels(x, tx, nodes$node, as_names)
  up <- nodes$up
  top <- which(up == 0L)
  lead <- rep.int(length(sep), length(up))
  lead[top] <- 0L
  if (!root) {
    lab$len[top] <- 0L
    lead[up %in% top] <- 0L
  }
  size <- as.double(lead + lab$len)
  runs <- group_runs(nodes$depth)
  for (r in seq_along(runs$starts)[-1L]) {
    i <- runs$starts[r]:runs$ends[r]
    size[i] <- size[i] + size[up[i]]
  }
  if (length(size) && max(size) >= .Machine$integer.max - 8) {
    abort("a lineage would be longer than the longest string R can hold.", "input")
  }
  c(lab, list(lead = lead, size = size, sep = sep))
}

# The shape of the texts of the nodes `qs` (indices into `nodes`) and of
# the nodes above them, which no labels change: `sc`, those nodes (indices
# into `nodes`, by depth), and, in the order in which their bytes are
# written (`order`, into `sc`), the round of each (`round`) and whether it
# ends its chain (a kept node, `kept`); for each kept node the kept node
# above it (`above`, into `sc`, 0 for none), and `query`, which of `sc`
# were asked for.
text_shape <- function(nodes, qs) {
  all_up <- nodes$up
  mark <- logical(length(all_up))
  mark[qs] <- TRUE
  step <- qs
  while (length(step)) {
    u <- all_up[step]
    u <- u[u > 0L]
    u <- u[!mark[u]]
    u <- u[!duplicated(u)]
    mark[u] <- TRUE
    step <- u
  }
  sc <- which(mark)
  loc <- cumsum(mark)
  nc <- length(sc)
  up <- all_up[sc]
  up[up > 0L] <- loc[up[up > 0L]]
  query <- logical(nc)
  query[loc[qs]] <- TRUE
  kept <- query | tabulate(up, nc) >= 2L
  # Top down: the nearest kept node at or above each node, and the number
  # of kept nodes there, which is the round of a kept node.
  runs <- group_runs(nodes$depth[sc])
  near <- ifelse(kept, seq_len(nc), 0L)
  count <- as.integer(kept)
  for (r in seq_along(runs$starts)[-1L]) {
    i <- runs$starts[r]:runs$ends[r]
    p <- up[i]
    near[i] <- ifelse(kept[i], i, near[p])
    count[i] <- count[i] + count[p]
  }
  # Bottom up: the kept node at the foot of each node's chain, through the
  # one child of each node that is not kept.
  child <- integer(nc)
  below <- which(up > 0L)
  child[up[below]] <- below
  foot <- seq_len(nc)
  for (r in rev(seq_along(runs$starts))) {
    i <- runs$starts[r]:runs$ends[r]
    i <- i[!kept[i]]
    foot[i] <- foot[child[i]]
  }
  round <- count + !kept
  o <- order(round, foot, sc, method = "radix")
  above <- integer(nc)
  k <- which(kept & up > 0L)
  above[k] <- near[up[k]]
  list(sc = sc, order = o, round = round[o], kept = kept[o], above = above, query = query)
}

# The texts of one shape (text_shape()) with one set of parts
# (text_parts()). With `strings`, the strings of the nodes asked for, in
# the order of `which(shape$query)`; otherwise their bytes: `bytes` (all
# rounds, one after the other), `start` (0-based offset of each text there)
# and `len`, and the chain bytes `chain` with the offset of each one's own
# label there (`label`), for the name of the taxon itself.
text_write <- function(shape, parts, strings = TRUE) {
  sc <- shape$sc
  o <- shape$order
  nodes_o <- sc[o]
  lead <- parts$lead[nodes_o]
  len <- parts$len[nodes_o]
  piece <- lead + len
  nc <- length(sc)
  # The chain bytes: per node its separator and label, a NUL after each
  # kept node, in the order of the rounds.
  ends <- shape$kept
  nul_before <- cumsum(ends) - ends
  start <- cumsum(piece) - piece + nul_before
  chain <- raw(if (nc) start[nc] + piece[nc] + 1 else 0)
  sep <- parts$sep
  has_sep <- which(lead > 0L)
  if (length(has_sep)) {
    chain[rep.int(start[has_sep], length(sep)) + rep(seq_along(sep), each = length(has_sep))] <-
      rep(sep, each = length(has_sep))
  }
  label_at <- start + lead
  chain <- bytes_copy(chain, label_at, parts$src, parts$off[nodes_o], len)
  size <- as.integer(parts$size[sc])
  # Rounds: the kept nodes of each, in order; `tstart` holds where each
  # kept node's text lies in its round's buffer.
  kept_o <- which(shape$kept)
  w_all <- o[kept_o]
  chain_end <- start[kept_o] + piece[kept_o]
  round_k <- shape$round[kept_o]
  runs <- group_runs(round_k)
  tstart <- integer(nc)
  word <- text_word()
  bytes <- word$bytes
  prev <- vector(word$what, 0L)
  rounds <- length(runs$starts)
  out <- vector("list", rounds)
  asked <- vector("list", rounds)
  kept_bytes <- vector("list", rounds)
  for (r in seq_along(runs$starts)) {
    j <- runs$starts[r]:runs$ends[r]
    w <- w_all[j]
    k <- length(w)
    above <- shape$above[w]
    has <- above > 0L
    lp <- integer(k)
    lp[has] <- size[above[has]]
    s <- integer(k)
    s[has] <- tstart[above[has]]
    align <- s %% bytes
    words <- (align + size[w] + bytes) %/% bytes
    first_word <- cumsum(words) - words
    at <- bytes * first_word + align
    tstart[w] <- at
    total <- sum(as.double(words))
    if (bytes * total >= .Machine$integer.max) {
      abort("the lineages of one chunk would take more bytes than a raw vector that R indexes by integers.", "input")
    }
    total <- as.integer(total)
    if (any(has)) {
      from <- s %/% bytes + 1L
      step <- rep.int(1L, total)
      step[first_word + 1L] <- from - c(0L, (from + words - 1L)[-k])
      buf <- writeBin(prev[cumsum(step)], raw())
    } else {
      buf <- raw(bytes * total)
    }
    # The chain below each kept node, and its NUL, over the copied words.
    tail <- size[w] - lp + 1L
    hi <- chain_end[j[k]] + 1
    before <- cumsum(tail) - tail
    buf[rep.int(at + lp - before, tail) + seq_len(sum(tail))] <-
      chain[(hi - sum(tail) + 1):hi]
    q <- shape$query[w]
    out[[r]] <- if (strings) native_block_strings(buf, at[q]) else at[q]
    if (!strings) kept_bytes[[r]] <- buf
    asked[[r]] <- w[q]
    prev <- readBin(buf, word$what, total)
  }
  # Back in the order of the nodes asked for.
  back <- order(unlist(asked, use.names = FALSE), method = "radix")
  if (strings) return(unlist(out, use.names = FALSE)[back])
  base <- c(0, cumsum(as.double(lengths(kept_bytes))))[seq_len(rounds)]
  offset <- unlist(out, use.names = FALSE) + rep.int(base, lengths(out))
  asked_sc <- which(shape$query)
  label <- integer(nc)
  label[o] <- label_at
  list(bytes = unlist(kept_bytes, use.names = FALSE), start = offset[back],
    len = size[asked_sc], chain = chain, label = label[asked_sc],
    label_len = parts$len[sc[asked_sc]])
}

# The words in which texts are copied: doubles, 8 bytes, where a gather of
# doubles keeps every bit, as it does wherever doubles are moved without
# arithmetic (an x87 unit would quiet a signalling NaN); otherwise
# integers, 4 bytes, which always keep them. Found once a session.
text_words <- new.env(parent = emptyenv())
text_word <- function() {
  if (is.null(text_words$word)) {
    b <- as.raw(c(1, 0, 0, 0, 0, 0, 0xf4, 0x7f, 0, 1, 0, 0, 0, 0, 0xf0, 0xff))
    kept <- identical(writeBin(readBin(b, "double", 2L)[2:1], raw()), b[c(9:16, 1:8)])
    text_words$word <- if (kept) list(what = "double", bytes = 8L) else
      list(what = "integer", bytes = 4L)
  }
  text_words$word
}

# `dest` with the runs of bytes of `src` from the 0-based offsets `from`
# copied to those at `to`, `len` bytes each.
bytes_copy <- function(dest, to, src, from, len) {
  keep <- len > 0L
  if (!any(keep)) return(dest)
  to <- to[keep]
  from <- from[keep]
  len <- len[keep]
  total <- sum(len)
  shift <- rep.int(to - (cumsum(len) - len), len)
  at <- shift + seq_len(total)
  dest[at] <- src[at - rep.int(to - from, len)]
  dest
}

taxon_lineage_text <- function(x, tax_ids, sep = ";", as_names = has_names(x), root = TRUE) {
  call <- sys.call()
  q <- tree_query(x, tax_ids, call)
  a <- lineage_text_args(x, sep, as_names, root, call)
  lineage_text_rows(x, q$tx, q$rows, a$sep, a$as_names, a$root)
}

# The checked switches of a lineage text, the separator as UTF-8 bytes.
lineage_text_args <- function(x, sep, as_names, root, call) {
  sep <- check_string(sep, "sep", call)
  as_names <- check_flag(as_names, "as_names", call)
  if (as_names && !has_names(x)) {
    stop_arg("as_names", paste0("is TRUE, but `x` holds no names: give a taxdump read with ",
      "its names.dmp (read_taxdump())."), call)
  }
  list(sep = charToRaw(enc2utf8(sep)), as_names = as_names,
    root = check_flag(root, "root", call))
}

# The lineage texts of the taxonomy rows `rows` (NA for none), made in
# chunks of the distinct rows in tree order, each of at most about `budget`
# bytes of text.
lineage_text_rows <- function(x, tx, rows, sep, as_names, root, budget = 2^26) {
  out <- rep.int(NA_character_, length(rows))
  known <- which(!is.na(rows))
  if (!length(known)) return(out)
  u <- first_of(rows[known])
  distinct <- rows[known][u$first]
  nodes <- text_nodes(tx, distinct)
  parts <- text_parts(x, tx, nodes, as_names, sep, root)
  qs <- nodes$at[distinct]
  o <- order(tx$position[distinct], method = "radix")
  ends <- chunk_ends(parts$size[qs[o]] + 1, length(o), budget)
  text <- character(length(distinct))
  from <- 1L
  for (end in ends) {
    i <- o[from:end]
    # text_write() answers in the order of the nodes, which is that of qs.
    i <- i[order(qs[i], method = "radix")]
    text[i] <- text_write(text_shape(nodes, qs[i]), parts)
    from <- end + 1L
  }
  out[known] <- text[u$id]
  out
}

# The last element of each chunk of consecutive elements of sizes `size`:
# a chunk starts where the sizes before an element pass a multiple of
# `bytes`, and after every `count` elements, so that a chunk holds at most
# `count` elements and `bytes` plus its last element's size.
chunk_ends <- function(size, count, bytes) {
  n <- length(size)
  if (!n) return(integer(0))
  before <- cumsum(size) - size
  key <- floor(before / bytes)
  lead <- c(TRUE, key[-1L] != key[-n])
  run_start <- cummax(ifelse(lead, seq_len(n), 0L))
  part <- (seq_len(n) - run_start) %/% count
  start <- lead | c(TRUE, part[-1L] != part[-n])
  c(which(start)[-1L] - 1L, n)
}
