# A taxdump from lineage tables, the form in which GTDB, SILVA, Greengenes,
# PR2, UNITE and QIIME 2 ship their taxonomies: a key per row (a genome
# accession, a feature id) and its lineage, "d__Bacteria;p__...;s__...".
#
# The input (a file, a vector of strings, a data frame or matrix) becomes
# keys and lineage strings, or keys and a table of one column per rank
# (lineage_input()); the distinct strings are split into fields and each
# distinct field cleaned once (lineage_fields()); the tree is made one
# depth at a time, a taxon being its parent and its rank and name
# (lineage_tree()); stable_ids.R gives the tax ids; the tables are written
# as dump files into a temporary folder and read back with read_taxdump(),
# so that the result is checked as any dump is.

# The rank of each prefix: GTDB's and QIIME's letters, SILVA's levels in
# QIIME (D_0__ to D_6__), and the ranks that taxon_lineage_string() writes
# in full ("subspecies__", "no_rank__").
lineage_letters <- c(r = "realm", d = "domain", sk = "superkingdom", k = "kingdom",
  p = "phylum", c = "class", o = "order", f = "family", g = "genus", s = "species",
  t = "strain")
lineage_levels <- c("domain", "phylum", "class", "order", "family", "genus", "species")
lineage_prefix <- "^([A-Za-z]{1,2}|[A-Za-z]_[0-9]{1,2}|[a-z]+(?:_[a-z]+)*)__"

# The ranks that a column of a rank table may be named by.
lineage_rank_words <- c("realm", "domain", "superkingdom", "kingdom", "subkingdom",
  "superphylum", "phylum", "subphylum", "superclass", "class", "subclass", "superorder",
  "order", "suborder", "superfamily", "family", "subfamily", "tribe", "genus", "subgenus",
  "species", "subspecies", "strain")

# The ranks that no rank stands for: a field without a prefix is of no rank.
lineage_no_rank <- "no rank"

read_lineages <- function(x, keys = NULL, sep = ";", ranks = NULL, previous = NULL) {
  call <- sys.call()
  sep <- check_string(sep, "sep", call)
  if (!nzchar(sep)) stop_arg("sep", "must not be empty.", call)
  ranks <- check_character(ranks, "ranks", null_ok = TRUE, na_ok = FALSE, call = call)
  input <- lineage_input(x, keys, call)
  if (is.null(input$table)) {
    f <- lineage_fields(input$lineage, sep, ranks, call)
  } else {
    f <- lineage_table_fields(input$table, call)
  }
  tree <- lineage_tree(f, input$key, input$row_rank)
  got <- stable_ids(tree$nodes, input$key, tree$key_node, previous, call)
  lineage_taxdump(tree, got, input, call)
}

# The tax id of each key of a taxdump built by read_lineages(), NA for a
# key it does not hold.
key_tax_ids <- function(x, keys) {
  call <- sys.call()
  held <- x[["keys"]]
  if (!is_taxdump(x) || !is.data.frame(held) || !is.character(held$key) ||
    !is.integer(held$tax_id)) {
    stop_arg("x", paste0("must be a taxdump built by read_lineages(), with its keys, not ",
      describe(x), "."), call)
  }
  keys <- check_character(key_text(keys), "keys", call = call)
  held$tax_id[match(keys, held$key)]
}

# Keys as text: a factor as its labels, numbers as they are written
# ("100000", not "1e+05").
key_text <- function(keys) {
  if (is.factor(keys)) return(as.vector(keys, "character"))
  if (is.numeric(keys) && !is.object(keys)) {
    text <- format(keys, scientific = FALSE, trim = TRUE, digits = 15L)
    text[is.na(keys)] <- NA_character_
    return(text)
  }
  keys
}

# ---------------------------------------------------------------------------
# The input: keys with lineage strings (`lineage`), or with a table of one
# column per rank (`table`, its column names the ranks); SILVA's taxonomy
# files add the rank of each row's own taxon (`row_rank`). `label` says
# where it came from.

lineage_input <- function(x, keys, call) {
  if (is.matrix(x) && !is.data.frame(x)) {
    x <- as.data.frame(x, stringsAsFactors = FALSE)
  }
  if (is.data.frame(x)) {
    out <- lineage_frame(x, call)
    label <- "a data frame"
  } else if (is.character(x) && length(x) == 1L && !is.na(x) && !grepl("[;\n]", x) &&
    file.exists(path.expand(x)) && !dir.exists(path.expand(x))) {
    # Room at once for the strings of the file and of its fields, rather
    # than R's heap grown a fifth per full collection (utils.R).
    heap_reserve(4 * file.size(path.expand(x)))
    out <- lineage_file(path.expand(x), call)
    label <- normalizePath(path.expand(x))
  } else if (is.character(x) || is.factor(x)) {
    lineage <- as.vector(x, "character")
    key <- names(x)
    if (is.null(key)) key <- as.character(seq_along(lineage))
    out <- list(key = key, lineage = lineage)
    label <- "lineage strings"
  } else {
    stop_arg("x", paste0("must be a file of lineages, a character vector of lineage ",
      "strings, or a data frame, not ", describe(x), "."), call)
  }
  if (!is.null(keys)) {
    keys <- check_character(key_text(keys), "keys", na_ok = FALSE, call = call)
    if (length(keys) != length(out$key)) {
      stop_arg("keys", paste0("must have one key per lineage (", length(out$key), "), not ",
        length(keys), "."), call)
    }
    out$key <- keys
  }
  out$key[is.na(out$key)] <- ""
  if (anyDuplicated(out$key)) {
    dup <- unique(out$key[duplicated(out$key)])
    abort(paste0("the lineages have keys that repeat: ", some_values(dup), "."), "input",
      call)
  }
  out$label <- label
  out
}

# A data frame: one column per rank (two or more columns named by ranks,
# the keys in the one other character column or the row names), or a
# column of lineage strings (named Taxon, taxonomy or lineage, else the
# first character column) with the keys in the first other column.
lineage_frame <- function(x, call) {
  nm <- names(x)
  low <- tolower(trimws(nm))
  text <- vapply(x, function(col) is.character(col) || is.factor(col), NA)
  row_keys <- row.names(x)
  is_rank <- low %in% lineage_rank_words
  if (sum(is_rank) >= 2L) {
    other <- which(!is_rank & text)
    key <- if (length(other) == 1L) as.vector(x[[other]], "character") else row_keys
    table <- lapply(x[is_rank], function(col) as.vector(col, "character"))
    names(table) <- low[is_rank]
    return(list(key = key, table = table))
  }
  col <- match(TRUE, low %in% c("taxon", "taxonomy", "lineage"))
  if (is.na(col)) col <- match(TRUE, text)
  if (is.na(col)) {
    stop_arg("x", "is a data frame without a column of lineage strings nor rank columns.",
      call)
  }
  rest <- setdiff(seq_along(x), col)
  key <- if (length(rest)) as.vector(x[[rest[1L]]], "character") else row_keys
  list(key = key, lineage = as.vector(x[[col]], "character"))
}

# A file: GTDB's "key<TAB>lineage" (and Greengenes'), QIIME 2's table with
# its header ("Feature ID<TAB>Taxon<TAB>Confidence", "#q2:" lines), SILVA's
# taxonomy file ("path;<TAB>id<TAB>rank<TAB>..."), or one lineage a line
# (the keys their row numbers). The first lines say which; scan() then
# reads the columns needed, the others dropped, a missing one empty (and
# so no lineage). Compressed files are read as they are.
lineage_file <- function(path, call) {
  fail <- function(e) abort(paste0("cannot read '", path, "': ", conditionMessage(e)),
    "input", call)
  first <- tryCatch(readLines(path, n = 20L, warn = FALSE, encoding = "UTF-8"), error = fail)
  first <- sub("\r$", "", first)
  bom <- length(first) > 0L && startsWith(first[1L], "\ufeff")
  if (bom) first[1L] <- substring(first[1L], 2L)
  data <- which(nzchar(first) & !startsWith(first, "#q2:"))
  if (!length(data)) abort(paste0("'", path, "' holds no lineage."), "input", call)
  head <- strsplit(first[data[1L]], "\t", fixed = TRUE)[[1L]]
  low <- tolower(trimws(head))
  col <- match(TRUE, low %in% c("taxon", "taxonomy", "lineage"))
  skip <- data[1L] - 1L
  if (!is.na(col)) {
    skip <- data[1L]
  } else {
    col <- if (length(head) > 1L) 2L else 1L
  }
  silva <- length(head) >= 3L && endsWith(head[1L], ";") && grepl("^[0-9]+$", head[2L])
  k <- max(col, if (silva) 3L else 1L)
  cols <- tryCatch(scan(path, what = rep(list(""), k), sep = "\t", quote = "",
    comment.char = "", skip = skip, fill = TRUE, flush = TRUE, quiet = TRUE,
    na.strings = character(0), strip.white = FALSE, encoding = "UTF-8"), error = fail)
  # A byte-order mark (as spreadsheets write one) is no part of the first key.
  if (bom && skip == 0L && length(cols[[1L]])) {
    cols[[1L]][1L] <- substring(cols[[1L]][1L], 2L)
  }
  drop <- which(startsWith(cols[[1L]], "#q2:"))
  if (length(drop)) cols <- lapply(cols, function(v) v[-drop])
  last <- cols[[k]]
  if (any(endsWith(last, "\r"))) cols[[k]] <- sub("\r$", "", last)
  if (silva) {
    return(list(key = cols[[2L]], lineage = cols[[1L]], row_rank = trimws(cols[[3L]])))
  }
  key <- if (col == 1L) as.character(seq_along(cols[[1L]])) else cols[[1L]]
  list(key = key, lineage = cols[[col]])
}

# ---------------------------------------------------------------------------
# The fields: for each lineage (`s`, numbered as the distinct strings are,
# `string` for each row), its kept fields in order with rank and name.

# The fields of lineage strings split at `sep`: blanks around each field and
# its prefix trimmed, runs of blanks made one space, empty fields (nothing,
# or a prefix alone) dropped, so that a trailing separator is nothing.
lineage_fields <- function(lineage, sep, ranks, call) {
  u <- unique(lineage)
  bad <- is.na(u) | grepl("\n", u, fixed = TRUE) | grepl("\r", u, fixed = TRUE)
  if (any(bad)) {
    abort(paste0("these rows are not lineages (NA or a line break): row ",
      some_values(which(lineage %in% u[bad])), "."), "input", call)
  }
  parts <- strsplit(u, sep, fixed = TRUE)
  nf <- lengths(parts)
  s <- rep.int(seq_along(u), nf)
  level <- sequence(nf)
  raw <- unlist(parts, use.names = FALSE)
  fu <- unique(raw)
  cleaned <- field_clean(fu)
  at <- match(raw, fu)
  rank <- cleaned$rank[at]
  name <- cleaned$name[at]
  plain <- is.na(rank)
  if (any(plain)) {
    rank[plain] <- if (length(ranks)) ranks[level[plain]] else lineage_no_rank
    rank[is.na(rank)] <- lineage_no_rank
  }
  lineage_kept(list(s = s, rank = rank, name = name), length(u), match(lineage, u), call)
}

# The rank (NA without a prefix) and name of each distinct field. Most
# fields have a one-letter prefix and no stray blanks: each step runs on
# the fields that it changes, found by fixed-text tests, and the prefix
# pattern only on the fields with "__" that are not of one letter.
field_clean <- function(fu) {
  rx <- function(pattern, by, s) gsub(pattern, by, s, perl = TRUE, useBytes = TRUE)
  enc <- Encoding(fu)
  blank <- function(s) startsWith(s, " ") | startsWith(s, "\t") | endsWith(s, " ") |
    endsWith(s, "\t")
  s <- fu
  at <- which(blank(s))
  if (length(at)) s[at] <- rx("^[ \t]+|[ \t]+$", "", s[at])
  rank <- rep.int(NA_character_, length(s))
  cut <- integer(length(s))
  one <- which(substr(s, 2L, 3L) == "__")
  letter <- substr(s[one], 1L, 1L)
  known <- !is.na(lineage_letters[tolower(letter)])
  one <- one[known]
  rank[one] <- unname(lineage_letters[tolower(letter[known])])
  cut[one] <- 3L
  other <- which(is.na(rank) & grepl("__", s, fixed = TRUE))
  other <- other[grepl(lineage_prefix, s[other], perl = TRUE, useBytes = TRUE)]
  if (length(other)) {
    pre <- regmatches(s[other], regexpr(lineage_prefix, s[other], perl = TRUE,
      useBytes = TRUE))
    word <- sub("__$", "", pre)
    r <- unname(lineage_letters[tolower(word)])
    level <- grepl("^[A-Za-z]_[0-9]+$", word)
    r[level] <- lineage_levels[as.integer(sub("^._", "", word[level])) + 1L]
    long <- is.na(r) & nchar(word) > 2L & !level
    r[long] <- gsub("_", " ", word[long], fixed = TRUE)
    r[is.na(r)] <- lineage_no_rank
    rank[other] <- r
    cut[other] <- nchar(pre, "bytes")
  }
  at <- which(cut > 0L)
  s[at] <- substring(s[at], cut[at] + 1L)
  at <- which(blank(s) | grepl("  ", s, fixed = TRUE) | grepl("\t", s, fixed = TRUE))
  if (length(at)) s[at] <- rx("[ \t]+", " ", rx("^[ \t]+|[ \t]+$", "", s[at]))
  list(rank = rank, name = marked(s, enc))
}

# The fields of a table of one column per rank: values with a prefix lose
# it (the column says the rank), NA and empty values are dropped.
lineage_table_fields <- function(table, call) {
  k <- length(table)
  n <- length(table[[1L]])
  raw <- unlist(table, use.names = FALSE)
  raw[is.na(raw)] <- ""
  bad <- which(grepl("[\n\r]", raw))
  if (length(bad)) {
    abort(paste0("these rows are not lineages (a line break in a field): row ",
      some_values(unique((bad - 1L) %% n + 1L)), "."), "input", call)
  }
  fu <- unique(raw)
  name <- field_clean(fu)$name[match(raw, fu)]
  # Row by row, the ranks in column order.
  o <- as.vector(t(matrix(seq_along(raw), n, k)))
  f <- list(s = rep.int(seq_len(n), rep.int(k, n)), rank = rep(names(table), n),
    name = name[o])
  lineage_kept(f, n, seq_len(n), call)
}

# The fields kept (a name), a one-word species joined to the genus before
# it ("g__Escherichia;s__coli" is Escherichia coli) unless it starts with
# the genus and an underscore, as UNITE writes it; each lineage's last
# field marked; a lineage without a field, or with a rank twice, is an
# error. `string` numbers each row's lineage.
lineage_kept <- function(f, n, string, call) {
  keep <- nzchar(f$name)
  f <- lapply(f, function(v) v[keep])
  m <- length(f$s)
  if (m > 1L) {
    prev <- c(FALSE, f$s[-1L] == f$s[-m])
    join <- which(f$rank == "species")
    join <- join[join > 1L & !grepl(" ", f$name[join], fixed = TRUE)]
    join <- join[prev[join] & f$rank[join - 1L] == "genus"]
    # UNITE writes the species whole, with an underscore: "s__Penicillium_chrysogenum".
    join <- join[!startsWith(f$name[join], paste0(f$name[join - 1L], "_"))]
    f$name[join] <- paste(f$name[join - 1L], f$name[join])
  }
  empty <- which(tabulate(f$s, n) == 0L)
  if (length(empty)) {
    abort(paste0("these rows are not lineages (no field names a taxon): row ",
      some_values(which(string %in% empty)), "."), "input", call)
  }
  named <- !f$rank %in% c(lineage_no_rank, "clade")
  rank_code <- match(f$rank, unique(f$rank))
  twice <- named & duplicated(f$s * (max(rank_code) + 1) + rank_code)
  if (any(twice)) {
    abort(paste0("these rows are not lineages (a rank twice): row ",
      some_values(which(string %in% unique(f$s[twice]))), "."), "input", call)
  }
  f$string <- string
  f
}

# ---------------------------------------------------------------------------
# The tree: taxa (`nodes`: parent, the index of the parent taxon or 0 under
# the root; rank, name, depth below the root, path) made one depth at a
# time, a taxon of each distinct parent and field; the taxon of each key
# (`key_node`), the deepest of its lineage. SILVA's rank of a row's own
# taxon replaces the rank of no rank of its last field.
lineage_tree <- function(f, key, row_rank) {
  m <- length(f$s)
  depth <- sequence(tabulate(f$s, max(f$s)))
  pair <- match(f$name, f$name) * (m + 1) + match(f$rank, f$rank)
  fid <- match(pair, pair)
  node <- integer(m)
  parent <- integer(0)
  field_of <- integer(0)
  span <- m + 1
  for (d in seq_len(max(depth))) {
    at <- which(depth == d)
    up <- if (d == 1L) integer(length(at)) else node[at - 1L]
    code <- up * span + fid[at]
    u <- !duplicated(code)
    first <- at[u]
    ids <- length(parent) + seq_along(first)
    node[at] <- ids[match(code, code[u])]
    parent <- c(parent, up[u])
    field_of <- c(field_of, first)
  }
  last <- which(!duplicated(f$s, fromLast = TRUE))
  key_node <- node[last][match(f$string, f$s[last])]
  nodes <- list(parent = parent, rank = f$rank[field_of], name = f$name[field_of],
    depth = depth[field_of])
  if (!is.null(row_rank)) {
    given <- nzchar(row_rank) & !is.na(row_rank)
    nodes$rank[key_node[given]] <- row_rank[given]
  }
  list(nodes = nodes, key_node = key_node)
}

# The taxdump: the root (tax id 1) and the taxa, written as dump files into
# a temporary folder and read back, with the keys and where it came from.
lineage_taxdump <- function(tree, got, input, call) {
  nodes <- tree$nodes
  id <- got$id
  parent_id <- c(1L, id)[nodes$parent + 1L]
  tax_id <- c(1L, id)
  o <- order(tax_id, method = "radix")
  name <- c("root", nodes$name)
  bad <- which(grepl("\t|", name, fixed = TRUE))
  if (length(bad)) {
    abort(paste0("names may not hold a tab and a bar: ", some_values(name[bad]), "."),
      "input", call)
  }
  tmp <- tempfile("morvane-lineages-")
  dir.create(tmp)
  on.exit(remove_made(tmp), add = TRUE)
  dump_write_tables(tmp, list(tax_id = tax_id[o], parent = c(1L, parent_id)[o],
    rank = c(lineage_no_rank, nodes$rank)[o], named = TRUE, name_id = tax_id[o],
    name = name[o], name_sci = rep.int(TRUE, length(o)),
    merged_old = got$merged$old_tax_id, merged_new = got$merged$new_tax_id,
    deleted = sort(got$deleted)))
  x <- read_taxdump(tmp)
  x$source <- input$label
  x$release <- read_release(input$label, archive = FALSE)
  x$names$file <- input$label
  x$keys <- data.frame(key = input$key, tax_id = id[tree$key_node],
    stringsAsFactors = FALSE)
  x
}
