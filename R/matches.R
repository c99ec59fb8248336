# The matches of name queries, as find_taxa() and taxon_id() take them: the
# exact matches of index_match() (names.R) as runs of the index's lists,
# and, for what runs cannot hold, pairs.
#
# A position `at` names a stored name: 1 to n_a the sorted list, n_a + j
# the non-ASCII name j. Pairs are a list of `query`, `at` and `distance`
# (the edits from the query's text to the name), ordered by query and,
# within a query, as find_taxa() shows them. A query is answered by its
# runs, or by its pairs, or by nothing: its runs are emptied when it takes
# pairs. Pairs hold the matches of queries that kept only some of their
# exact matches (those in the clade of `within`), the fuzzy matches, and
# the matches of cleaned texts.

no_pairs <- function() list(query = integer(0), at = integer(0), distance = integer(0))

pairs_subset <- function(p, keep) {
  list(query = p$query[keep], at = p$at[keep], distance = p$distance[keep])
}

# Pairs of several sources, ordered by query; a query's own pairs keep
# their order (the sort is stable).
pairs_bind <- function(...) {
  all <- list(...)
  p <- lapply(c(query = "query", at = "at", distance = "distance"),
    function(f) unlist(lapply(all, `[[`, f), use.names = FALSE))
  if (is.null(p$query)) return(no_pairs())
  p$distance <- as.integer(p$distance)
  pairs_subset(p, order(p$query, method = "radix"))
}

# The pairs of `p` (queries 1 to n, ordered) for targets that each stand for
# one of them (`of`, NA for none): each target takes the pairs of its query.
pairs_expand <- function(p, of, n) {
  count <- tabulate(p$query, n)
  start <- cumsum(count) - count
  take <- count[of]
  from <- start[of] + 1L
  take[is.na(take)] <- 0L
  from[is.na(from)] <- 1L
  i <- sequence(take, from = from)
  list(query = rep.int(seq_along(of), take), at = p$at[i], distance = p$distance[i])
}

# The value of each position `at` in a vector of the sorted list (`a`) and
# its kin of the non-ASCII list (`b`), without joining the two.
at_values <- function(a, b, at) {
  n_a <- length(a)
  out <- a[at]
  wide <- which(at > n_a)
  if (length(wide)) out[wide] <- b[at[wide] - n_a]
  out
}

# The runs of the queries `which` of an index_match() result as pairs, at
# distance 0.
hit_pairs <- function(env, hit, which) {
  sorted <- which[hit$count[which] > 0L]
  wide <- which[hit$na_count[which] > 0L]
  pos <- sequence(hit$count[sorted], from = hit$first[sorted])
  npos <- hit$na_pos[sequence(hit$na_count[wide], from = hit$na_start[wide] + 1L)]
  p <- list(query = c(rep.int(sorted, hit$count[sorted]), rep.int(wide, hit$na_count[wide])),
    at = c(pos, length(env$offset) + npos))
  p$distance <- integer(length(p$at))
  pairs_subset(p, order(p$query, method = "radix"))
}

# Whether each query of `m` (a name_matches() result) found anything.
matches_found <- function(m) {
  match_found(m$hit) | tabulate(m$extra$query, length(m$hit$count)) > 0L
}

# The matches of the texts `q` (NA allowed): exact, kept to the clade of
# each query where `w` (within_arg()) gives one, and, for the queries
# without any, within `k` edits. Returns `hit`, the index_match() runs,
# and `extra`, pairs.
name_matches <- function(env, q, k, w = NULL) {
  hit <- index_match(env, q)
  extra <- no_pairs()
  if (!is.null(w)) {
    # The exact matches of queries with a clade are kept to it, as pairs.
    clade <- which(!is.na(w$first) & match_found(hit))
    if (length(clade)) {
      p <- hit_pairs(env, hit, clade)
      extra <- pairs_subset(p, within_keep(w, p$query, at_values(env$tax_id, env$na_tax_id, p$at)))
      hit$count[clade] <- 0L
      hit$na_count[clade] <- 0L
    }
  }
  if (k > 0L) {
    miss <- which(!match_found(hit) & !is.na(q))
    miss <- miss[!miss %in% extra$query]
    if (length(miss)) {
      # Fuzzy matches are of the text without the blanks around it, as
      # exact ones are.
      qm <- utf8_bytes(q[miss])
      trimmed <- trim_blanks(qm)
      qm[trimmed$at] <- trimmed$text
      fz <- fuzzy_matches(env, qm, k)
      fz$query <- miss[fz$query]
      if (!is.null(w)) {
        fz <- pairs_subset(fz, within_keep(w, fz$query, at_values(env$tax_id, env$na_tax_id, fz$at)))
      }
      extra <- pairs_bind(extra, fz)
    }
  }
  list(hit = hit, extra = extra)
}

# The matches of the texts `q` (no NA) as pairs only, each distinct text
# (and clade) looked up once: name_matches() of the distinct ones, spread
# over their copies.
text_pairs <- function(env, q, k, w = NULL) {
  clade <- if (is.null(w)) 0 else w$first
  clade[is.na(clade)] <- 0
  text <- match(q, unique(q))
  key <- (text - 1) * (max(clade) + 1) + clade
  one <- which(!duplicated(key))
  m <- name_matches(env, q[one], k, within_subset(w, one))
  p <- pairs_bind(hit_pairs(env, m$hit, which(match_found(m$hit))), m$extra)
  pairs_expand(p, match(key, key[one]), length(one))
}
