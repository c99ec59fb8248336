# Names as other databases and classifiers write them, and the lookups that
# clean them.
#
# GTDB, SILVA, Greengenes and QIIME write a taxon's name with a rank prefix
# ("g__Escherichia", "k__ Bacteria", "D_5__Escherichia"), underscores for
# spaces ("Escherichia_coli"), brackets around names whose placement is in
# doubt ("[Clostridium]"); tree tip labels and spreadsheets add quotes
# (straight or curly), no-break and other Unicode spaces, and a full stop or
# comma at the end. clean_names() undoes all of that; the lookups apply it only to the queries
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

# Unicode spaces, as UTF-8 bytes: those that stand for a space (no-break,
# the typographic ones, the ideographic one) and those of no width, which
# only break a word where a layout wants it (they go).
clean_spaces <- paste0("\\xc2\\xa0|\\xe1\\x9a\\x80|\\xe2\\x80[\\x80-\\x8a]|\\xe2\\x80[\\xa8\\xa9\\xaf]|",
  "\\xe2\\x81\\x9f|\\xe3\\x80\\x80")
clean_no_width <- "\\xe2\\x80[\\x8b-\\x8d]|\\xe2\\x81\\xa0|\\xef\\xbb\\xbf"
# Curly and angle quotes, as UTF-8 bytes, for their straight kin.
clean_double_quotes <- "\\xe2\\x80[\\x9c-\\x9f]|\\xc2[\\xab\\xbb]|\\xe2\\x80[\\xb3\\xb6]"
clean_single_quotes <- "\\xe2\\x80[\\x98-\\x9b]|\\xe2\\x80[\\xb9\\xba\\xb2\\xb5]"
# Punctuation that ends a sentence or a cell rather than a name, and the
# ellipsis character.
clean_trailing <- "(?:[.,;:!?]|\\xe2\\x80\\xa6)+$"
clean_last_mark <- "(?:[.,;:!?]|\\xe2\\x80\\xa6)$"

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
# as Greengenes' "SBZC_2415" and "[Pelagicoccales]"); with `keep_end`, all
# but the punctuation at the end, for names that end in it (NCBI's many
# "Genus sp."); without `underscores`, all but the underscores made spaces,
# for names that hold underscores of their own (NCBI's strains, "sp. T0_7"). The patterns are
# ASCII, so they work on the bytes of any encoding; the strings keep their
# declared encoding.
clean_text <- function(u, light = FALSE, keep_end = FALSE, underscores = TRUE) {
  u <- unicode_blanks(u)
  enc <- Encoding(u)
  if (light) return(marked(squeeze_blanks(strip_prefix(u)), enc))
  s <- unwrap_some(strip_prefix(unwrap_some(trim_blanks_of(u))))
  if (underscores) s <- spaces_for_underscores(s)
  # A quoted name may hold a bracketed one, and the other way round.
  s <- unwrap_some(unwrap_some(squeeze_blanks(s)))
  marked(if (keep_end) s else strip_end(s), enc)
}

# The forms of clean_text() that clean_match() tries, of distinct strings
# without NA, the steps they share made once: `light`; `light_bare`, the
# same without its last punctuation mark ("Bacillus sp." of "Bacillus
# sp.."), and `light_unquoted`, without the
# quotes around it as well (brackets kept: "[Pseudomonas]" is a name of
# its own); `kept` (all but the underscores made spaces), `kept_bare` (the
# same, final punctuation gone), `full_end` (all but the final
# punctuation) and `full`.
clean_forms <- function(u) {
  u <- unicode_blanks(u)
  enc <- Encoding(u)
  light <- squeeze_blanks(strip_prefix(u))
  light_bare <- on_some(light, grepl(clean_trailing, light, perl = TRUE, useBytes = TRUE),
    function(t) trim_blanks_of(rx_all(clean_last_mark, "", t)))
  quoted <- (startsWith(light_bare, "\"") & endsWith(light_bare, "\"")) |
    (startsWith(light_bare, "'") & endsWith(light_bare, "'"))
  light_unquoted <- on_some(light_bare, quoted, function(t) {
    for (p in clean_wrapped[3:4]) t <- rx_all(p, "\\1", t)
    trim_blanks_of(t)
  })
  s <- unwrap_some(strip_prefix(unwrap_some(trim_blanks_of(u))))
  kept <- unwrap_some(unwrap_some(squeeze_blanks(s)))
  full_end <- unwrap_some(unwrap_some(squeeze_blanks(spaces_for_underscores(s))))
  lapply(list(light = light, light_bare = light_bare, light_unquoted = light_unquoted,
    kept = kept, kept_bare = strip_end(kept), full_end = full_end,
    full = strip_end(full_end)), marked, enc)
}

# Most names need nothing, or a step or two: each step below runs on the
# names that it may change, found by fixed-text tests.

# A rank prefix removed.
strip_prefix <- function(s) {
  on_some(s, grepl("__", s, fixed = TRUE), function(t) rx_all(clean_prefix, "", trim_blanks_of(t)))
}

spaces_for_underscores <- function(s) {
  on_some(s, grepl("_", s, fixed = TRUE), function(t) rx_all("_", " ", t))
}

# The punctuation at the end removed; the full stop of a sentence may stand
# inside the quotes or outside them.
strip_end <- function(s) {
  on_some(s, grepl(clean_trailing, s, perl = TRUE, useBytes = TRUE), function(t) {
    for (round in 1:2) t <- unwrap_some(trim_blanks_of(rx_all(clean_trailing, "", t)))
    t
  })
}

# The cleaning steps of clean_text(), on the bytes of any encoding.
rx_all <- function(pattern, by, s) gsub(pattern, by, s, perl = TRUE, useBytes = TRUE)

# `s` with `f` applied to the elements where `some` is TRUE.
on_some <- function(s, some, f) {
  at <- which(some)
  if (length(at)) s[at] <- f(s[at])
  s
}

# Whether each string begins or ends with a blank.
has_blank_end <- function(s) {
  startsWith(s, " ") | startsWith(s, "\t") | endsWith(s, " ") | endsWith(s, "\t")
}

trim_blanks_of <- function(s) on_some(s, has_blank_end(s), function(t) rx_all("^[ \t]+|[ \t]+$", "", t))

# Runs of blanks made one space, blanks at the ends gone.
squeeze_blanks <- function(s) {
  some <- has_blank_end(s) | grepl("  ", s, fixed = TRUE) | grepl("\t", s, fixed = TRUE)
  on_some(s, some, function(t) rx_all("[ \t]+", " ", trim_blanks_of(t)))
}

# Brackets or quotes around the whole of a string removed, once, with the
# blanks they leave at its ends.
unwrap_some <- function(s) {
  open <- which(grepl("^[[(\"']", s, perl = TRUE, useBytes = TRUE))
  o <- s[open]
  some <- (startsWith(o, "[") & endsWith(o, "]")) | (startsWith(o, "(") & endsWith(o, ")")) |
    (startsWith(o, "\"") & endsWith(o, "\"")) | (startsWith(o, "'") & endsWith(o, "'"))
  on_some(s, seq_along(s) %in% open[some], function(t) {
    for (p in clean_wrapped) t <- rx_all(p, "\\1", t)
    trim_blanks_of(t)
  })
}

# The strings of `u` with their Unicode spaces as plain spaces (those of no
# width removed) and their curly quotes straight, in UTF-8; the strings
# without a byte above 0x7f stay as they are. Spreadsheets paste no-break
# spaces, word processors curly quotes: left in, either would end the
# longest run of words that matches a name before its last word.
unicode_blanks <- function(u) {
  wide <- which(grepl("[^\001-\177]", u, useBytes = TRUE, perl = TRUE))
  if (!length(wide)) return(u)
  s <- utf8_bytes(u[wide])
  s <- rx_all(clean_no_width, "", rx_all(clean_spaces, " ", s))
  s <- rx_all(clean_single_quotes, "'", rx_all(clean_double_quotes, "\"", s))
  u[wide] <- marked(s, "UTF-8")
  u
}

# `s` with the declared encodings `enc` (what byte-wise edits lose).
marked <- function(s, enc) {
  if (length(s)) Encoding(s) <- enc
  s
}

# Whether each query of an index_match() result found anything.
match_found <- function(hit) hit$count > 0L | hit$na_count > 0L

# The lookup of `q` (plain strings, NA allowed) with cleaning, as
# name_matches() (matches.R) gives it: each query as given, exactly; for
# those that miss, their text after lighter cleanings (clean_text() with
# `light`, or without `underscores` or the final punctuation), exactly,
# then after clean_text(), exactly and then within `k` edits, and then ever
# shorter leading runs of its words, each exactly and then within `k`
# edits. All of it within the clade of `w`. Returns the name_matches()
# result for the text that matched, with `matched` (that text, NA where
# nothing matched) and `dropped` (the words dropped from the end of the
# cleaned text, "" for none, NA where nothing matched).
#
# The work is per distinct query and clade (a unit); each round of the
# shortening looks up all units still missing at once.
clean_match <- function(env, q, k = 0L, w = NULL) {
  m <- name_matches(env, q, 0L, w)
  found <- matches_found(m)
  matched <- q
  matched[!found] <- NA_character_
  dropped <- rep.int(NA_character_, length(q))
  dropped[found] <- ""
  miss <- which(!found & !is.na(q))
  if (!length(miss)) return(c(m, list(matched = matched, dropped = dropped)))
  clade <- if (is.null(w)) 0 else w$first[miss]
  clade[is.na(clade)] <- 0
  qu <- unique(q[miss])
  text_of <- match(q[miss], qu)
  key <- (text_of - 1) * (max(clade) + 1) + clade
  one <- which(!duplicated(key))
  unit <- match(key, key[one])
  wu <- within_subset(w, miss[one])
  # The texts tried exactly before the full cleaning, each where it differs:
  # the prefix and blanks alone (then without the final punctuation, then
  # without the quotes around), then all but the underscores (with the
  # final punctuation, then without), then all but the final punctuation.
  forms <- clean_forms(qu)
  full <- forms$full[text_of[one]]
  tiers <- c("light", "light_bare", "light_unquoted", "kept", "kept_bare", "full_end")
  before <- unlist(forms[tiers], use.names = FALSE)
  at <- rep.int(text_of[one], length(tiers)) +
    rep(seq_along(tiers) - 1L, each = length(one)) * length(qu)
  found <- unit_rounds(env, full, before[at], forms$kept_bare[text_of[one]], k, wu)
  matched[miss] <- found$got[unit]
  dropped[miss] <- found$lost[unit]
  # The pairs stay the units': the queries `miss` take those of their unit
  # (`of`) where their rows or tax ids are made, so that many copies of one
  # text (as strains of one species) are settled once.
  c(m, list(units = list(pairs = found$pairs, query = miss, of = unit, n = length(one)),
    matched = matched, dropped = dropped))
}

# The pairs of a name_matches() or clean_match() result, the units' pairs
# of the latter spread over their queries.
all_pairs <- function(m) {
  u <- m$units
  if (is.null(u)) return(m$extra)
  p <- pairs_expand(u$pairs, u$of, u$n)
  p$query <- u$query[p$query]
  pairs_bind(m$extra, p)
}

# The rounds of clean_match() for its units, of cleaned texts `full`, the
# texts `before` to try exactly first (a vector of as many texts per unit,
# one set after the other), and `variant`, their cleaning with the
# underscores kept: `pairs` (queries the units), `got`, the text each unit
# matched (NA for none), and `lost`, the words dropped to reach it.
unit_rounds <- function(env, full, before, variant, k, w) {
  n <- length(full)
  got <- rep.int(NA_character_, n)
  reach <- integer(n)
  found <- list()
  for (set in seq_len(length(before) %/% max(n, 1L))) {
    texts <- before[(set - 1L) * n + seq_len(n)]
    first <- which(nzchar(texts) & texts != full & is.na(got))
    if (!length(first)) next
    p <- text_pairs(env, texts[first], 0L, within_subset(w, first))
    ok <- first[unique(p$query)]
    got[ok] <- texts[ok]
    full[ok] <- texts[ok]
    reach[ok] <- nchar(texts[ok], "bytes")
    p$query <- first[p$query]
    found[[length(found) + 1L]] <- p
  }
  # Shortened, first with the underscores that a name holds of its own (a
  # strain's "sp. T0_7 str. X"), exactly; then the full cleaning, exactly
  # and within k edits.
  for (pass in 1:2) {
    base <- if (pass == 1L) variant else full
    todo <- which(nzchar(base) & is.na(got) & (pass == 2L | base != full))
    r <- shorten_rounds(env, base, todo, if (pass == 1L) 0L else k, w)
    got[r$unit] <- r$got
    reach[r$unit] <- r$reach
    if (pass == 1L) full[r$unit] <- base[r$unit]
    found[[length(found) + 1L]] <- r$pairs
  }
  # The dropped words: the bytes of the cleaned text after the matched run
  # and its space.
  lost <- rep.int(NA_character_, n)
  ok <- which(!is.na(got))
  rest <- substring(marked(full[ok], "bytes"), reach[ok] + 2L)
  lost[ok] <- marked(rest, Encoding(full[ok]))
  list(pairs = do.call(pairs_bind, found), got = got, lost = lost)
}

# Ever shorter leading runs of the words of `base` for its units `todo`, a
# word a round for all at once, until each finds a name (round_pairs()):
# the units found (`unit`), the text each matched (`got`), the bytes of
# the run that found it (`reach`), and the `pairs`.
shorten_rounds <- function(env, base, todo, k, w) {
  text <- base
  unit <- integer(0)
  got <- character(0)
  reach <- integer(0)
  found <- list(no_pairs())
  while (length(todo)) {
    hit <- round_pairs(env, text[todo], k, within_subset(w, todo))
    ok <- !is.na(hit$got)
    unit <- c(unit, todo[ok])
    got <- c(got, hit$got[ok])
    reach <- c(reach, nchar(text[todo[ok]], "bytes"))
    hit$pairs$query <- todo[hit$pairs$query]
    found[[length(found) + 1L]] <- hit$pairs
    todo <- todo[!ok]
    shorter <- sub(" [^ ]*$", "", text[todo], perl = TRUE, useBytes = TRUE)
    cut <- nchar(shorter, "bytes") < nchar(text[todo], "bytes")
    todo <- todo[cut]
    text[todo] <- marked(shorter[cut], Encoding(text[todo]))
  }
  list(unit = unit, got = got, reach = reach, pairs = do.call(pairs_bind, found))
}

# The lookups of one round of shortening: each text as it stands, exactly
# and within k edits; for those that miss and end in punctuation or stand in
# quotes or brackets, the text without them ("Escherichia coli," of
# "Escherichia coli, strain K-12"; a stored name may end in a full stop, as
# "Bacillus sp." does). Returns the
# `pairs` (queries the texts) and `got`, the text that matched, or NA.
round_pairs <- function(env, texts, k, w) {
  p <- text_pairs(env, texts, k, w)
  got <- rep.int(NA_character_, length(texts))
  hit <- unique(p$query)
  got[hit] <- texts[hit]
  # Its last mark first, then all of them: "Bacillus sp." of "Bacillus sp.,".
  for (mark in c(clean_last_mark, clean_trailing)) {
    miss <- which(is.na(got))
    bare <- unwrap_some(trim_blanks_of(rx_all(mark, "", texts[miss])))
    again <- which(nzchar(bare) & bare != texts[miss])
    if (!length(again)) next
    at <- miss[again]
    bare <- marked(bare[again], Encoding(texts[at]))
    more <- text_pairs(env, bare, k, within_subset(w, at))
    hit <- unique(more$query)
    got[at[hit]] <- bare[hit]
    more$query <- at[more$query]
    p <- pairs_bind(p, more)
  }
  list(pairs = p, got = got)
}

# Every match of each query of a clean_match() or name_matches() result, as
# pairs: `query` (the index of the query), and the index's `tax_id` and
# `scientific` flag of the matched name.
match_pairs <- function(env, m) {
  p <- pairs_bind(hit_pairs(env, m$hit, which(match_found(m$hit))), all_pairs(m))
  list(query = p$query, tax_id = at_values(env$tax_id, env$na_tax_id, p$at),
    scientific = at_values(env$scientific, env$na_scientific, p$at) == 1L)
}
