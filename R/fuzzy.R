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
#
# The files: fuzzy_trie.R builds the tables on first use, fuzzy_walk.R walks
# the trie, fuzzy_ends.R holds the table of the names' ends and its search;
# this file runs the three for batches of queries.

# The largest distance answered: the walk's work grows fast with its budget.
fuzzy_max_distance <- 3L

# The matches within `k` edits of the queries `q` (UTF-8 strings, NA
# allowed), each distinct query searched once, in batches of queries so that
# the states of one batch stay small: for each match the query's number
# `query`, the name's position `at` (as in scan_at) and `distance`, ordered
# by query, distance, scientific names first, then position. Queries that
# are NA or not valid UTF-8 find nothing.
fuzzy_matches <- function(env, q, k) {
  todo <- which(!is.na(q) & validUTF8(q))
  if (!length(todo)) return(list(query = integer(0), at = integer(0), distance = integer(0)))
  tb <- fuzzy_table(env)
  text <- unique(q[todo])
  res <- lapply(seq.int(1L, length(text), by = 1000L), function(from) {
    b <- from:min(length(text), from + 999L)
    found <- fuzzy_batch(env, tb, text[b], k)
    found$query <- b[found$query]
    found
  })
  found <- list(query = unlist(lapply(res, `[[`, "query")),
    at = unlist(lapply(res, `[[`, "at")), distance = unlist(lapply(res, `[[`, "distance")))
  sci <- c(env$scientific, env$na_scientific)[found$at]
  o <- order(found$query, found$distance, -sci, found$at, method = "radix")
  found <- list(query = found$query[o], at = found$at[o], distance = as.integer(found$distance[o]))
  # Each query takes the matches of its text.
  of <- match(q[todo], text)
  count <- tabulate(found$query, length(text))
  take <- count[of]
  i <- sequence(take, from = (cumsum(count) - count)[of] + 1L)
  list(query = rep.int(todo, take), at = found$at[i], distance = found$distance[i])
}

# The matches of one batch of queries: the walk, the names found by their
# second parts, and the scanned names, each pair once.
fuzzy_batch <- function(env, tb, q, k) {
  qc <- query_chars(q)
  walk <- fuzzy_walk(env, tb, qc, k)
  qf <- fold_letters(q)
  ends <- fuzzy_by_ends(env, tb, qc, qf, k)
  scan <- fuzzy_scan(tb, qc, qf, k)
  query <- c(walk$query, ends$query, scan$query)
  at <- c(walk$at, ends$at, scan$at)
  d <- c(walk$distance, ends$distance, scan$distance)
  keep <- which(d <= k)
  keep <- keep[!duplicated(query[keep] * (length(env$offset) + length(tb$scan_at) + 1) + at[keep])]
  list(query = query[keep], at = at[keep], distance = d[keep])
}

# The scanned names (non-ASCII) whose length is within k of the query's,
# each with its distance.
fuzzy_scan <- function(tb, qc, qf, k) {
  lo <- findInterval(qc$len - k - 0.5, tb$scan_len) + 1L
  hi <- findInterval(qc$len + k, tb$scan_len)
  n_s <- pmax.int(hi - lo + 1L, 0L)
  s <- sequence(n_s, from = lo)
  qs <- rep.int(seq_along(qf), n_s)
  list(query = qs, at = tb$scan_at[s],
    distance = stringdist::stringdist(qf[qs], tb$scan_name[s], method = "osa"))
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
