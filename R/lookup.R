# Names to taxa: find_taxa() gives every match of each name, taxon_id() one
# tax id per name. Both take the matches of index_match() (names.R), or of
# clean_match() (clean.R) for names as other tools write them; find_taxa()
# adds the names within a few edits of those without a match (fuzzy.R).

find_taxa <- function(index, names, max_distance = 0, clean = FALSE) {
  call <- sys.call()
  env <- index_open(index, "index", call)
  q <- query_names(names, "names", call)
  k <- check_integerish(max_distance, "max_distance", len = 1L, min = 0L,
    max = fuzzy_max_distance, call = call)
  clean <- check_flag(clean, "clean", call)
  if (!clean && k == 0L) env <- entry_for(env, "names", q)
  hit <- if (clean) clean_match(env, q) else index_match(env, q)

  # One row per match, or one row of NA for a query without any. The rows are
  # made in query order directly: positions 1 to n_a stand for the sorted
  # list, n_a + j for the non-ASCII name j, and n_a + n_n + 1 for the row of
  # NA, so each query's rows are one run of positions or of na_pos.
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
  if (k > 0L) {
    # The queries without an exact match take their matches within k edits.
    fz <- fuzzy_splice(env, q, hit, k, at, rows)
    at <- fz$at
    rows <- fz$rows
  }
  # The names first: while block_strings() makes its strings, the collector
  # runs often, and each run would go through every other large character
  # vector alive, such as the query column.
  name <- native_block_strings(env$pool, c(env$offset, env$na_offset, NA_integer_)[at])
  tax_id <- c(env$tax_id, env$na_tax_id, NA_integer_)[at]
  sci <- c(env$scientific == 1L, env$na_scientific == 1L, NA)[at]
  out <- list(
    query = rep.int(q, rows),
    tax_id = tax_id,
    name = name,
    scientific = sci
  )
  if (k > 0L) out$distance <- fz$distance
  if (clean) out <- c(out, clean_columns(hit, rows))
  structure(out, class = "data.frame", row.names = .set_row_names(length(at)))
}

taxon_id <- function(x, names, clean = FALSE) {
  call <- sys.call()
  env <- index_open(x, "x", call)
  q <- query_names(names, "names", call)
  clean <- check_flag(clean, "clean", call)
  if (!clean) env <- entry_for(env, "names", q)
  hit <- if (clean) clean_match(env, q) else index_match(env, q)
  # A query with one match in the sorted list takes its tax id at once;
  # the others are settled once per distinct run of matches.
  id <- env$tax_id[hit$first]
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
  if (unclear) {
    warning(simpleWarning(paste0(unclear, if (unclear == 1L) " name matches" else
      " names match", " several taxa and no single one by its scientific name: ",
      "NA given; find_taxa() shows all matches."), call))
  }
  id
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

