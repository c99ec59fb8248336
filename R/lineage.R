# Lineage strings, the form in which classifiers and other databases pass
# taxa around: "d__Bacteria;p__Pseudomonadota;...;s__Escherichia coli"
# (GTDB, QIIME), "k__Bacteria; p__Proteobacteria; ..." (Greengenes), or a
# template of ranks ("{domain};{phylum};{species}").
#
# taxon_lineage_string() writes them from the rank table (rank_rows() of
# tree.R), one paste per column. taxon_resolve() reads them back: the work is
# per distinct string, since a classifier's output repeats a few thousand
# lineages over millions of reads; per distinct field, each field is looked
# up once with clean_match(); and the candidates of each string's deepest
# field are weighed against its higher fields all at once, by one LCA per
# pair of candidates.

# The prefix of each rank in GTDB and QIIME strings; other ranks get their
# own name, lower case, blanks as underscores.
rank_prefixes <- c(realm = "r__", domain = "d__", superkingdom = "d__", kingdom = "k__",
  phylum = "p__", class = "c__", order = "o__", family = "f__", genus = "g__",
  species = "s__", strain = "t__")

rank_prefix <- function(ranks) {
  low <- tolower(ranks)
  out <- unname(rank_prefixes[low])
  none <- is.na(out)
  out[none] <- paste0(gsub("[ \t]+", "_", low[none]), "__")
  out
}

# The one-letter fields of a template, as other tools write them.
format_letters <- c(k = "kingdom", p = "phylum", c = "class", o = "order", f = "family",
  g = "genus", s = "species", t = "strain", S = "subspecies")

taxon_lineage_string <- function(x, tax_ids, ranks = NULL, format = NULL, prefix = TRUE,
                                 fill = FALSE, sep = ";") {
  call <- sys.call()
  q <- tree_query(x, tax_ids, call)
  tx <- q$tx
  sep <- check_text(sep, "sep", call)
  if (!is.null(format)) {
    format <- check_text(format, "format", call)
    if (!is.null(ranks)) stop_arg("ranks", "must be NULL when `format` is given.", call)
    tpl <- lineage_template(tx, format, call)
    ranks <- tpl$ranks
  }
  want <- rank_columns(tx, ranks, call, if (is.null(format)) "ranks" else "format",
    seven = TRUE)
  labels <- want$label
  k <- length(labels)
  if (is.logical(prefix) && length(prefix) == 1L && !is.na(prefix)) {
    pre <- if (prefix && is.null(format)) rank_prefix(labels) else rep.int("", k)
  } else if (is.character(prefix) && length(prefix) == k && !anyNA(prefix) &&
             all(validEnc(prefix))) {
    pre <- as.vector(prefix, "character")
  } else {
    stop_arg("prefix", paste0("must be TRUE, FALSE or a character vector of one prefix per ",
      "rank (", k, "), not ", describe(prefix), "."), call)
  }
  fill_text <- fill_arg(fill, call)
  found <- rank_rows(tx, q$rows, want)
  m <- length(q$rows)
  # A taxon's row fixes its string: the strings are made for the distinct
  # taxa (`nd` of them, the first of each at `distinct`) and indexed out to
  # all at the end (`taxon` numbers each one's distinct taxon).
  u <- first_of(q$rows)
  distinct <- u$first
  taxon <- u$id
  nd <- length(distinct)
  if (nd < m) found <- found[distinct, , drop = FALSE]
  # The names of the taxa of column j at the distinct taxa `at`.
  named <- has_names(x)
  names_at <- function(j, at) {
    ids <- tx$tax_id[found[at, j]]
    if (named) taxon_names(.subset2(x, "names"), ids) else as.character(ids)
  }
  # A missing rank: the fill text, or, for fill = TRUE, "unclassified" with
  # the nearest name above and the rank ("unclassified Escherichia
  # species"); empty where there is no name above.
  if (is.null(fill_text)) {
    v <- if (named) row_names(x, tx, as.vector(found)) else as.character(tx$tax_id[found])
    cols <- fill_gaps(lapply(seq_len(k), function(j) v[(j - 1L) * nd + seq_len(nd)]),
      labels, NULL)
  }
  # The strings grow one field at a time, each made once per distinct
  # lineage so far: `id` numbers each taxon's distinct start, `text` holds
  # the starts. A field's text follows from its row and the start before it
  # (which holds the names that a fill takes), so a pair of the two numbers
  # the next start. Most taxa share their upper fields, hardly their lowest
  # ones: once a field would make more than a quarter as many starts as
  # there are taxa, the remaining fields are pasted to the starts in one go,
  # each string made once. What costs is the making of strings (R looks
  # each up among all the strings it holds), so each field's names are made
  # once per distinct taxon of the field.
  if (is.null(format)) {
    tpl <- list(column = seq_len(k), literal = c(pre[1L], paste0(sep, pre[-1L]), ""))
  }
  lit <- tpl$literal
  value_of <- function(j, at) {
    if (is.null(fill_text)) return(cols[[j]][at])
    value <- names_at(j, at)
    value[is.na(value)] <- fill_text
    value
  }
  values <- function(j) {
    if (is.null(fill_text)) return(cols[[j]])
    u <- first_of(found[, j])
    value_of(j, u$first)[u$id]
  }
  id <- rep.int(1L, nd)
  text <- lit[1L]
  span <- length(tx$tax_id) + 1
  fields <- seq_along(tpl$column)
  for (i in fields) {
    row <- found[, tpl$column[i]]
    row[is.na(row)] <- 0L
    u <- first_of(id * span + row)
    if (4L * length(u$first) > nd) break
    text <- join_strings(list(text[id[u$first]], value_of(tpl$column[i], u$first), lit[i + 1L]))
    id <- u$id
    fields <- fields[-1L]
  }
  if (length(fields)) {
    rest <- lapply(fields, function(i) {
      c(list(values(tpl$column[i])), if (nzchar(lit[i + 1L])) lit[i + 1L])
    })
    text <- join_strings(c(list(text[id]), unlist(rest, recursive = FALSE)))
    out <- text[taxon]
  } else {
    out <- text[id[taxon]]
  }
  if (!k || !m) out <- rep.int("", m)
  out[is.na(q$rows)] <- NA_character_
  out
}

# A single string that is valid text in its encoding: the templates and
# separators are matched as text, which bytes such as "\xff" are not.
check_text <- function(x, arg, call) {
  x <- check_string(x, arg, call)
  if (!validEnc(x)) {
    stop_arg(arg, paste0("is not valid text in its encoding (",
      if (Encoding(x) == "unknown") "the session's" else Encoding(x),
      "): it holds bytes that are no character, such as \"\\x",
      as.character(charToRaw(x)[1L]), "\"."), call)
  }
  enc2utf8(x)
}

# The distinct values of `x` in order of first appearance, by one hash:
# `first`, the position of the first element of each, and `id`, the number
# of each element's value among them.
first_of <- function(x) {
  same <- match(x, x)
  lead <- same == seq_along(x)
  list(first = which(lead), id = cumsum(lead)[same])
}

# The strings of `parts` (vectors of one length, or of length one) joined
# element by element, as paste0() does. sprintf() makes strings of a hundred
# bytes and more in about two thirds of paste0()'s time; it takes at most
# 100 arguments.
join_strings <- function(parts) {
  if (length(parts) > 99L) return(do.call(paste0, parts))
  do.call(sprintf, c(list(strrep("%s", length(parts))), parts))
}

# A template such as "{domain};{phylum};{species}" or "{k};{p};{s}": the
# ranks of its fields, each once (`ranks`), the column of each field in turn
# (`column`), and the text around them (`literal`, one more than the
# fields). A one-letter field names a rank by its usual letter; "K" the top
# rank the taxonomy holds, as domain or superkingdom.
lineage_template <- function(tx, format, call) {
  at <- gregexpr("\\{[^{}]*\\}", format, perl = TRUE)
  fields <- regmatches(format, at)[[1L]]
  literal <- regmatches(format, at, invert = TRUE)[[1L]]
  if (!length(fields)) {
    stop_arg("format", paste0("holds no field such as {genus}: \"", format, "\"."), call)
  }
  name <- substr(fields, 2L, nchar(fields) - 1L)
  if (any(!nzchar(name))) stop_arg("format", "holds an empty field {}.", call)
  one <- nchar(name) == 1L
  if (any(one)) {
    low <- tolower(held_ranks(tx))
    top <- c("domain", "superkingdom", "realm")
    top <- top[top %in% low][1L]
    letters <- c(format_letters, K = if (is.na(top)) "superkingdom" else top)
    known <- name[one] %in% names(letters)
    if (!all(known)) {
      stop_arg("format", paste0("holds the field {", name[one][!known][1L],
        "}, a letter that names no rank: use ", paste0(names(letters), collapse = ", "),
        ", or rank names."), call)
    }
    name[one] <- unname(letters[name[one]])
  }
  ranks <- unique(name)
  list(ranks = ranks, column = match(name, ranks), literal = literal)
}

# For each candidate of `cand` (lists of string `s`, `row`), the number of
# fields of `high` (string `s`, `level`, `row`) of its string with a
# candidate that is a proper ancestor of it (with `self`, or the candidate
# itself). A subtree is a range of the pre-order: each higher candidate,
# with the end of its subtree found once per distinct row, covers a range of its string's candidates sorted by tree
# position, found by two binary searches; the covers are summed through one
# difference table. Subtrees nest or are apart, so of a field's candidates
# only the ranges not inside another of the same field count, and each
# candidate is counted at most once per field.
field_agreement <- function(tx, cand, high, n, self = FALSE) {
  nc <- length(cand$s)
  if (!nc || !length(high$s)) return(integer(nc))
  position <- tx$position
  span <- length(position) + 1
  oc <- order(cand$s, position[cand$row], method = "radix")
  key <- cand$s[oc] * span + position[cand$row[oc]]
  ua <- unique(high$row)
  last <- subtree_ends(tx, ua)[match(high$row, ua)]
  base <- high$s * span
  lo <- findInterval(base + position[high$row] - if (self) 0.5 else 0, key) + 1L
  hi <- findInterval(base + last, key)
  some <- which(hi >= lo)
  if (!length(some)) return(integer(nc))
  lo <- lo[some]
  hi <- hi[some]
  field <- high$s[some] * (max(high$level) + 1) + high$level[some]
  o <- order(field, lo, -hi, method = "radix")
  lo <- lo[o]
  hi <- hi[o]
  field <- field[o]
  k <- length(lo)
  # A range inside an earlier one of its field ends at or before the
  # furthest end so far in that field.
  outer <- rep.int(TRUE, k)
  if (k > 1L) {
    g <- cumsum(c(TRUE, field[-1L] != field[-k]))
    reach <- cummax(g * (nc + 1) + hi)
    b <- 2:k
    outer[b] <- g[b] != g[b - 1L] | hi[b] > reach[b - 1L] - g[b] * (nc + 1)
  }
  lo <- lo[outer]
  hi <- hi[outer]
  cover <- cumsum(tabulate(lo, nc + 1L) - tabulate(hi + 1L, nc + 1L))[seq_len(nc)]
  score <- integer(nc)
  score[oc] <- cover
  score
}

# The ranks that each prefix letter stands for: "k__" is QIIME's top rank,
# NCBI's superkingdom or domain.
prefix_ranks <- list(r = "realm", d = c("domain", "superkingdom"), sk = "superkingdom",
  k = c("kingdom", "superkingdom", "domain"), p = "phylum", c = "class", o = "order",
  f = "family", g = "genus", s = "species", t = "strain")

# Whether each candidate's rank (of the taxonomy's row `row`) is one that
# its field's prefix names (`letter`, an index into prefix_ranks, NA for
# none): a lookup in a table of letters by the ranks the taxonomy holds.
prefix_agrees <- function(tx, letter, row) {
  held <- held_ranks(tx)
  low <- tolower(held)
  table <- vapply(prefix_ranks, function(r) low %in% r, logical(length(held)))
  dim(table) <- c(length(held), length(prefix_ranks))
  ok <- !is.na(letter)
  out <- logical(length(row))
  out[ok] <- table[cbind(match(tx$rank[row[ok]], held), letter[ok])]
  out
}

taxon_resolve <- function(x, lineages, sep = ";") {
  call <- sys.call()
  if (!has_names(x)) {
    stop_arg("x", paste0("must be a taxdump with names (read_taxdump() of a dump with ",
      "names.dmp), not ", if (is_taxdump(x)) "one without names" else describe(x), "."),
      call)
  }
  tx <- as_taxonomy(x, "x", call)
  env <- index_open(x, "x", call)
  q <- query_names(lineages, "lineages", call)
  sep <- check_string(sep, "sep", call)
  if (!nzchar(sep)) stop_arg("sep", "must not be empty.", call)
  u <- unique(q)
  r <- resolve_distinct(tx, env, u, sep)
  at <- match(q, u)
  structure(list(tax_id = r$tax_id[at], rank = tx$rank[r$row[at]], level = r$level[at],
    name = r$name[at], ambiguous = r$ambiguous[at], conflict = r$conflict[at]),
    class = "data.frame", row.names = .set_row_names(length(q)))
}

# taxon_resolve() of the distinct strings `u`: for each, the row, tax id,
# field number (`level`) and matched text of its deepest field that names a
# taxon under every field above it, whether several candidates of that
# field were equally borne out by the higher fields, and the first field
# below it that names a taxon outside them (`conflict`, as written).
resolve_distinct <- function(tx, env, u, sep) {
  n <- length(u)
  parts <- strsplit(u, sep, fixed = TRUE)
  nf <- lengths(parts)
  s <- rep.int(seq_len(n), nf)
  level <- sequence(nf)
  field <- unlist(parts, use.names = FALSE)
  keep <- which(!is.na(field))
  text <- rep.int("", length(field))
  if (length(keep)) {
    fu <- unique(field[keep])
    text[keep] <- clean_text(fu, light = TRUE)[match(field[keep], fu)]
  }
  # Greengenes gives a species by its epithet alone ("g__Escherichia;
  # s__coli", "s__D168"): a one-word species field after a named one is
  # read with the name before it. (Without the prefix a one-word field in
  # lower case may be a name of its own, as Greengenes' class "koll11".)
  epithet <- which(level > 1L & grepl("s__", field, fixed = TRUE))
  epithet <- epithet[grepl("^[ \t]*s__", field[epithet], perl = TRUE, useBytes = TRUE) &
    !grepl(" ", text[epithet], fixed = TRUE) & nzchar(text[epithet])]
  if (length(epithet)) {
    before <- text[epithet - 1L]
    join <- nzchar(before)
    text[epithet[join]] <- paste(before[join], text[epithet[join]])
  }
  out <- list(row = rep.int(NA_integer_, n), tax_id = rep.int(NA_integer_, n),
    level = rep.int(NA_integer_, n), name = rep.int(NA_character_, n),
    ambiguous = logical(n), conflict = rep.int(NA_character_, n))
  keep <- which(nzchar(text))
  if (!length(keep)) return(out)
  tu <- unique(text[keep])
  cm <- clean_match(env, tu)
  pairs <- match_pairs(env, cm)
  # A fill for a missing rank ("unclassified Escherichia species") names no
  # taxon: it is not cut down to a name that would.
  filler <- which(!is.na(cm$dropped) & nzchar(cm$dropped))
  filler <- filler[startsWith(tolower(tu[filler]), "unclassified ")]
  row <- taxonomy_rows(tx, pairs$tax_id)
  ok <- !is.na(row) & !pairs$query %in% filler
  pq <- pairs$query[ok]
  prow <- row[ok]
  psci <- pairs$scientific[ok]
  # One candidate per field text and taxon, a scientific match first.
  o <- order(pq, prow, !psci, method = "radix")
  o <- o[!duplicated(pq[o] * (length(tx$tax_id) + 1) + prow[o])]
  pq <- pq[o]
  prow <- prow[o]
  psci <- psci[o]
  ncand <- tabulate(pq, length(tu))
  cstart <- cumsum(ncand) - ncand + 1L

  # The fields that have candidates, in string order, each string's fields
  # in order; the last of each string is its deepest.
  ot <- match(text[keep], tu)
  has <- ncand[ot] > 0L
  os <- s[keep][has]
  olevel <- level[keep][has]
  ofield <- keep[has]
  ot <- ot[has]
  if (!length(os)) return(out)
  expand <- function(i) {
    j <- sequence(ncand[ot[i]], from = cstart[ot[i]])
    list(s = rep.int(os[i], ncand[ot[i]]), level = rep.int(olevel[i], ncand[ot[i]]),
      row = prow[j], sci = psci[j], occ = rep.int(i, ncand[ot[i]]))
  }
  # The prefix letter of each field ("p" of "p__Actinobacteria").
  prefix <- sub("^[ \t]*([A-Za-z]{1,2})__.*$|^.*$", "\\1", field[ofield], perl = TRUE,
    useBytes = TRUE)
  letter <- match(tolower(prefix), names(prefix_ranks))
  tid <- tx$tax_id
  # The higher fields are trusted over a deeper one that contradicts them:
  # a string's answer comes from its deepest field with a candidate under a
  # candidate of every field above it. Each round decides the strings left
  # by their deepest field still in play, and a string whose best candidate
  # there lies outside some field above it drops that field for the next
  # round (the top field, with none above it, always holds).
  alive <- rep.int(TRUE, length(os))
  todo <- rep.int(TRUE, n)
  repeat {
    live <- which(alive & todo[os])
    deepest <- live[!duplicated(os[live], fromLast = TRUE)]
    higher <- live[!(live %in% deepest)]
    cand <- expand(deepest)
    # Each candidate's agreement: the number of higher fields with a
    # candidate among its ancestors. A candidate itself does not count:
    # where a name is a phylum and a class ("Deferribacteres;
    # Deferribacteres"), the class agrees with the phylum above it, the
    # phylum not with itself.
    high <- expand(higher)
    agree <- field_agreement(tx, cand, high, n)
    # Then whether the candidate has the rank that the field's prefix names
    # ("p__Actinobacteria", where Greengenes has a phylum and a class of
    # that name, both in Bacteria).
    score <- 2L * agree + prefix_agrees(tx, letter[cand$occ], cand$row)
    # The best of each string: most agreement, then a scientific name, then
    # the smallest tax id; a tie in agreement makes the choice ambiguous.
    ctid <- tid[cand$row]
    o <- order(cand$s, -score, !cand$sci, ctid, method = "radix")
    best <- o[!duplicated(cand$s[o])]
    top <- score[best][match(cand$s, cand$s[best])]
    tied <- tabulate(cand$s[score == top], n)
    si <- cand$s[best]
    out$row[si] <- cand$row[best]
    out$tax_id[si] <- ctid[best]
    out$level[si] <- cand$level[best]
    out$name[si] <- cm$matched[ot[deepest]][match(si, os[deepest])]
    out$ambiguous[si] <- tied[si] > 1L
    # A field that names a taxon of a field above it ("g__Homonyma;
    # s__Homonyma sp. 12", read as the genus) does not contradict it.
    within <- field_agreement(tx, lapply(cand, `[`, best), high, n, self = TRUE)
    short <- within < tabulate(os[higher], n)[si]
    if (!any(short)) break
    bad <- si[short]
    drop <- deepest[os[deepest] %in% bad]
    alive[drop] <- FALSE
    out$conflict[os[drop]] <- trimws(field[ofield[drop]])
    todo <- logical(n)
    todo[bad] <- TRUE
  }
  out
}
