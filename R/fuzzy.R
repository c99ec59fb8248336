# Fuzzy name lookup: every stored name within k edits of a query.
#
# The distance is the optimal string alignment distance (insertions,
# deletions, substitutions and transpositions of two adjacent characters, no
# character edited twice) between the query and the name with the ASCII
# letters folded to lower case, as in exact lookups, counted in characters.
# Queries and names that are not valid UTF-8 take part in exact lookups only:
# their characters are not defined, and stringdist() never returns on them.
#
# The ASCII names of the index are sorted by their folded bytes, so the
# names that share a start stand together: the sorted list is a trie whose
# nodes are runs of names. A query walks it from the root, all queries of a
# batch and all live nodes of one depth at a time, carrying for each node the
# alignment costs of the node's start against the query's starts (one column
# of the distance table, kept to the band of 2k + 1 cells that can stay
# within k). A node whose cheapest cell exceeds the walk's budget is left
# with everything below it, and a name is answered at the node where it ends,
# its distance read off the column. Names that share a start (NCBI's many
# "Genus sp. STRAIN" names) thus share the work of that start, and a name is
# never compared with the query one by one.
#
# Why nothing within k is missed. Cut a name Y of L characters after its
# first h = floor(L / 2) characters, and charge each operation of an optimal
# alignment to a character of Y (a substitution, deletion or match to its
# character, a transposition to the first of its two, an insertion to the
# character before it, or to the start). With e1 operations charged to the
# first part and e2 to the rest, e1 + e2 <= k, so either e1 <= k - 1, or
# e1 = k and e2 = 0. The cheapest cell of a node's column is at most the
# operations charged to the node's start, so the walk keeps every start of a
# name with e1 <= k - 1 if its budget is k - 1 down to depth h' and k below,
# for any h' <= h: it takes h' = floor((|Q| - k) / 2), as L >= |Q| - k. The
# names with e2 = 0 end in exactly the query's last L - h characters: a
# table of keys of the names' last bytes and lengths finds those that may,
# a comparison of the whole second part keeps those that do, and
# stringdist() gives their distances. The non-ASCII names (their bytes are
# not characters) are few: they are scanned, by length, with a distance for
# each one whose length is within k of the query's.

# The largest distance answered: the walk's work grows fast with its budget.
fuzzy_max_distance <- 3L
# The depths down to which the nodes are also kept by their characters, so
# that the few children of a node that can stay within the budget are found
# at once: the nodes near the root have the most children.
fuzzy_top <- 4L

# The length in bytes of the NUL-terminated names of `pool` at `offsets`,
# which rise: the distance to the first NUL at or after each offset. The
# pool ends in NUL (index_problem()), so every name has one.
pool_name_lengths <- function(pool, offsets) {
  nul <- grepRaw(as.raw(0L), pool, fixed = TRUE, all = TRUE) - 1L
  nul[findInterval(offsets - 1L, nul) + 1L] - offsets
}

# The trie of an index, made on first use and kept with the index:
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
    pool <- e$pool
    off <- e$offset
    n <- length(off)
    by_pool <- order(off, method = "radix")
    off_p <- off[by_pool]
    len_p <- as.integer(pool_name_lengths(pool, off_p))
    len <- integer(n)
    len[by_pool] <- len_p
    lcp <- fuzzy_common_starts(pool, off, len, by_pool)
    # A node starts at each name but the first that differs from the name
    # before it; names equal to the one before them end with it.
    starts <- which(lcp < len)
    starts <- starts[starts > 1L]
    br <- starts[order(lcp[starts], method = "radix")]
    counts <- tabulate(lcp[br] + 1L, max(c(lcp, 0L)) + 1L)
    brc <- as.raw(fold_byte[as.integer(pool[off[br] + lcp[br] + 1L]) + 1L])
    # The nodes of the first depths, by the codes of their starts.
    top <- lapply(seq_len(fuzzy_top), function(D) {
      at <- sort.int(c(if (n) 1L, br[seq_len(if (D + 1L <= length(counts) + 1L)
        sum(counts[seq_len(D)]) else length(br))]), method = "radix")
      code <- integer(length(at))
      for (t in seq_len(D)) {
        byte <- fold_byte[as.integer(pool[off[at] + t]) + 1L]
        byte[len[at] < t] <- 0L
        code <- code * 128L + byte
      }
      list(code = code, start = at, end = c(at[-1L] - 1L, n)[seq_along(at)])
    })
    key <- numeric(n)
    key[by_pool] <- name_end_keys(pool, off_p, len_p)
    rm(off_p, len_p)
    o <- order(key, method = "radix")

    na_name <- index_na_names(e)
    ok <- which(validUTF8(na_name))
    scan_name <- fold_letters(na_name[ok])
    scan_len <- nchar(scan_name, type = "chars")
    so <- order(scan_len, ok, method = "radix")
    br_at <- c(0L, cumsum(counts))
    br <- lapply(seq_along(counts), function(d) br[br_at[d] + seq_len(counts[d])])
    list(len = len, br = br, br_at = br_at, brc = brc, top = top,
      key = key[o], key_at = o,
      scan_at = n + ok[so], scan_len = scan_len[so], scan_name = scan_name[so])
  })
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
  K <- 3L
  step <- 65536L
  heads <- matrix(0, K, n)
  for (from in seq.int(1L, n, by = step)) {
    i <- from:min(n, from + step - 1L)
    heads[, i] <- readBin(pool[sequence(rep.int(8L * K, length(i)), from = off[by_pool[i]] + 1L)],
      "double", n = K * length(i), size = 8L)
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
# K words, a column each.
common_starts_of <- function(pool, o, most, head) {
  K <- nrow(head)
  n <- length(o)
  d <- integer(n - 1L)
  act <- which(most > 0L)
  slow <- integer(0)
  need <- logical(n)
  t <- 0L
  while (length(act)) {
    if (t < K) {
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
  d <- pmin.int(d, most)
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

# The keys of the ends of names: the length L of a name modulo 32, above its
# last min(6, L - floor(L / 2)) folded bytes, 8 bits each, the last lowest,
# those before the part counting as 0. A name within k edits of a
# query whose second part is the query's own end (see the top of this file)
# has the key of the query's last characters for its length. `bytes` holds
# the last six bytes of each name as a column, row r the byte 7 - r from
# the end; those before the part may hold anything.
fuzzy_end_keys <- function(bytes, len) {
  # A name of ten bytes or less has fewer than six in its part.
  short <- which(len <= 10L)
  if (length(short)) {
    part <- len[short] - len[short] %/% 2L
    bytes[, short] <- bytes[, short] * (6:1 <= rep(part, each = 6L))
  }
  (len %% 32L) * 2^48 + drop(crossprod(256^(5:0), bytes))
}

# fuzzy_end_keys() of the names of `pool` at the offsets `off` (rising, so
# that the reads move forward) of lengths `len`, the last six bytes of the
# names of a slice read at once (slices keep the vectors small enough to be
# reused, not mapped afresh).
name_end_keys <- function(pool, off, len) {
  n <- length(off)
  key <- numeric(n)
  step <- 65536L
  for (from in seq.int(1L, n, by = step)) {
    i <- from:min(n, from + step - 1L)
    at <- sequence(rep.int(6L, length(i)), from = off[i] + len[i] - 5L)
    at[at < 1L] <- 1L
    key[i] <- fuzzy_end_keys(matrix(fold_byte[as.integer(pool[at]) + 1L], nrow = 6L), len[i])
  }
  key
}

# ASCII letters to lower case, every other character as it stands.
fold_letters <- function(x) {
  out <- chartr("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", x)
  Encoding(out) <- "UTF-8"
  out
}

# The matches within `k` edits of the queries `q` (UTF-8 strings, NA
# allowed), found in batches of queries so that the states of one batch stay
# small: for each match the query's number `query`, the name's position `at`
# (as in scan_at) and `distance`, ordered by query, distance, scientific
# names first, then position.
fuzzy_matches <- function(env, q, k) {
  tb <- fuzzy_table(env)
  todo <- which(!is.na(q) & validUTF8(q))
  res <- list()
  batch <- 1000L
  for (from in seq.int(1L, length(todo), by = batch)) {
    b <- todo[from:min(length(todo), from + batch - 1L)]
    found <- fuzzy_batch(env, tb, q[b], k)
    found$query <- b[found$query]
    res[[length(res) + 1L]] <- found
  }
  query <- unlist(lapply(res, `[[`, "query"))
  at <- unlist(lapply(res, `[[`, "at"))
  distance <- unlist(lapply(res, `[[`, "distance"))
  if (is.null(query)) return(list(query = integer(0), at = integer(0), distance = integer(0)))
  sci <- c(env$scientific, env$na_scientific)[at]
  o <- order(query, distance, -sci, at, method = "radix")
  list(query = query[o], at = at[o], distance = as.integer(distance[o]))
}

# The matches of one batch of queries: the walk, the names found by their
# second parts, and the scanned names, each pair once.
fuzzy_batch <- function(env, tb, q, k) {
  qc <- query_chars(q)
  walk <- fuzzy_walk(env, tb, qc, k)
  qf <- fold_letters(q)
  ends <- fuzzy_by_ends(env, tb, qc, qf, k)
  # The scanned names: those whose length is within k of the query's.
  lo <- findInterval(qc$len - k - 0.5, tb$scan_len) + 1L
  hi <- findInterval(qc$len + k, tb$scan_len)
  n_s <- pmax.int(hi - lo + 1L, 0L)
  s <- sequence(n_s, from = lo)
  qs <- rep.int(seq_along(q), n_s)
  d_s <- stringdist::stringdist(qf[qs], tb$scan_name[s], method = "osa")
  query <- c(walk$query, ends$query, qs)
  at <- c(walk$at, ends$at, tb$scan_at[s])
  d <- c(walk$distance, ends$distance, d_s)
  keep <- which(d <= k)
  keep <- keep[!duplicated(query[keep] * (length(env$offset) + length(tb$scan_at) + 1) + at[keep])]
  list(query = query[keep], at = at[keep], distance = d[keep])
}

# The characters of the queries `q` (valid UTF-8), folded, one after the
# other: `cp` the code points, `first` where each query's begin (0-based),
# `len` how many it has.
query_chars <- function(q) {
  raw <- iconv(q, "UTF-8", "UTF-32LE", toRaw = TRUE)
  len <- lengths(raw) %/% 4L
  cp <- readBin(unlist(raw), "integer", n = sum(len), size = 4L, endian = "little")
  upper <- which(cp >= 65L & cp <= 90L)
  cp[upper] <- cp[upper] + 32L
  list(cp = cp, first = cumsum(len) - len, len = len)
}

# The names that end in exactly a query's last L - floor(L / 2) characters,
# for each length L within k of the query's, with their distances.
fuzzy_by_ends <- function(env, tb, qc, qf, k) {
  none <- list(query = integer(0), at = integer(0), distance = numeric(0))
  n_len <- pmax.int(qc$len + k - pmax.int(qc$len - k, 0L) + 1L, 0L)
  qi <- rep.int(seq_along(qc$len), n_len)
  L <- sequence(n_len, from = pmax.int(qc$len - k, 0L))
  tail <- L - L %/% 2L
  fits <- which(tail <= qc$len[qi])
  qi <- qi[fits]
  L <- L[fits]
  last <- qc$first[qi] + qc$len[qi]
  # The query's last characters as far as the second part of length L
  # reaches; a part with a character beyond ASCII matches no name's.
  part <- pmin.int(6L, L - L %/% 2L)
  ends <- matrix(0L, 6L, length(L))
  for (t in seq_len(6L)) {
    use <- which(part >= t)
    ends[7L - t, use] <- qc$cp[last[use] - t + 1L]
  }
  key <- fuzzy_end_keys(ends, L)
  key[colSums(ends > 127L) > 0L] <- NA
  lo <- findInterval(key, tb$key, left.open = TRUE) + 1L
  hi <- findInterval(key, tb$key)
  n <- pmax.int(hi - lo + 1L, 0L)
  n[is.na(key)] <- 0L
  lo[is.na(key)] <- 1L
  if (!sum(n)) return(none)
  at <- tb$key_at[sequence(n, from = lo)]
  qi <- rep.int(qi, n)
  # The key holds the length modulo 32, and six bytes of the end: only
  # the names of the length asked whose whole second part is the query's
  # end are kept.
  L <- rep.int(L, n)
  last <- rep.int(last, n)
  keep <- tb$len[at] == L
  # The rest of the second part, a character a round from its seventh last.
  tail <- L - L %/% 2L
  t <- 7L
  act <- which(keep & tail >= t)
  while (length(act)) {
    ok <- fold_byte[as.integer(env$pool[env$offset[at[act]] + L[act] - t + 1L]) + 1L] ==
      qc$cp[last[act] - t + 1L]
    keep[act[!ok]] <- FALSE
    t <- t + 1L
    act <- act[ok & tail[act] >= t]
  }
  at <- at[keep]
  qi <- qi[keep]
  if (!length(at)) return(none)
  name <- fold_letters(native_block_strings(env$pool, env$offset[at]))
  # Against an ASCII query, bytes are characters.
  ascii <- (qc$len == nchar(qf, type = "bytes"))[qi]
  d <- numeric(length(at))
  d[ascii] <- stringdist::stringdist(qf[qi[ascii]], name[ascii], method = "osa", useBytes = TRUE)
  d[!ascii] <- stringdist::stringdist(qf[qi[!ascii]], name[!ascii], method = "osa")
  list(query = qi, at = at, distance = d)
}

# The walk of the trie (see the top of this file) for the queries of `qc`,
# within k edits: the query's number `query`, the name's position `at` and
# `distance` of every name that it reaches.
fuzzy_walk <- function(env, tb, qc, k) {
  pool <- env$pool
  off <- env$offset
  W <- 2L * k + 1L
  INF <- k + 1L
  cp <- qc$cp
  Lq <- qc$len
  first <- qc$first
  n <- length(off)
  h <- (Lq - k) %/% 2L
  out_q <- list()
  out_at <- list()
  out_d <- list()
  # The states of one depth i, a row each: the query `qi`, the node's first
  # and last names `lo`, `hi`, its column (`cur`: cell b is the cost of the
  # node's i characters against the query's first i - k + b - 1), the
  # column of the node above (`prv`), the cheapest cell of `cur` (`low_s`),
  # and the node's last character `ch`. Costs above k are k + 1.
  qi <- seq_along(Lq)
  lo <- rep.int(1L, length(qi))
  hi <- rep.int(n, length(qi))
  j0 <- seq_len(W) - 1L - k
  cur <- matrix(rep(j0, each = length(qi)), ncol = W)
  cur[cur < 0L | cur > Lq[qi]] <- INF
  prv <- matrix(INF, length(qi), W)
  ch <- integer(length(qi))
  low_s <- integer(length(qi))
  code <- integer(length(qi))
  i <- 0L
  while (length(qi) && n) {
    # The names that end at these nodes: the first names of a node, as long
    # as they have i bytes.
    br_i <- if (i + 1L <= length(tb$br)) tb$br[[i + 1L]] else integer(0)
    # One call for both ends: findInterval() converts and checks br_i.
    mM <- findInterval(c(lo, hi), br_i)
    m <- mM[seq_along(lo)]
    M <- mM[length(lo) + seq_along(lo)]
    inner <- M - m
    ends_here <- tb$len[lo] == i
    bq <- Lq[qi] - i + k + 1L
    say <- which(ends_here & bq >= 1L & bq <= W)
    if (length(say)) {
      d <- cur[cbind(say, bq[say])]
      say <- say[d <= k]
      d <- d[d <= k]
      if (length(say)) {
        last <- ifelse(inner[say] > 0L, br_i[m[say] + 1L] - 1L, hi[say])
        cnt <- last - lo[say] + 1L
        out_q[[length(out_q) + 1L]] <- rep.int(qi[say], cnt)
        out_at[[length(out_at) + 1L]] <- sequence(cnt, from = lo[say])
        out_d[[length(out_d) + 1L]] <- rep.int(d, cnt)
      }
    }
    # The query's characters i - k to i + k + 1 for each state (-1 outside
    # the query), made for each query and taken by the states of each.
    ns <- length(qi)
    qw <- matrix(-1L, length(Lq), W + 1L)
    for (t in seq_len(W + 1L)) {
      j <- i - k + t - 1L
      ok <- which(j >= 1L & j <= Lq)
      qw[ok, t] <- cp[first[ok] + j]
    }
    qw <- qw[qi, , drop = FALSE]
    # A node whose cheapest cell is at the budget B of the depth below keeps
    # only the children whose character can make a cell of B: the query's
    # character of a cell of the node's column at B (a match), or the one
    # before it where the column above is below B and the node's character
    # is the query's next one (a transposition). Every other child's cells
    # cost more: a deletion or an insertion adds one to a cell of at least
    # B. Near the root such a node's children are looked up by their codes;
    # below, all children are made and those with other characters dropped,
    # by their (node, character) keys. A query's character above 255 can
    # make a key of the next node's: it keeps a child more, whose cells are
    # then made like any other's.
    budget_s <- k - (i + 1L < h[qi])
    tight <- low_s >= budget_s
    by_code <- i < fuzzy_top
    if (any(tight)) {
      # Column b + 1 of `use` for a match after cell b, column b for a
      # transposition there (none at the root).
      use <- cbind(FALSE, cur <= budget_s)
      if (i >= 1L) use <- use | cbind(prv < budget_s & ch == qw[, -1L, drop = FALSE], FALSE)
      use <- which(use & qw >= 0L & tight)
      ws <- (use - 1L) %% ns + 1L
      wc <- qw[use]
    }
    # The children made, a node's one after the other: its first name,
    # unless that one ends here, then each name of br_i inside it.
    made <- if (by_code) which(!tight) else seq_len(ns)
    first_own <- !ends_here[made]
    counts <- inner[made] + first_own
    parent <- made[rep.int(seq_along(made), counts)]
    g <- sequence(counts, from = m[made] + 1L - first_own)
    run_end <- cumsum(counts)
    own_at <- (run_end - counts + 1L)[first_own]
    g[own_at] <- 1L
    start <- br_i[g]
    start[own_at] <- lo[made[first_own]]
    end <- c(start[-1L] - 1L, 0L)[seq_along(start)]
    end[run_end[counts > 0L]] <- hi[made[counts > 0L]]
    c_new <- as.integer(tb$brc[tb$br_at[i + 1L] + g])
    c_new[own_at] <- fold_byte[as.integer(pool[off[lo[made[first_own]]] + i + 1L]) + 1L]
    if (any(tight) && !by_code) {
      fit <- which(!tight[parent] | (parent * 256L + c_new) %in% (ws * 256L + wc))
      parent <- parent[fit]
      start <- start[fit]
      end <- end[fit]
      c_new <- c_new[fit]
    }
    if (any(tight) && by_code) {
      nodes <- tb$top[[i + 1L]]
      key <- code[ws] * 128L + wc
      at <- findInterval(key, nodes$code)
      hit <- which(at > 0L & nodes$code[pmax.int(at, 1L)] == key)
      hit <- hit[!duplicated(ws[hit] * 256L + wc[hit])]
      parent <- c(parent, ws[hit])
      start <- c(start, nodes$start[at[hit]])
      end <- c(end, nodes$end[at[hit]])
      c_new <- c(c_new, wc[hit])
    }
    nc <- length(parent)
    if (!nc) break
    qw <- qw[parent, , drop = FALSE]
    qp <- qi[parent]
    lq <- Lq[qp]
    pc <- cur[parent, , drop = FALSE]
    pp <- prv[parent, , drop = FALSE]
    pch <- ch[parent]
    new <- matrix(INF, nc, W)
    for (b in seq_len(W)) {
      # Cell b of the column of depth i + 1: the query's first j characters.
      j <- i + 1L - k + b - 1L
      if (j < 0L) next
      qj <- qw[, b + 1L]
      v <- pc[, b] + (c_new != qj)
      if (b < W) v <- pmin.int(v, pc[, b + 1L] + 1L)
      if (b > 1L) v <- pmin.int(v, new[, b - 1L] + 1L)
      if (i >= 1L && j >= 2L) {
        tr <- which(c_new == qw[, b] & pch == qj)
        v[tr] <- pmin.int(v[tr], pp[tr, b] + 1L)
      }
      v[j > lq] <- INF
      new[, b] <- pmin.int(v, INF)
    }
    low <- new[, 1L]
    for (b in seq_len(W)[-1L]) low <- pmin.int(low, new[, b])
    live <- which(low <= budget_s[parent])
    low_s <- low[live]
    qi <- qp[live]
    lo <- start[live]
    hi <- end[live]
    prv <- pc[live, , drop = FALSE]
    cur <- new[live, , drop = FALSE]
    ch <- c_new[live]
    if (i + 1L < fuzzy_top) code <- (code[parent] * 128L + c_new)[live]
    i <- i + 1L
  }
  list(query = as.integer(unlist(out_q)), at = as.integer(unlist(out_at)),
    distance = as.numeric(unlist(out_d)))
}

# The rows of find_taxa() with fuzzy matches: `at` and `rows` as find_taxa()
# made them for the exact matches (positions as in scan_at, n_a + n_n + 1 for
# a row of NA; rows per query), with the row of NA of every query that has
# no exact match replaced by its matches within k edits. Also the distance
# of each row: 0 for exact matches, NA for rows of NA.
fuzzy_splice <- function(env, q, hit, k, at, rows) {
  none <- length(env$offset) + length(env$na_offset) + 1L
  distance <- rep.int(0L, length(at))
  distance[at == none] <- NA_integer_
  miss <- which(hit$count == 0L & hit$na_count == 0L & !is.na(q))
  if (!length(miss)) return(list(at = at, rows = rows, distance = distance))
  qm <- utf8_bytes(q[miss])
  trimmed <- trim_blanks(qm)
  qm[trimmed$at] <- trimmed$text
  fz <- fuzzy_matches(env, qm, k)
  if (!length(fz$query)) return(list(at = at, rows = rows, distance = distance))
  # Every missed query has one row of NA; those with fuzzy matches lose it.
  query <- rep.int(seq_along(rows), rows)
  found <- miss[unique(fz$query)]
  keep <- which(!(query %in% found))
  query <- c(query[keep], miss[fz$query])
  o <- order(query, method = "radix")
  list(at = c(at[keep], fz$at)[o], rows = tabulate(query, length(rows)),
    distance = c(distance[keep], fz$distance)[o])
}
