# The build of the fuzzy search's tables (fuzzy.R), on first use, kept with
# the index: the trie that the sorted names form, its first levels by their
# characters, the table of the names' ends (fuzzy_ends.R), and the
# non-ASCII names to scan.

# The depths down to which the nodes are also kept by their characters, so
# that the few children of a node that can stay within the budget are found
# at once: the nodes near the root have the most children.
fuzzy_top <- 4L

# What one name costs the first build, in seconds, on the machine the
# package was measured on (bench/fuzzy.R): a build that will take longer
# than a second says so before it starts.
fuzzy_build_rate <- 5.5e-7

# The length in bytes of the NUL-terminated names of `pool` at `offsets`,
# which rise: the distance to the first NUL at or after each offset. The
# pool ends in NUL (index_problem()), so every name has one.
pool_name_lengths <- function(pool, offsets) {
  nul <- grepRaw(as.raw(0L), pool, fixed = TRUE, all = TRUE) - 1L
  nul[findInterval(offsets - 1L, nul) + 1L] - offsets
}

# The tables of an index, made on first use and kept with the index:
#   len        the byte length of each name of the sorted list
#   br, br_at  the positions p >= 2 of the sorted list whose name is not
#              the one before it, grouped by the folded bytes that the two
#              share (d), in order within a group: the names of group d,
#              br[[d + 1]], start the nodes below the nodes of depth d
#              (a walk takes a group whole, without a copy); br_at[d + 1]
#              the number of names in the groups before group d
#   brc        for each name of the groups, one group after the other, its
#              folded byte after those it shares: the character of the node
#              that it starts
#   top        for depths D = 1 to fuzzy_top, the nodes of depth D: the
#              codes of their D characters (7 bits each, a name's end as 0),
#              ascending, and their first and last names
#   key, key_at  the keys of the ends of the names (fuzzy_end_keys()),
#              sorted, and the positions of their names
#   scan_*     the non-ASCII names: `scan_at` their position (n_a + i for
#              name i), `scan_len` their length in characters, ascending,
#              `scan_name` their folded text
fuzzy_table <- function(env) {
  seal_cached(env, "fuzzy", function(e) {
    fuzzy_build_notice(length(e$offset) + length(e$na_offset))
    pool <- e$pool
    off <- e$offset
    by_pool <- order(off, method = "radix")
    off_by_pool <- off[by_pool]
    len_by_pool <- as.integer(pool_name_lengths(pool, off_by_pool))
    len <- integer(length(off))
    len[by_pool] <- len_by_pool
    trie <- trie_branches(pool, off, len, by_pool)
    top <- lapply(seq_len(fuzzy_top), trie_top_nodes, pool = pool, off = off, len = len,
      trie = trie)
    ends <- end_key_table(pool, off_by_pool, by_pool, len_by_pool)
    rm(by_pool, off_by_pool, len_by_pool)
    c(list(len = len), trie[c("br", "br_at", "brc")], list(top = top), ends,
      scan_table(e))
  })
}

# The message of a first build that will take more than a second, from the
# number of names `n`.
fuzzy_build_notice <- function(n) {
  seconds <- n * fuzzy_build_rate
  if (seconds > 1) {
    inform(paste0("Building the fuzzy search's tables for ", format(n, big.mark = ","),
      " names (about ", round(seconds), " s, once per index)."), "fuzzy_build")
  }
}

# The branches of the trie: where each node starts (`br`, by depth, and
# `br_at`), its character (`brc`), and `counts`, the starts per depth.
trie_branches <- function(pool, off, len, by_pool) {
  lcp <- fuzzy_common_starts(pool, off, len, by_pool)
  # A node starts at each name but the first that differs from the name
  # before it; names equal to the one before them end with it.
  starts <- which(lcp < len)
  starts <- starts[starts > 1L]
  br <- starts[order(lcp[starts], method = "radix")]
  counts <- tabulate(lcp[br] + 1L, max(c(lcp, 0L)) + 1L)
  brc <- as.raw(fold_byte[as.integer(pool[off[br] + lcp[br] + 1L]) + 1L])
  br_at <- c(0L, cumsum(counts))
  list(br = lapply(seq_along(counts), function(d) br[br_at[d] + seq_len(counts[d])]),
    br_at = br_at, brc = brc, counts = counts, flat = br)
}

# The nodes of depth D, by the codes of their starts: the first name of the
# list and every start of a node at a depth below D.
trie_top_nodes <- function(D, pool, off, len, trie) {
  n <- length(off)
  counts <- trie$counts
  at <- sort.int(c(if (n) 1L, trie$flat[seq_len(if (D + 1L <= length(counts) + 1L)
    sum(counts[seq_len(D)]) else length(trie$flat))]), method = "radix")
  code <- integer(length(at))
  for (t in seq_len(D)) {
    byte <- fold_byte[as.integer(pool[off[at] + t]) + 1L]
    byte[len[at] < t] <- 0L
    code <- code * 128L + byte
  }
  list(code = code, start = at, end = c(at[-1L] - 1L, n)[seq_along(at)])
}

# The non-ASCII names that are valid UTF-8, to be scanned by length.
scan_table <- function(e) {
  na_name <- index_na_names(e)
  ok <- which(validUTF8(na_name))
  scan_name <- fold_letters(na_name[ok])
  scan_len <- nchar(scan_name, type = "chars")
  so <- order(scan_len, ok, method = "radix")
  list(scan_at = length(e$offset) + ok[so], scan_len = scan_len[so],
    scan_name = scan_name[so])
}

# The folded bytes that each name of the sorted list shares with the one
# before it (0 for the first), all pairs at once. The first 24 bytes of every
# name are read first, as three words of eight bytes, in the order of the
# pool (`by_pool`, the order of `off`): the sorted names lie scattered over
# the pool, and a read that moves forward through it costs less than half
# of one that jumps. Then a word of each pair a round, its bytes 8t - 7 to
# 8t in round t, beyond the 24 bytes read afresh for the pairs still going.
# A pair stops at its first word that differs, and its first byte that
# differs there is found from the two words; the pairs that differ there
# only in letter case go on a byte a round, folded. A pair stops at the end
# of the shorter name.
#
# Words are compared as doubles, which are equal exactly when their bits
# are, but for NaNs (equal to nothing), zeros (of either sign) and the
# subnormal numbers that some processors count as zeros: pairs with such a
# word also go on a byte a round.
fuzzy_common_starts <- function(pool, off, len, by_pool = order(off, method = "radix")) {
  n <- length(off)
  lcp <- integer(n)
  if (n < 2L) return(lcp)
  words <- 3L
  step <- 65536L
  heads <- matrix(0, words, n)
  for (from in seq.int(1L, n, by = step)) {
    i <- from:min(n, from + step - 1L)
    heads[, i] <- readBin(pool[sequence(rep.int(8L * words, length(i)), from = off[by_pool[i]] + 1L)],
      "double", n = words * length(i), size = 8L)
  }
  rank <- integer(n)
  rank[by_pool] <- seq_len(n)
  for (from in seq.int(2L, n, by = step)) {
    p <- from:min(n, from + step - 1L)
    pair <- c(from - 1L, p)
    lcp[p] <- common_starts_of(pool, off[pair], pmin.int(len[p - 1L], len[p]),
      heads[, rank[pair], drop = FALSE])
  }
  lcp
}

# The common starts of the names of `pool` at the offsets `o`, each with the
# next, no further than `most` (one less than `o`), from `head`, their first
# words, a column each: a word of each pair a round, then the pairs that
# need it a byte a round.
common_starts_of <- function(pool, o, most, head) {
  by_words <- common_words_of(pool, o, most, head)
  common_bytes_of(pool, o, most, pmin.int(by_words$d, most), by_words$slow)
}

# The word rounds of common_starts_of(): `d`, the bytes shared as far as
# whole words and the first differing byte tell, and `slow`, the pairs
# whose words cannot tell (NaNs, zeros, subnormals) or that differ there in
# letter case only.
common_words_of <- function(pool, o, most, head) {
  words <- nrow(head)
  n <- length(o)
  d <- integer(n - 1L)
  act <- which(most > 0L)
  slow <- integer(0)
  need <- logical(n)
  t <- 0L
  while (length(act)) {
    if (t < words) {
      x <- head[t + 1L, act]
      y <- head[t + 1L, act + 1L]
    } else {
      need[act] <- TRUE
      need[act + 1L] <- TRUE
      at <- which(need)
      need[at] <- FALSE
      word <- numeric(n)
      word[at] <- readBin(pool[sequence(rep.int(8L, length(at)), from = o[at] + 8L * t + 1L)],
        "double", n = length(at), size = 8L)
      x <- word[act]
      y <- word[act + 1L]
    }
    eq <- x == y
    odd <- is.na(eq) | (eq & abs(x) < .Machine$double.xmin)
    slow <- c(slow, act[odd])
    apart <- which(!odd & !eq)
    if (length(apart)) {
      bx <- writeBin(x[apart], raw(), size = 8L)
      by <- writeBin(y[apart], raw(), size = 8L)
      # The first byte that differs: the first TRUE of each row.
      j <- max.col(matrix(bx != by, ncol = 8L, byrow = TRUE), ties.method = "first")
      first <- (seq_along(apart) - 1L) * 8L + j
      stop <- act[apart]
      d[stop] <- pmin.int(d[stop] + j - 1L, most[stop])
      case <- fold_byte[as.integer(bx[first]) + 1L] == fold_byte[as.integer(by[first]) + 1L]
      slow <- c(slow, stop[case & d[stop] < most[stop]])
    }
    act <- act[which(!odd & eq)]
    d[act] <- d[act] + 8L
    act <- act[d[act] < most[act]]
    t <- t + 1L
  }
  list(d = d, slow = slow)
}

# The byte rounds of common_starts_of(): the pairs `slow` go on from `d` a
# folded byte a round, to the end of the shorter name.
common_bytes_of <- function(pool, o, most, d, slow) {
  n <- length(o)
  a <- o[-n] + 1L
  b <- o[-1L] + 1L
  act <- slow
  while (length(act)) {
    x <- pool[a[act] + d[act]]
    y <- pool[b[act] + d[act]]
    act <- act[fold_byte[as.integer(x) + 1L] == fold_byte[as.integer(y) + 1L]]
    d[act] <- d[act] + 1L
    act <- act[most[act] > d[act]]
  }
  d
}
