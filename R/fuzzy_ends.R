# The table of the names' ends, for the fuzzy search (fuzzy.R): the names
# within k edits of a query whose second half takes no edit end in exactly
# the query's last characters. A key of a name's length and its last bytes
# finds the names that may, a comparison of the whole second half keeps
# those that do, and stringdist() gives their distances.

# ASCII letters to lower case, every other character as it stands.
fold_letters <- function(x) {
  out <- chartr("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", x)
  Encoding(out) <- "UTF-8"
  out
}

# The keys of the ends of names: the length L of a name modulo 32, above its
# last min(6, L - floor(L / 2)) folded bytes, 8 bits each, the last lowest,
# those before the part counting as 0. A name within k edits of a
# query whose second part is the query's own end (see fuzzy.R) has the key
# of the query's last characters for its length. `bytes` holds the last six
# bytes of each name as a column, row r the byte 7 - r from the end; those
# before the part may hold anything.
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

# The table of ends of the sorted list: `key`, the keys of its names, sorted,
# and `key_at`, the positions of their names. The names come in pool order:
# the positions `by_pool` in the sorted list, their offsets `off_by_pool`
# and lengths `len_by_pool`.
end_key_table <- function(pool, off_by_pool, by_pool, len_by_pool) {
  key <- numeric(length(by_pool))
  key[by_pool] <- name_end_keys(pool, off_by_pool, len_by_pool)
  o <- order(key, method = "radix")
  list(key = key[o], key_at = o)
}

# The names that end in exactly a query's last L - floor(L / 2) characters,
# for each length L within k of the query's, with their distances: the
# query's number `query`, the name's position `at`, `distance`.
fuzzy_by_ends <- function(env, tb, qc, qf, k) {
  cand <- end_candidates(tb, qc, k)
  if (!length(cand$at)) return(list(query = integer(0), at = integer(0), distance = numeric(0)))
  keep <- same_second_half(env, tb, qc, cand)
  at <- cand$at[keep]
  qi <- cand$qi[keep]
  if (!length(at)) return(list(query = integer(0), at = integer(0), distance = numeric(0)))
  name <- fold_letters(native_block_strings(env$pool, env$offset[at]))
  # Against an ASCII query, bytes are characters.
  ascii <- (qc$len == nchar(qf, type = "bytes"))[qi]
  d <- numeric(length(at))
  d[ascii] <- stringdist::stringdist(qf[qi[ascii]], name[ascii], method = "osa", useBytes = TRUE)
  d[!ascii] <- stringdist::stringdist(qf[qi[!ascii]], name[!ascii], method = "osa")
  list(query = qi, at = at, distance = d)
}

# The names whose keys are those of the queries' ends, for every length L
# within k of each query's: `at` their positions, `qi` the query, `L` the
# length asked and `last`, the position in qc$cp of the query's last
# character.
end_candidates <- function(tb, qc, k) {
  n_len <- pmax.int(qc$len + k - pmax.int(qc$len - k, 0L) + 1L, 0L)
  qi <- rep.int(seq_along(qc$len), n_len)
  L <- sequence(n_len, from = pmax.int(qc$len - k, 0L))
  fits <- which(L - L %/% 2L <= qc$len[qi])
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
  list(at = tb$key_at[sequence(n, from = lo)], qi = rep.int(qi, n), L = rep.int(L, n),
    last = rep.int(last, n))
}

# Which candidates of end_candidates() have the length asked and a whole
# second part equal to the query's end: the key holds the length modulo 32
# and six bytes of the end, so the rest is compared a character a round,
# from the seventh last.
same_second_half <- function(env, tb, qc, cand) {
  at <- cand$at
  L <- cand$L
  last <- cand$last
  keep <- tb$len[at] == L
  half <- L - L %/% 2L
  t <- 7L
  act <- which(keep & half >= t)
  while (length(act)) {
    ok <- fold_byte[as.integer(env$pool[env$offset[at[act]] + L[act] - t + 1L]) + 1L] ==
      qc$cp[last[act] - t + 1L]
    keep[act[!ok]] <- FALSE
    t <- t + 1L
    act <- act[ok & half[act] >= t]
  }
  keep
}
