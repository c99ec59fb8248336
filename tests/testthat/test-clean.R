# Names as other databases write them, and the lookups that clean them.

sample_dump <- function() {
  structure(list(taxonomy = read_taxonomy(sample_file("nodes.dmp")),
    names = name_index(sample_file("names.dmp")),
    merged = data.frame(old_tax_id = integer(0), new_tax_id = integer(0)),
    deleted = integer(0), source = "sample"), class = "morvane_taxdump")
}

test_that("clean_names() undoes prefixes, underscores, brackets, quotes and blanks", {
  cases <- c(
    "d__Bacteria" = "Bacteria",
    "k__ Bacteria" = "Bacteria",
    "sk__Bacteria" = "Bacteria",
    "D_5__Escherichia" = "Escherichia",
    "p__Firmicutes_A" = "Firmicutes A",
    "s__Escherichia_coli" = "Escherichia coli",
    "Escherichia_coli" = "Escherichia coli",
    "[Clostridium]" = "Clostridium",
    "g__[Clostridium]" = "Clostridium",
    "\"Homo sapiens\"" = "Homo sapiens",
    "'Homo sapiens'" = "Homo sapiens",
    "\"[Ruminococcus] gnavus\"" = "[Ruminococcus] gnavus",
    "[Ruminococcus] gnavus" = "[Ruminococcus] gnavus",
    "  Homo \t  sapiens " = "Homo sapiens",
    "s__" = "",
    "Candidatus Pelagibacter" = "Candidatus Pelagibacter",
    "a__b" = "b")
  expect_identical(clean_names(names(cases)), unname(cases))
  expect_identical(clean_names(c(NA, "x", NA)), c(NA, "x", NA))
  expect_identical(clean_names(factor(c("g__Homo", "g__Homo"))), c("Homo", "Homo"))
  expect_identical(clean_names(character(0)), character(0))
  u <- clean_names("s__B\u00e4ckerhefe_rot")
  expect_identical(u, "B\u00e4ckerhefe rot")
  expect_identical(Encoding(u), "UTF-8")
  expect_error(clean_names(1:3), "`x` must be a character vector", class = "morvane_error_argument")
})

test_that("spellings from elsewhere find their taxa with clean = TRUE", {
  x <- sample_dump()
  cases <- c(
    "Escherichia coli" = 562L,          # as stored: found at once
    "g__Escherichia" = 561L,
    "s__Escherichia_coli" = 562L,
    "k__ Bacteria" = 2L,
    "D_1__Proteobacteria" = 1224L,      # a synonym
    "\"Homo sapiens\"" = 9606L,
    "[Salmonella]" = 590L,
    "Escherichia coli K-12 substr. MG1655" = 562L,
    "Escherichia_coli_O157:H7 str. Sakai" = 562L,
    "Salmonella sp. ABC123" = 590L,
    "Homo sapiens neanderthalensis" = 9606L,
    "s__B\u00e4ckerhefe var. rot" = 4932L,
    "f__Enterobacteriaceae_A" = 543L,
    "no such taxon" = NA,
    "s__" = NA)
  expect_warning(ids <- taxon_id(x, names(cases), clean = TRUE),
    "^6 names were found only once words were dropped", class = "morvane_warning_dropped")
  expect_identical(ids, unname(cases))
  # Without cleaning only the stored spelling is found.
  expect_identical(taxon_id(x, names(cases)), ifelse(names(cases) == "Escherichia coli", 562L, NA))

  got <- find_taxa(x, c(names(cases), NA), clean = TRUE)
  expect_named(got, c("query", "tax_id", "name", "scientific", "matched", "dropped"))
  expect_identical(got$query, c(names(cases), NA))
  expect_identical(got$tax_id, c(unname(cases), NA))
  row <- match("Escherichia coli K-12 substr. MG1655", got$query)
  expect_identical(unlist(got[row, c("matched", "dropped")], use.names = FALSE),
    c("Escherichia coli", "K-12 substr. MG1655"))
  row <- match("s__B\u00e4ckerhefe var. rot", got$query)
  expect_identical(unlist(got[row, c("matched", "dropped")], use.names = FALSE),
    c("B\u00e4ckerhefe", "var. rot"))
  expect_identical(got$dropped[got$query %in% c("Escherichia coli", "g__Escherichia")], c("", ""))
  expect_identical(got$matched[is.na(got$tax_id)], rep(NA_character_, 3))
  # The rows of a cleaned query are those of the text it matched.
  plain <- find_taxa(x, got$matched[!is.na(got$matched)])
  expect_identical(got[!is.na(got$matched), 2:4], plain[2:4], ignore_attr = TRUE)
  # clean = FALSE keeps the columns of old.
  expect_named(find_taxa(x, "E. coli"), c("query", "tax_id", "name", "scientific"))
  expect_error(find_taxa(x, "E. coli", clean = NA), "`clean` must be TRUE or FALSE",
    class = "morvane_error_argument")
  expect_error(taxon_id(x, "E. coli", clean = "yes"), "`clean` must be TRUE or FALSE",
    class = "morvane_error_argument")
})

test_that("the longest leading run of words equals a word-by-word search", {
  path <- shared_dump("greengenes", "names.dmp")
  index <- name_index(path)
  stored <- read_dmp(path, c("integer", "character"))[[2]]
  set.seed(5)
  junk <- c("sp.", "str.", "K-12", "bacterium", "ABC_1", "var.", "coli")
  q <- vapply(seq_len(300), function(i) {
    paste(c(sample(stored, 1), sample(junk, sample(0:3, 1))), collapse = " ")
  }, "")
  q <- unique(c(q, "uncultured Nitrospira bacterium", "x y z"))
  # One query at a time: drop the last word until the rest is a name.
  ref <- vapply(q, function(s) {
    words <- strsplit(s, " ", fixed = TRUE)[[1]]
    for (k in rev(seq_along(words))) {
      text <- paste(words[seq_len(k)], collapse = " ")
      if (tolower(text) %in% tolower(stored)) return(text)
    }
    NA_character_
  }, "", USE.NAMES = FALSE)
  got <- find_taxa(index, q, clean = TRUE)
  got <- got[!duplicated(got$query), ]
  expect_identical(got$matched, ref)
  expect_identical(!is.na(got$tax_id), !is.na(ref))
})

test_that("clean removes Unicode spaces, curly quotes and final punctuation before any word", {
  cases <- c(
    "Escherichia coli\u00a0" = "Escherichia coli",          # a spreadsheet's no-break space
    "Escherichia\u2009coli" = "Escherichia coli",           # a thin space inside
    "Homo\u00a0\u00a0sapiens\u3000" = "Homo sapiens",
    "\ufeffHomo sapiens" = "Homo sapiens",                  # a byte order mark
    "Homo\u200bsapiens" = "Homosapiens",                    # a space of no width is no space
    "\u201cEscherichia coli\u201d" = "Escherichia coli",
    "\u2018Homo sapiens\u2019" = "Homo sapiens",
    "\u00abHomo sapiens\u00bb" = "Homo sapiens",
    "d\u2019Herelle" = "d'Herelle",
    "Escherichia coli." = "Escherichia coli",
    "Homo sapiens;" = "Homo sapiens",
    "Homo sapiens\u2026" = "Homo sapiens",
    "Escherichia coli ?!" = "Escherichia coli",
    "\"Escherichia coli.\"" = "Escherichia coli",
    "\u201cEscherichia coli\u201d." = "Escherichia coli",
    "s__Escherichia_coli.\u00a0" = "Escherichia coli",
    "[Clostridium] innocuum." = "[Clostridium] innocuum",
    "Bacillus sp." = "Bacillus sp",
    "E. coli" = "E. coli",                                  # a full stop inside stays
    "." = "")
  got <- clean_names(names(cases))
  expect_identical(got, unname(cases))
  expect_identical(Encoding(got[1]), "unknown")  # ASCII after cleaning
  latin1 <- iconv("Homo sapiens\u00a0", "UTF-8", "latin1")
  expect_identical(clean_names(latin1), "Homo sapiens")

  # Decorated spellings of a species find the species, not its genus, and
  # no word is reported dropped.
  x <- sample_dump()
  decorated <- grep("^.?.?Escherichia.coli", names(cases), value = TRUE)
  expect_silent(ids <- taxon_id(x, decorated, clean = TRUE))
  expect_identical(ids, rep(562L, length(decorated)))
  got <- find_taxa(x, decorated, clean = TRUE)
  expect_identical(got$dropped, rep("", length(decorated)))
})

test_that("words dropped to reach a higher taxon are reported by taxon_id() every time", {
  x <- sample_dump()
  q <- c("Escherichia coli K-12", "Escherichia coli", "Escherichia coli K-12", "Homo sapiens x y",
    "Salmonella sp. 1", "Salmonella sp. 2", "Bacillus sp. 3", "Saccharomyces boulardii",
    "Homo sapiens z")
  w <- tryCatch(taxon_id(x, q, clean = TRUE), warning = function(w) w)
  expect_s3_class(w, "morvane_warning_dropped")
  # Every shortened name is counted; distinct ones shown, a few of them.
  expect_match(conditionMessage(w), "^7 names were found only once words were dropped")
  expect_match(conditionMessage(w), "\"Escherichia coli K-12\" as \"Escherichia coli\"", fixed = TRUE)
  expect_match(conditionMessage(w), "\"Homo sapiens z\" as \"Homo sapiens\"", fixed = TRUE)
  expect_identical(suppressWarnings(taxon_id(x, q, clean = TRUE)),
    c(562L, 562L, 562L, 9606L, 590L, 590L, NA, 4930L, 9606L))
  expect_silent(taxon_id(x, c("g__Escherichia", "Escherichia coli"), clean = TRUE))
  one <- tryCatch(taxon_id(x, "Homo sapiens x", clean = TRUE), warning = function(w) w)
  expect_match(conditionMessage(one), "^1 name was found only once words were dropped from its end")
})

test_that("clean and max_distance combine: the longest leading run within k, as a word-by-word search", {
  path <- shared_dump("greengenes", "names.dmp")
  index <- name_index(path)
  stored <- read_dmp(path, c("integer", "character"))
  ids <- stored[[1]]
  names <- stored[[2]]
  fold <- function(s) chartr("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", s)
  # The reference: the words of the cleaned query, the longest leading run
  # first, each exactly and then within k edits of a stored name, and then
  # without the punctuation at its end.
  reference <- function(q, k) {
    words <- strsplit(clean_names(q), " ", fixed = TRUE)[[1]]
    for (n in rev(seq_along(words))) {
      run <- paste(words[seq_len(n)], collapse = " ")
      for (text in unique(c(run, sub("[.,;:!?]+$", "", run)))) {
        d <- stringdist::stringdist(fold(text), fold(names), method = "osa")
        hit <- which(d == 0)
        if (!length(hit)) hit <- which(d <= k)
        if (length(hit)) {
          return(list(rows = sort(paste(ids[hit], names[hit], d[hit], sep = "|")), matched = text,
            dropped = paste(words[-seq_len(n)], collapse = " ")))
        }
      }
    }
    list(rows = character(0), matched = NA_character_, dropped = NA_character_)
  }
  set.seed(26)
  plain <- names[grepl("^[A-Z][a-z]+ [a-z]+$", names)]
  base <- sample(plain, 60)
  typo <- vapply(base, function(s) {
    ch <- strsplit(s, "")[[1]]
    p <- sample(2:(length(ch) - 1L), 1)
    paste(ch[-p], collapse = "")
  }, "", USE.NAMES = FALSE)
  tail <- sample(c("", " str. X1", " sp. 7 b", ".", "\u00a0", ", strain 7"), 60, replace = TRUE)
  q <- unique(c(paste0("s__", gsub(" ", "_", typo), tail), paste0(typo, tail),
    "s__Coprococus_catus", "g__Nonexistentia_xyzzy"))
  for (k in 1:2) {
    got <- find_taxa(index, q, max_distance = k, clean = TRUE)
    for (one in q) {
      rows <- got[got$query == one, ]
      want <- reference(one, k)
      have <- rows[!is.na(rows$tax_id), ]
      expect_identical(sort(paste(have$tax_id, have$name, have$distance, sep = "|")), want$rows,
        info = paste(one, k))
      expect_identical(unique(rows[c("matched", "dropped")]),
        data.frame(matched = want$matched, dropped = want$dropped, row.names = 1L)[
          rep(1L, nrow(unique(rows[c("matched", "dropped")]))), ],
        ignore_attr = TRUE, info = paste(one, k))
    }
  }
  # The case of the report: a prefixed misspelling finds its species.
  hit <- find_taxa(index, "s__Coprococus_catus", max_distance = 2, clean = TRUE)
  expect_identical(hit$name, "Coprococcus catus")
  expect_identical(hit$distance, 1L)
  expect_identical(suppressWarnings(taxon_id(index, "s__Coprococus_catus", max_distance = 1,
    clean = TRUE)), hit$tax_id)
})

test_that("lighter cleanings come first, so that names that hold brackets, stops or underscores keep them", {
  path <- local_names_dmp(1:7, c("[Pseudomonas]", "Pseudomonas", "Bacillus sp.", "Bacillus",
    "Enterococcus sp. T0_7", "Enterococcus", "'Desulfuromonas alkaliphilus'"))
  index <- name_index(path)
  cases <- c(
    "[Pseudomonas]." = 1L,               # the final stop goes, the brackets stay
    "\u201c[Pseudomonas]\u201d" = 1L,    # the quotes go, the brackets stay
    "g__[Pseudomonas]" = 1L,
    "Pseudomonas." = 2L,
    "Bacillus sp.." = 3L,                # one stop goes
    "Bacillus sp.\u00a0" = 3L,
    "s__Bacillus_sp." = 3L,
    "Bacillus sp., strain 1" = 3L,       # a shortened run without its comma
    "Enterococcus sp. T0_7 str. X" = 5L, # a shortened run keeps its own underscore
    # Once its spaces are underscores too, nothing tells which were which:
    # the genus answers, with the words dropped shown.
    "s__Enterococcus_sp._T0_7" = 6L,
    "'Desulfuromonas alkaliphilus'." = 7L,
    "\"Bacillus sp.\" ABC" = 3L)         # a shortened run without its quotes
  got <- suppressWarnings(taxon_id(index, names(cases), clean = TRUE))
  expect_identical(got, unname(cases))
  rows <- find_taxa(index, names(cases), clean = TRUE)
  expect_identical(rows$dropped, c(rep("", 7), "strain 1", "str. X", "sp. T0 7", "", "ABC"))
})
