# Lineage strings out (taxon_lineage_string()) and back in (taxon_resolve()).

# The sample dump, or one whose nodes and names are given as extra lines.
lineage_dump <- function(nodes = character(0), names = character(0), env = parent.frame()) {
  dir <- withr::local_tempfile(.local_envir = env)
  dir.create(dir)
  writeLines(c(readLines(sample_file("nodes.dmp")), nodes), file.path(dir, "nodes.dmp"))
  writeLines(c(readLines(sample_file("names.dmp"), encoding = "UTF-8"), names),
    file.path(dir, "names.dmp"), useBytes = TRUE)
  read_taxdump(dir)
}

# The lineage string of one tax id, from a walk up the parent links: for
# each rank, the name of the lowest taxon of that rank on the way.
ref_lineage_string <- function(col, sci, id, ranks, prefixes, sep = ";") {
  path <- rev(ref_lineage(col$tax_id, col$parent, id))
  if (anyNA(path)) return(NA_character_)
  r <- tolower(col$rank[match(path, col$tax_id)])
  vals <- vapply(ranks, function(k) {
    at <- match(k, r)
    if (is.na(at)) "" else sci[[as.character(path[at])]]
  }, "")
  paste0(prefixes, vals, collapse = sep)
}

sci_names <- function(path) {
  cols <- read_dmp(path, c("integer", "character", "character", "character"))
  keep <- cols[[4]] == "scientific name"
  stats::setNames(as.list(cols[[2]][keep]), cols[[1]][keep])
}

test_that("lineage strings equal those of a walk up the tree, and resolve back", {
  x <- lineage_dump()
  col <- nodes_columns(sample_file("nodes.dmp"))
  sci <- sci_names(sample_file("names.dmp"))
  ids <- c(col$tax_id, NA, 77L)
  # GTDB's seven fields by default: the dump's kingdoms only when asked for.
  ranks <- c("superkingdom", "phylum", "class", "order", "family", "genus", "species")
  prefixes <- c("d__", "p__", "c__", "o__", "f__", "g__", "s__")
  want <- vapply(ids, function(i) ref_lineage_string(col, sci, i, ranks, prefixes), "")
  got <- taxon_lineage_string(x, ids)
  expect_identical(got, want)
  expect_identical(got[col$tax_id == 562], paste0("d__Bacteria;p__Pseudomonadota;",
    "c__Gammaproteobacteria;o__Enterobacterales;f__Enterobacteriaceae;g__Escherichia;",
    "s__Escherichia coli"))
  expect_identical(taxon_lineage_string(x, ids, prefix = FALSE, sep = "|"),
    vapply(ids, function(i) ref_lineage_string(col, sci, i, ranks, "", "|"), ""))
  eight <- append(ranks, "kingdom", 1L)
  mine <- c("D:", "K:", "P:", "C:", "O:", "F:", "G:", "S:")
  expect_identical(taxon_lineage_string(x, ids, ranks = eight, prefix = mine),
    vapply(ids, function(i) ref_lineage_string(col, sci, i, eight, mine), ""))
  expect_identical(taxon_lineage_string(x, 9606, ranks = eight), paste0("d__Eukaryota;",
    "k__Metazoa;p__;c__;o__;f__Hominidae;g__Homo;s__Homo sapiens"))

  # Back: each taxon of a major rank resolves to itself; the others to
  # their lowest ancestor of a major rank.
  major <- col$rank %in% ranks
  expect_identical(taxon_resolve(x, got[seq_along(col$tax_id)][major])$tax_id, col$tax_id[major])
  # ... from other spellings too: QIIME's "; " and spaces after prefixes,
  # no prefixes, fills for the missing ranks, a template.
  ids <- col$tax_id[major]
  variants <- list(
    gsub(";", "; ", gsub("__", "__ ", taxon_lineage_string(x, ids))),
    taxon_lineage_string(x, ids, prefix = FALSE, sep = "|"),
    taxon_lineage_string(x, ids, fill = TRUE),
    taxon_lineage_string(x, ids, format = "{K}/{phylum}/{class}/{o}/{f}/{g}/{s}"))
  seps <- c(";", "|", ";", "/")
  for (i in seq_along(variants)) {
    expect_identical(taxon_resolve(x, variants[[i]], sep = seps[i])$tax_id, ids, info = i)
  }
})

test_that("missing ranks are empty or filled; templates place their fields", {
  x <- lineage_dump()
  expect_identical(taxon_lineage_string(x, c(9606, 561), ranks = c("phylum", "family", "genus"),
    fill = TRUE), c("p__;f__Hominidae;g__Homo",
    "p__Pseudomonadota;f__Enterobacteriaceae;g__Escherichia"))
  expect_identical(taxon_lineage_string(x, c(543, 4932), ranks = c("kingdom", "family", "genus", "species"),
    fill = TRUE), c(paste0("k__;f__Enterobacteriaceae;g__unclassified Enterobacteriaceae genus;",
    "s__unclassified Enterobacteriaceae species"),
    "k__Fungi;f__unclassified Fungi family;g__Saccharomyces;s__Saccharomyces cerevisiae"))
  expect_identical(taxon_lineage_string(x, 543, ranks = c("family", "genus"), fill = "NA"),
    "f__Enterobacteriaceae;g__NA")
  expect_identical(taxon_lineage_string(x, c(562, 9606, NA), format = "{K}: {genus} ({s})"),
    c("Bacteria: Escherichia (Escherichia coli)", "Eukaryota: Homo (Homo sapiens)", NA))
  expect_identical(taxon_lineage_string(x, 562, format = "d__{K};g__{g};g2__{g}"),
    "d__Bacteria;g__Escherichia;g2__Escherichia")
  # Without names, tax ids.
  expect_identical(taxon_lineage_string(x$taxonomy, 562, ranks = c("genus", "species")),
    "g__561;s__562")
  expect_identical(taxon_lineage_string(x, integer(0)), character(0))
  cases <- list(
    list(quote(taxon_lineage_string(x, 562, format = "genus")), "`format` holds no field"),
    list(quote(taxon_lineage_string(x, 562, format = "{q}")), "`format` holds the field \\{q\\}"),
    list(quote(taxon_lineage_string(x, 562, format = "{tribe}")), "`format` holds \"tribe\", a rank that the taxonomy does not hold"),
    list(quote(taxon_lineage_string(x, 562, format = "{}")), "`format` holds an empty field"),
    list(quote(taxon_lineage_string(x, 562, "genus", format = "{g}")), "`ranks` must be NULL"),
    list(quote(taxon_lineage_string(x, 562, "genus", prefix = c("a", "b"))),
      "`prefix` must be TRUE, FALSE or a character vector of one prefix per rank \\(1\\)"),
    list(quote(taxon_lineage_string(x, 562, fill = NA)), "`fill` must be TRUE, FALSE or"),
    list(quote(taxon_lineage_string(x, 562, sep = NA_character_)), "`sep` must be a single string"),
    list(quote(taxon_resolve(x$taxonomy, "Bacteria")), "`x` must be a taxdump with names"),
    list(quote(taxon_resolve(x, 1)), "`lineages` must be a character vector"),
    list(quote(taxon_resolve(x, "a", sep = "")), "`sep` must not be empty"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]),
    class = "morvane_error_argument")
})

test_that("repeated tax ids get the strings that each gets alone", {
  x <- lineage_dump()
  col <- nodes_columns(sample_file("nodes.dmp"))
  ids <- sample(c(col$tax_id, NA, 77L), 3000, TRUE)
  u <- unique(ids)
  options <- list(list(), list(fill = TRUE), list(fill = "?", prefix = FALSE),
    list(format = "{K}/{g} ({s})"), list(ranks = c("species", "phylum")))
  for (opt in options) {
    alone <- vapply(u, function(i) do.call(taxon_lineage_string, c(list(x, i), opt)), "")
    expect_identical(do.call(taxon_lineage_string, c(list(x, ids), opt)), alone[match(ids, u)],
      info = deparse(opt))
  }
})

test_that("a homonym is chosen by the higher names of the string", {
  # "Homonyma" is a genus under Enterobacteriaceae and one under Hominidae;
  # "Homonyma alba" a species of the first.
  x <- lineage_dump(
    c("1000\t|\t543\t|\tgenus\t|", "1001\t|\t9604\t|\tgenus\t|", "1002\t|\t1000\t|\tspecies\t|"),
    c("1000\t|\tHomonyma\t|\tHomonyma <bacteria>\t|\tscientific name\t|",
      "1001\t|\tHomonyma\t|\tHomonyma <primates>\t|\tscientific name\t|",
      "1002\t|\tHomonyma alba\t|\t\t|\tscientific name\t|"))
  strings <- c(
    "d__Bacteria;p__Pseudomonadota;c__;o__;f__Enterobacteriaceae;g__Homonyma;s__",
    "d__Eukaryota;k__Metazoa;f__Hominidae;g__Homonyma;s__",
    "k__Metazoa; g__Homonyma",
    "Bacteria;Homonyma",
    "Homonyma",
    "Fungi;Homonyma",
    "g__Homonyma;s__alba",
    "Eukaryota;Homonyma;Homonyma alba",
    "Bacteria;Homonyma;no such species",
    "k__Bacteria;g__Homonyma;s__Homonyma sp. 12",
    "",
    NA)
  got <- taxon_resolve(x, strings)
  # A deeper field under none of its taxa's candidates gives way to the
  # fields above it ("Fungi;Homonyma": no Homonyma is a fungus; "Homonyma
  # alba" is the bacterium's), and is named in `conflict`.
  expect_identical(got$tax_id, c(1000L, 1001L, 1001L, 1000L, 1000L, 4751L, 1002L, 1001L, 1000L,
    1000L, NA, NA))
  expect_identical(got$ambiguous, c(FALSE, FALSE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE,
    FALSE, FALSE, FALSE))
  expect_identical(got$level, c(6L, 4L, 2L, 2L, 1L, 1L, 2L, 2L, 2L, 3L, NA, NA))
  expect_identical(got$conflict, c(NA, NA, NA, NA, NA, "Homonyma", NA, "Homonyma alba", NA, NA,
    NA, NA))
  expect_identical(got$rank[1:3], rep("genus", 3))
  expect_identical(got$name[c(1, 7, 10)], c("Homonyma", "Homonyma alba", "Homonyma"))
  # Repeated strings are answered as each alone.
  many <- sample(strings, 5000, TRUE)
  want <- do.call(rbind, lapply(strings, function(s) taxon_resolve(x, s)))
  expect_identical(taxon_resolve(x, many), want[match(many, strings), ], ignore_attr = TRUE)
})

test_that("Greengenes lineages resolve to their tax ids, homonyms included", {
  nodes <- shared_dump("greengenes", "nodes.dmp")
  names <- shared_dump("greengenes", "names.dmp")
  dir <- withr::local_tempfile()
  dir.create(dir)
  file.copy(c(nodes, names), dir)
  x <- read_taxdump(dir)
  col <- nodes_columns(nodes)
  sci <- sci_names(names)
  ranks <- c("kingdom", "phylum", "class", "order", "family", "genus", "species")
  prefixes <- c("k__", "p__", "c__", "o__", "f__", "g__", "s__")
  set.seed(3)
  ids <- sample(col$tax_id[col$tax_id != 1L], 400)
  # QIIME's form: "k__Bacteria; p__...; s__", the species as its epithet.
  strings <- vapply(ids, function(i) {
    s <- ref_lineage_string(col, sci, i, ranks, prefixes, "; ")
    sub("(g__([^;]+); s__)\\2 ", "\\1", s)
  }, "")
  expect_identical(sum(grepl("; s__[a-z]", strings)) > 10, TRUE)
  got <- taxon_resolve(x, strings)
  expect_identical(got$tax_id, ids)
  expect_false(any(got$ambiguous))
  # A name that is a phylum and a class: each string picks its own.
  twice <- names(which(table(unlist(sci)) > 1))
  expect_true("Actinobacteria" %in% twice)
  expect_identical(taxon_lineage_string(x, got$tax_id, format = "{k}; {p}; {c}; {o}; {f}; {g}; {s}"),
    gsub("[a-z]__", "", vapply(ids, function(i) ref_lineage_string(col, sci, i, ranks, prefixes,
      "; "), "")))
})

# The trusted field of one lineage string, field by field: each field's
# taxon by taxon_id(), the deepest field whose lineage holds the taxa of
# every field above it, and the first field below that one (NA if none).
ref_trusted <- function(x, string) {
  fields <- trimws(strsplit(string, ";", fixed = TRUE)[[1]])
  ids <- suppressWarnings(taxon_id(x, sub("^[a-z]__", "", fields)))
  at <- which(!is.na(ids))
  for (j in rev(seq_along(at))) {
    above <- ids[at[seq_len(j - 1L)]]
    up <- taxon_lineage(x, ids[at[j]], as_names = FALSE)[[1]]
    if (all(above %in% up[-length(up)])) {
      return(list(tax_id = ids[at[j]], level = at[j],
        conflict = if (j < length(at)) fields[at[j + 1L]] else NA_character_))
    }
  }
  list(tax_id = NA_integer_, level = NA_integer_, conflict = NA_character_)
}

test_that("a field outside the fields above it is a conflict, and the higher fields are trusted", {
  x <- lineage_dump()
  cases <- list(
    # string, tax id, level, conflict
    list("d__Eukaryota;p__Pseudomonadota", 2759L, 1L, "p__Pseudomonadota"),
    list("d__Bacteria;p__Pseudomonadota;g__Homo;s__Homo sapiens", 1224L, 2L, "g__Homo"),
    list("d__Bacteria;f__Hominidae;g__Escherichia", 2L, 1L, "f__Hominidae"),
    list("d__Bacteria; g__Escherichia; s__Escherichia coli", 562L, 3L, NA),
    list("k__Fungi;g__Saccharomyces;s__Homo sapiens", 4930L, 2L, "s__Homo sapiens"),
    list("Homo sapiens;Bacteria", 9606L, 1L, "Bacteria"),
    list("d__Bacteria;p__;c__;g__Escherichia", 561L, 4L, NA))
  strings <- vapply(cases, `[[`, "", 1L)
  got <- taxon_resolve(x, strings)
  for (i in seq_along(cases)) {
    want <- cases[[i]]
    expect_identical(got$tax_id[i], want[[2]], info = strings[i])
    expect_identical(got$level[i], want[[3]], info = strings[i])
    expect_identical(got$conflict[i], as.character(want[[4]]), info = strings[i])
  }
  # Shuffled lineages against the field-by-field reference.
  set.seed(5)
  ids <- sample(c(562L, 28901L, 9606L, 4932L, 543L, 9605L), 40, TRUE)
  lineages <- strsplit(taxon_lineage_string(x, ids, prefix = FALSE), ";", fixed = TRUE)
  shuffled <- vapply(lineages, function(f) {
    f <- f[nzchar(f)]
    paste(f[sample(length(f))], collapse = ";")
  }, "")
  got <- taxon_resolve(x, shuffled)
  want <- lapply(shuffled, function(s) ref_trusted(x, s))
  expect_identical(got$tax_id, vapply(want, `[[`, 1L, "tax_id"))
  expect_identical(got$level, vapply(want, `[[`, 1L, "level"))
  expect_identical(got$conflict, vapply(want, `[[`, "", "conflict"))
})

test_that("templates and separators that are not valid text are classed errors", {
  x <- lineage_dump()
  bad <- rawToChar(as.raw(c(0xff, 0x7b)))
  cases <- list(
    list(quote(taxon_lineage_string(x, 562, format = "\xff{genus}")), "`format` is not valid text"),
    list(quote(taxon_lineage_string(x, 562, sep = "\xfe")), "`sep` is not valid text"),
    list(quote(taxon_lineage_string(x, 562, fill = "\xfe")), "`fill` must be"),
    list(quote(taxon_lineage_string(x, 562, "genus", prefix = "\xfe")), "`prefix` must be"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "morvane_error_argument",
      info = deparse(case[[1]]))
  }
  # Valid text in another encoding is fine.
  expect_identical(taxon_lineage_string(x, 562, format = enc2native("\u00e9 {genus}")),
    "\u00e9 Escherichia")
})
