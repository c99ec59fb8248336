# Names to taxa: find_taxa() gives every match of each name, taxon_id() one
# tax id per name. Both take the matches of name_matches() (matches.R), or
# of clean_match() (clean.R) for names as other tools write them: runs of
# the index's lists for the exact matches, pairs for the rest.

find_taxa <- function(x, names, max_distance = 0, clean = FALSE, within = NULL, index) {
  if (!missing(index)) return(renamed_args(c(index = "x")))
  call <- sys.call()
  env <- index_open(x, "x", call)
  q <- query_names(names, "names", call)
  k <- lookup_distance(max_distance, call)
  clean <- check_flag(clean, "clean", call)
  w <- within_arg(x, within, length(q), call)
  # A few exact names of a store not read yet are answered from the blocks
  # they touch.
  if (!clean && k == 0L) env <- entry_for(env, "names", q)
  m <- if (clean) clean_match(env, q, k, w) else name_matches(env, q, k, w)
  rows <- match_rows(env, m, k)
  at <- rows$at
  # The names first: while block_strings() makes its strings, the collector
  # runs often, and each run would go through every other large character
  # vector alive, such as the query column.
  name <- native_block_strings(env$pool, c(env$offset, env$na_offset, NA_integer_)[at])
  tax_id <- c(env$tax_id, env$na_tax_id, NA_integer_)[at]
  sci <- c(env$scientific == 1L, env$na_scientific == 1L, NA)[at]
  out <- list(
    query = rep.int(q, rows$rows),
    tax_id = tax_id,
    name = name,
    scientific = sci
  )
  if (k > 0L) out$distance <- rows$distance
  if (clean) {
    out$matched <- rep.int(m$matched, rows$rows)
    out$dropped <- rep.int(m$dropped, rows$rows)
  }
  structure(out, class = "data.frame", row.names = .set_row_names(length(at)))
}

# The rows of find_taxa() for the matches `m` (name_matches()): `at`, the
# position of each row's name, `rows`, the rows of each query, and, for
# k > 0, the `distance` of each row.
#
# One row per match, or one row of NA for a query without any. The rows are
# made in query order directly: positions 1 to n_a stand for the sorted
# list, n_a + j for the non-ASCII name j, and n_a + n_n + 1 for the row of
# NA, so each query's rows are one run of positions or of na_pos; the
# queries answered by pairs then take their pairs in place of their row of
# NA.
match_rows <- function(env, m, k) {
  hit <- m$hit
  n_a <- length(env$offset)
  n_n <- length(env$na_offset)
  rows <- pmax.int(hit$count + hit$na_count, 1L)
  # Room for the result's columns and their makings, about 40 bytes a row,
  # asked for once (utils.R) rather than grown a fifth per collection.
  heap_reserve(sum(as.double(rows)) * 40)
  from <- hit$first
  from[hit$count == 0L] <- n_a + n_n + 1L
  wide <- which(hit$na_count > 0L)
  if (length(wide)) {
    # Non-ASCII matches are scattered in their list: their runs are runs of
    # na_pos, placed after the sorted list's positions.
    from[wide] <- n_a + n_n + 1L + hit$na_start[wide] + 1L
    at <- sequence(rows, from = from)
    at <- c(seq_len(n_a + n_n + 1L), n_a + hit$na_pos)[at]
  } else {
    at <- sequence(rows, from = from)
  }
  distance <- NULL
  if (k > 0L) {
    distance <- rep.int(0L, length(at))
    distance[at == n_a + n_n + 1L] <- NA_integer_
  }
  p <- all_pairs(m)
  if (!length(p$query)) return(list(at = at, rows = rows, distance = distance))
  splice_pairs(p, at, rows, distance)
}

# `max_distance`, checked.
lookup_distance <- function(max_distance, call) {
  check_integerish(max_distance, "max_distance", len = 1L, min = 0L,
    max = fuzzy_max_distance, call = call)
}

# The rows of find_taxa() with the pairs `p` in place of the row of NA of
# each of their queries: `at` and `rows` as find_taxa() made them from the
# runs (rows per query), and `distance` of each row, or NULL.
splice_pairs <- function(p, at, rows, distance) {
  query <- rep.int(seq_along(rows), rows)
  keep <- which(!(query %in% p$query))
  query <- c(query[keep], p$query)
  o <- order(query, method = "radix")
  list(at = c(at[keep], p$at)[o], rows = tabulate(query, length(rows)),
    distance = if (!is.null(distance)) c(distance[keep], p$distance)[o])
}

taxon_id <- function(x, names, clean = FALSE, max_distance = 0, within = NULL) {
  call <- sys.call()
  env <- index_open(x, "x", call)
  q <- query_names(names, "names", call)
  clean <- check_flag(clean, "clean", call)
  k <- lookup_distance(max_distance, call)
  w <- within_arg(x, within, length(q), call)
  if (!clean && k == 0L) env <- entry_for(env, "names", q)
  m <- if (clean) clean_match(env, q, k, w) else name_matches(env, q, k, w)
  runs <- runs_tax_id(env, m$hit)
  id <- runs$id
  unclear <- runs$unclear
  if (length(m$extra$query)) {
    by_pairs <- pairs_tax_id(env, m$extra)
    id[by_pairs$query] <- by_pairs$tax_id
    unclear <- unclear + sum(is.na(by_pairs$tax_id))
  }
  if (!is.null(m$units) && length(m$units$pairs$query)) {
    # Settled once per unit of clean_match(), then spread over its queries.
    by_unit <- pairs_tax_id(env, m$units$pairs)
    at <- match(m$units$of, by_unit$query)
    has <- which(!is.na(at))
    id[m$units$query[has]] <- by_unit$tax_id[at[has]]
    unclear <- unclear + sum(is.na(by_unit$tax_id[at[has]]))
  }
  if (unclear) {
    warn(paste0(unclear, if (unclear == 1L) " name matches" else
      " names match", " several taxa and no single one by its scientific name: ",
      "NA given; find_taxa() shows all matches."), "ambiguous", call)
  }
  if (clean) dropped_words_warning(q, m, call)
  id
}

# One tax id per query of the runs `hit` (index_match()): `id`, and
# `unclear`, how many queries match several taxa that no rule tells apart.
# A query with one match in the sorted list takes its tax id at once; the
# others are settled once per distinct run of matches.
runs_tax_id <- function(env, hit) {
  id <- env$tax_id[hit$first]
  id[hit$count == 0L] <- NA_integer_
  several <- which(hit$count > 1L)
  unclear <- 0L
  if (length(several)) {
    f <- hit$first[several]
    u <- which(!duplicated(f))
    pos <- sequence(hit$count[several][u], from = f[u])
    g <- rep.int(seq_along(u), hit$count[several][u])
    pick <- one_tax_id(env$tax_id[pos], env$scientific[pos], g, length(u))
    id[several] <- pick[match(f, f[u])]
    unclear <- unclear + sum(is.na(id[several]))
  }
  wide <- which(hit$na_count > 0L)
  if (length(wide)) {
    s <- hit$na_start[wide]
    u <- which(!duplicated(s))
    pos <- hit$na_pos[sequence(hit$na_count[wide][u], from = s[u] + 1L)]
    g <- rep.int(seq_along(u), hit$na_count[wide][u])
    pick <- one_tax_id(env$na_tax_id[pos], env$na_scientific[pos], g, length(u))
    id[wide] <- pick[match(s, s[u])]
    unclear <- unclear + sum(is.na(id[wide]))
  }
  list(id = id, unclear = unclear)
}

# One tax id per query of the pairs `p`, from its nearest matches (pairs
# come nearest first within a query): `query`, each once, and `tax_id`.
pairs_tax_id <- function(env, p) {
  lead <- !duplicated(p$query)
  near <- p$distance == p$distance[lead][cumsum(lead)]
  query <- p$query[near]
  at <- p$at[near]
  u <- unique(query)
  pick <- one_tax_id(at_values(env$tax_id, env$na_tax_id, at),
    at_values(env$scientific, env$na_scientific, at), match(query, u), length(u))
  list(query = u, tax_id = pick)
}

# The warning of taxon_id(clean = TRUE) for the names answered by a taxon
# above the one they name: those that matched only once words were dropped
# from their ends. It counts them and shows a few, so that a strain taken
# for its species, or a species for its genus, is never silent.
dropped_words_warning <- function(q, m, call) {
  cut <- which(!is.na(m$dropped) & nzchar(m$dropped))
  if (!length(cut)) return(invisible())
  u <- cut[!duplicated(q[cut])]
  shown <- paste0("\"", q[u], "\" as \"", m$matched[u], "\"")
  one <- length(cut) == 1L
  warn(paste0(length(cut), if (one) " name was" else " names were",
    " found only once words were dropped from ", if (one) "its end" else "their ends",
    ", so a taxon above the one named may answer: ", some_values(shown),
    ". find_taxa(clean = TRUE) shows them in `matched` and `dropped`."), "dropped", call)
}

# One tax id per group of matches (`g` from 1 to `n`, matches of a group
# together): the tax id that all its matches share; failing that, the one
# that all its scientific matches share; failing that, NA.
one_tax_id <- function(ids, sci, g, n) {
  starts <- which(!duplicated(g))
  ref <- ids[starts]
  agree <- tabulate(g[ids != ref[g]], n) == 0L
  out <- rep.int(NA_integer_, n)
  out[agree] <- ref[agree]
  rest <- which(!agree)
  if (length(rest)) {
    keep <- sci == 1L & !agree[g]
    ids_s <- ids[keep]
    g_s <- g[keep]
    first_s <- !duplicated(g_s)
    ref_s <- rep.int(NA_integer_, n)
    ref_s[g_s[first_s]] <- ids_s[first_s]
    agree_s <- tabulate(g_s[ids_s != ref_s[g_s]], n) == 0L
    take <- rest[agree_s[rest] & !is.na(ref_s[rest])]
    out[take] <- ref_s[take]
  }
  out
}

