# Names as other databases and classifiers write them, and the lookups that
# clean them.
#
# GTDB, SILVA, Greengenes and QIIME write a taxon's name with a rank prefix
# ("g__Escherichia", "k__ Bacteria", "D_5__Escherichia"), underscores for
# spaces ("Escherichia_coli"), brackets around names whose placement is in
# doubt ("[Clostridium]"); tree tip labels and spreadsheets add quotes.
# clean_names() undoes all of that; the lookups apply it only to the queries
# that miss as given (some stored names hold brackets or quotes themselves),
# and then, for a query that still misses, look up ever shorter leading runs
# of its words, so that a strain ("Escherichia coli K-12 substr. MG1655") or
# a placeholder species ("Bacillus sp. ABC123") finds the taxon above it.
#
# Every step works on the distinct strings, and the shortening on all the
# strings still missing at once, one word per round.

# A rank prefix: one or two letters and two underscores (d__, k__, sk__,
# p__, ...; GTDB, QIIME, Greengenes, MetaPhlAn), or SILVA's level numbers
# (D_0__ ... D_14__), blanks after it allowed.
clean_prefix <- "^(?:[A-Za-z]{1,2}|[A-Za-z]_[0-9]{1,2})__[ \t]*"

# Brackets or quotes around the whole name, nothing of their kind inside.
clean_wrapped <- c("^\\[([^][]*)\\]$", "^\\(([^()]*)\\)$", "^\"([^\"]*)\"$", "^'([^']*)'$")

clean_names <- function(x) {
  call <- sys.call()
  x <- query_names(x, "x", call)
  out <- x
  u <- unique(x[!is.na(x)])
  if (length(u)) out[!is.na(x)] <- clean_text(u)[match(x[!is.na(x)], u)]
  out
}

# clean_names() of distinct strings without NA; with `light`, only the rank
# prefix and the blanks, for names that keep underscores or brackets (such
# as Greengenes' "SBZC_2415" and "[Pelagicoccales]"). The patterns are
# ASCII, so they work on the bytes of any encoding; the strings keep their
# declared encoding.
clean_text <- function(u, light = FALSE) {
  enc <- Encoding(u)
  rx <- function(pattern, by, s) gsub(pattern, by, s, perl = TRUE, useBytes = TRUE)
  trim <- function(s) rx("^[ \t]+|[ \t]+$", "", s)
  if (light) {
    # Most names need nothing, or only their prefix gone: each step runs on
    # the names that it changes, found by fixed-text tests.
    blank <- function(s) startsWith(s, " ") | startsWith(s, "\t") | endsWith(s, " ") |
      endsWith(s, "\t")
    s <- u
    at <- which(grepl("__", s, fixed = TRUE))
    if (length(at)) s[at] <- rx(clean_prefix, "", trim(s[at]))
    at <- which(blank(s) | grepl("  ", s, fixed = TRUE) | grepl("\t", s, fixed = TRUE))
    if (length(at)) s[at] <- rx("[ \t]+", " ", trim(s[at]))
    return(marked(s, enc))
  }
  unwrap <- function(s) {
    for (p in clean_wrapped) s <- rx(p, "\\1", s)
    trim(s)
  }
  s <- unwrap(trim(u))
  s <- unwrap(rx(clean_prefix, "", s))
  s <- rx("_", " ", s)
  s <- rx("[ \t]+", " ", trim(s))
  # A quoted name may hold a bracketed one, and the other way round.
  s <- unwrap(unwrap(s))
  marked(s, enc)
}

# `s` with the declared encodings `enc` (what byte-wise edits lose).
marked <- function(s, enc) {
  if (length(s)) Encoding(s) <- enc
  s
}

# Whether each query of an index_match() result found anything.
match_found <- function(hit) hit$count > 0L | hit$na_count > 0L

# The lookup of `q` (plain strings, NA allowed) with cleaning: index_match()
# of each query as given; for the queries that miss, of their text after
# clean_text(light = TRUE), then after clean_text(), and then of ever
# shorter leading runs of its words. Returns the index_match() result for
# the text that matched, with `matched` (that text, NA where nothing
# matched) and `dropped` (the words dropped from the end of the cleaned
# text, "" for none, NA where nothing matched).
clean_match <- function(env, q) {
  hit <- index_match(env, q)
  found <- match_found(hit)
  matched <- q
  matched[!found] <- NA_character_
  dropped <- rep.int(NA_character_, length(q))
  dropped[found] <- ""
  miss <- which(!found & !is.na(q))
  if (!length(miss)) return(c(hit, list(matched = matched, dropped = dropped)))
  u <- unique(q[miss])
  full <- clean_text(u)
  text <- full
  got <- rep.int(NA_character_, length(u))
  # The prefix and blanks alone first: a stored name may hold underscores or
  # brackets.
  light <- clean_text(u, light = TRUE)
  first <- which(nzchar(light) & light != full)
  if (length(first)) {
    ok <- match_found(index_match(env, light[first]))
    got[first[ok]] <- light[first[ok]]
    full[first[ok]] <- light[first[ok]]
  }
  todo <- which(nzchar(text) & is.na(got))
  while (length(todo)) {
    # Distinct texts only: many strains share their species.
    cand <- text[todo]
    cu <- unique(cand)
    ok <- match_found(index_match(env, cu))[match(cand, cu)]
    got[todo[ok]] <- cand[ok]
    todo <- todo[!ok]
    shorter <- sub(" [^ ]*$", "", text[todo], perl = TRUE, useBytes = TRUE)
    cut <- nchar(shorter, "bytes") < nchar(text[todo], "bytes")
    todo <- todo[cut]
    text[todo] <- marked(shorter[cut], Encoding(text[todo]))
  }
  # The dropped words: the bytes of the cleaned text after the matched ones
  # and their space.
  lost <- rep.int(NA_character_, length(u))
  ok <- which(!is.na(got))
  rest <- substring(marked(full[ok], "bytes"), nchar(got[ok], "bytes") + 2L)
  lost[ok] <- marked(rest, Encoding(full[ok]))
  k <- match(q[miss], u)
  matched[miss] <- got[k]
  dropped[miss] <- lost[k]
  # The queries that matched after cleaning take the matches of their text:
  # they had none before, so their slots are simply overwritten, their
  # non-ASCII matches appended.
  redo <- miss[!is.na(matched[miss])]
  if (length(redo)) {
    again <- index_match(env, matched[redo])
    hit$first[redo] <- again$first
    hit$count[redo] <- again$count
    hit$na_count[redo] <- again$na_count
    hit$na_start[redo] <- again$na_start + length(hit$na_pos)
    hit$na_pos <- c(hit$na_pos, again$na_pos)
  }
  c(hit, list(matched = matched, dropped = dropped))
}

# Every match of each query of a clean_match() or index_match() result, as
# pairs: `query` (the index of the query), and the index's `tax_id` and
# `scientific` flag of the matched name.
match_pairs <- function(env, hit) {
  sorted <- which(hit$count > 0L)
  pos <- sequence(hit$count[sorted], from = hit$first[sorted])
  wide <- which(hit$na_count > 0L)
  npos <- hit$na_pos[sequence(hit$na_count[wide], from = hit$na_start[wide] + 1L)]
  list(query = c(rep.int(sorted, hit$count[sorted]), rep.int(wide, hit$na_count[wide])),
    tax_id = c(env$tax_id[pos], env$na_tax_id[npos]),
    scientific = c(env$scientific[pos], env$na_scientific[npos]) == 1L)
}

# The columns that find_taxa(clean = TRUE) adds, for `rows` rows per query.
clean_columns <- function(hit, rows) {
  list(matched = rep.int(hit$matched, rows), dropped = rep.int(hit$dropped, rows))
}
