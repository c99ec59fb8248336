# Fuzzy name lookup: every stored name within k edits of a query.
#
# The distance is the optimal string alignment distance (insertions,
# deletions, substitutions and transpositions of two adjacent characters, no
# character edited twice) between the query and the name with the ASCII
# letters folded to lower case, as in exact lookups, counted in characters.
# Queries and names that are not valid UTF-8 take part in exact lookups only:
# their characters are not defined, and stringdist() never returns on them.
#
# Candidates come from a table of name pieces; a cheap bound on the
# characters that an alignment must edit (fuzzy_sieve()) rules out most of
# them, and the rest are verified with stringdist(). Why no name within k
# edits is missed by the table (the bound is argued where it is computed):
#
# Every ASCII name N of n >= 7 bytes is cut into P = 4 pieces with one byte
# between neighbours (piece_layout()): the layout depends on n alone. An
# alignment of N with a query Q that costs at most k <= 3 operations spoils
# at most k pieces: a substitution or a deletion touches one byte of N, an
# insertion falls between two bytes, and a transposition touches two
# neighbouring bytes, which, with a byte between pieces, never belong to two
# pieces. So at least P - k pieces are left whole, and a whole piece is a
# run of Q's characters, moved by the insertions less the deletions before
# it: by t with |t| <= k. Moreover |n - |Q|| <= k. The table keys each piece
# by (n, piece number j, its first min(4, width) folded bytes); a query looks
# up, for every length n within k of its own, every piece j and every shift
# t in -k..k, the key of its own characters at the piece's start plus t.
# A name within k edits thus answers at least P - k of these lookups with
# distinct piece numbers, and the names that answer fewer are dropped
# without computing a distance. Names shorter than 7 bytes (whose pieces
# would be empty), names too long for the key, and the non-ASCII names
# (their bytes are not characters) are few: they are scanned, by length,
# with a distance for each one whose length is within k of the query's.

# The number of pieces, and hence the largest distance that the table can
# answer (a name must keep at least one piece whole).
fuzzy_pieces <- 4L
fuzzy_max_distance <- fuzzy_pieces - 1L
# Names with fewer bytes than this have an empty piece.
fuzzy_shortest <- 2L * fuzzy_pieces - 1L
# Names of more bytes than this are scanned: the key holds the length times
# 2^30, and a double is exact up to 2^53.
fuzzy_longest <- 2^22

# The start (0-based) and width of piece j (0-based) of names of `len`
# bytes: the bytes of the pieces shared out as evenly as possible, the
# first pieces taking the remainder, with one byte between pieces.
piece_layout <- function(len, j) {
  chars <- len - (fuzzy_pieces - 1L)
  base <- chars %/% fuzzy_pieces
  rem <- chars %% fuzzy_pieces
  list(start = j * (base + 1L) + pmin.int(j, rem), width = base + (j < rem))
}

# The key of piece j of names of `len` bytes whose first bytes (up to four,
# folded, 1 to 127) make `code`: 7 bits a byte, the first byte highest.
piece_key <- function(len, j, code) (len * fuzzy_pieces + j) * 2^28 + code

# The length in bytes of the NUL-terminated names of `pool` at `offsets`,
# which rise: the distance to the first NUL at or after each offset. The
# pool ends in NUL (index_problem()), so every name has one.
pool_name_lengths <- function(pool, offsets) {
  nul <- grepRaw(as.raw(0L), pool, fixed = TRUE, all = TRUE) - 1L
  nul[findInterval(offsets - 1L, nul) + 1L] - offsets
}

# The piece table of an index, made on first use: the sorted distinct keys
# `key`, where each key's run starts in `post` and how long it is, `post`
# the sorted-list positions of the names by key, `len` the byte length of
# each name of the sorted list, and the scanned names (`scan_at` their
# position, 1 to n_a in the sorted list and n_a + i for non-ASCII name i;
# `scan_len` their length in characters, ascending; `scan_name` their folded
# text). The pieces are read in pool order, which is file order, so that
# the reads of the pool move forward.
fuzzy_table <- function(env) {
  seal_cached(env, "fuzzy", function(e) {
    pool <- e$pool
    by_file <- order(e$offset, method = "radix")
    off <- e$offset[by_file]
    len <- pool_name_lengths(pool, off)
    long <- which(len >= fuzzy_shortest & len <= fuzzy_longest)
    off_l <- off[long]
    len_l <- len[long]
    n_l <- length(long)
    keys <- numeric(n_l * fuzzy_pieces)
    for (j in seq_len(fuzzy_pieces) - 1L) {
      lay <- piece_layout(len_l, j)
      at <- off_l + lay$start + 1L  # 1-based position of the piece
      code <- numeric(n_l)
      for (i in 0:3) {
        use <- if (i) which(lay$width > i) else seq_len(n_l)
        b <- fold_byte[as.integer(pool[at[use] + i]) + 1L]
        code[use] <- code[use] + b * 128^(3 - i)
      }
      keys[j * n_l + seq_len(n_l)] <- piece_key(len_l, j, code)
    }
    rm(at, code, off_l)
    o <- order(keys, method = "radix")
    keys <- keys[o]
    post <- rep.int(by_file[long], fuzzy_pieces)[o]
    rm(o)
    n <- length(keys)
    first <- which(c(TRUE, keys[-1L] != keys[-n]))
    count <- diff(c(first, n + 1L))

    # The scanned names.
    short <- by_file[len < fuzzy_shortest | len > fuzzy_longest]
    na_name <- index_na_names(e)
    ok <- which(validUTF8(na_name))
    scan_name <- fold_letters(c(native_block_strings(pool, e$offset[short]), na_name[ok]))
    scan_at <- c(short, length(off) + ok)
    scan_len <- nchar(scan_name, type = "chars")
    so <- order(scan_len, scan_at, method = "radix")
    len_sorted <- integer(length(off))
    len_sorted[by_file] <- as.integer(len)
    list(key = keys[first], start = first, count = count, post = post, len = len_sorted,
      scan_at = scan_at[so], scan_len = scan_len[so], scan_name = scan_name[so])
  })
}

# ASCII letters to lower case, every other character as it stands.
fold_letters <- function(x) {
  out <- chartr("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", x)
  Encoding(out) <- "UTF-8"
  out
}

# The matches within `k` edits of the queries `q` (UTF-8 strings, NA
# allowed), found in batches of queries so that the pairs of one batch stay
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

# The candidate pairs of one batch of queries and their distances, those
# within k kept.
fuzzy_batch <- function(env, tb, q, k) {
  qc <- query_chars(q)
  cand <- fuzzy_candidates(env, tb, qc, k)
  qf <- fold_letters(q)
  d_index <- fuzzy_verify(env, tb, qc, qf, cand, k)
  # The scanned names: those whose length is within k of the query's.
  lo <- findInterval(qc$len - k - 0.5, tb$scan_len) + 1L
  hi <- findInterval(qc$len + k, tb$scan_len)
  n_s <- pmax.int(hi - lo + 1L, 0L)
  s <- sequence(n_s, from = lo)
  query <- c(cand$query, rep.int(seq_along(q), n_s))
  at <- c(cand$at, tb$scan_at[s])
  d <- c(d_index, stringdist::stringdist(qf[rep.int(seq_along(q), n_s)], tb$scan_name[s],
    method = "osa"))
  keep <- which(d <= k)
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

# The distances of the candidate pairs of the piece table (ASCII names), or
# Inf for the pairs that fuzzy_sieve() rules out.
fuzzy_verify <- function(env, tb, qc, qf, cand, k) {
  n <- length(cand$at)
  d <- rep.int(Inf, n)
  if (!n) return(d)
  live <- which(fuzzy_sieve(env, tb, qc, cand, k))
  qi <- cand$query[live]
  name <- fold_letters(native_block_strings(env$pool, env$offset[cand$at[live]]))
  # Against an ASCII query, bytes are characters.
  ascii <- (qc$len == nchar(qf, type = "bytes"))[qi]
  d[live[ascii]] <- stringdist::stringdist(qf[qi[ascii]], name[ascii], method = "osa",
    useBytes = TRUE)
  d[live[!ascii]] <- stringdist::stringdist(qf[qi[!ascii]], name[!ascii], method = "osa")
  d
}

# Whether each candidate pair can be within k edits, by a bound that costs
# far less than the distance: an alignment of at most k operations leaves
# every character of the name that it does not substitute or delete at a
# place of the query at most k away (the insertions less the deletions
# before it, or one more or less for a transposed pair, whose operation is
# among the k), so at most k characters of the name occur nowhere within k
# places of theirs in the query. The characters are taken from the end of
# the names, where the names that the pieces let through mostly differ
# (they share the pieces of their start), all pairs at once, a character a
# round, the pairs past k leaving.
fuzzy_sieve <- function(env, tb, qc, cand, k) {
  qi <- cand$query
  off <- env$offset[cand$at]
  len <- tb$len[cand$at]
  miss <- integer(length(qi))
  act <- seq_along(qi)
  r <- 0L
  repeat {
    act <- act[len[act] > r]
    if (!length(act)) break
    p <- len[act] - 1L - r
    ch <- fold_byte[as.integer(env$pool[off[act] + p + 1]) + 1L]
    lq <- qc$len[qi[act]]
    base <- qc$first[qi[act]] + 1L
    found <- logical(length(act))
    for (t in -k:k) {
      at <- p + t
      ok <- which(!found & at >= 0L & at < lq)
      found[ok] <- qc$cp[base[ok] + at[ok]] == ch[ok]
    }
    out <- which(!found)
    miss[act[out]] <- miss[act[out]] + 1L
    act <- act[miss[act] <= k]
    r <- r + 1L
  }
  miss <= k
}

# The names of the piece table that answer at least P - k lookups of a
# query with distinct piece numbers, as pairs of the query's number `query`
# and the name's sorted-list position `at`.
fuzzy_candidates <- function(env, tb, qc, k) {
  P <- fuzzy_pieces
  S <- 2L * k + 1L
  cp <- qc$cp
  L <- qc$len
  first <- qc$first

  # One lookup per query, name length, piece and shift.
  lo <- pmax.int(L - k, fuzzy_shortest)
  n_len <- pmax.int(L + k - lo + 1L, 0L)
  qi <- rep.int(seq_along(L), n_len)
  l <- sequence(n_len, from = lo)
  r <- length(qi)
  qi <- rep(qi, each = P * S)
  l <- rep(l, each = P * S)
  j <- rep.int(rep(seq_len(P) - 1L, each = S), r)
  t <- rep.int(-k:k, P * r)
  lay <- piece_layout(l, j)
  pos <- lay$start + t
  fits <- which(pos >= 0L & pos + lay$width <= L[qi])
  qi <- qi[fits]
  l <- l[fits]
  j <- j[fits]
  width <- lay$width[fits]
  at <- first[qi] + pos[fits]
  code <- numeric(length(qi))
  wide <- logical(length(qi))
  for (i in 0:3) {
    use <- which(width > i)
    ch <- cp[at[use] + i + 1L]
    wide[use] <- wide[use] | ch > 127L
    code[use] <- code[use] + ch * 128^(3 - i)
  }
  key <- piece_key(l, j, code)
  # A piece holding a non-ASCII character matches no key.
  u <- findInterval(key, tb$key)
  hit <- which(u > 0L & !wide)
  hit <- hit[tb$key[u[hit]] == key[hit]]
  # A query whose characters give one key at two shifts looks it up once, so
  # that a name answers each of its pieces at most once (a name has one
  # length, and a piece one key).
  hit <- hit[!duplicated(qi[hit] * (length(tb$key) + 1) + u[hit])]
  u <- u[hit]
  qi <- qi[hit]
  # The postings are counted a group of queries at a time, each group
  # (but for a single query) holding at most `most` of them.
  n <- tb$count[u]
  most <- 4e6
  per_query <- cumsum(tabulate(qi, length(L)))
  ends <- cumsum(as.double(n))[per_query[per_query > 0L]]
  group <- findInterval(ends - 1, seq(0, max(c(ends, 0)), by = most))
  group <- rep.int(group, diff(c(0L, per_query[per_query > 0L])))
  parts <- lapply(split(seq_along(u), group), function(i) {
    fuzzy_count(env, tb, qi[i], u[i], k)
  })
  list(query = as.integer(unlist(lapply(parts, `[[`, "query"), use.names = FALSE)),
    at = as.integer(unlist(lapply(parts, `[[`, "at"), use.names = FALSE)))
}

# The pairs of query and name among the postings of the lookups `u` (of
# queries `qi`, distinct for each query) whose names answer at least P - k
# of them.
fuzzy_count <- function(env, tb, qi, u, k) {
  P <- fuzzy_pieces
  n <- tb$count[u]
  at <- tb$post[sequence(n, from = tb$start[u])]
  qi <- rep.int(qi, n)
  # Each (query, name) pair occurs once per piece that it answers.
  n_a <- length(env$offset)
  pair <- sort(qi * (n_a + 1) + at, method = "radix")
  n <- length(pair)
  if (P - k > 1L && n) {
    # A pair's hits are neighbours: it is kept where its run is long enough.
    start <- which(c(TRUE, pair[-1L] != pair[-n]))
    runs <- diff(c(start, n + 1L))
    keep <- pair[start[runs >= P - k]]
  } else {
    keep <- pair[c(TRUE, pair[-1L] != pair[-n])[seq_len(n)]]
  }
  list(query = as.integer(keep %/% (n_a + 1)), at = as.integer(keep %% (n_a + 1)))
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
