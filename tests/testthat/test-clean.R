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
  expect_error(clean_names(1:3), "`x` must be a character vector")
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
  expect_error(find_taxa(x, "E. coli", clean = NA), "`clean` must be TRUE or FALSE")
  expect_error(taxon_id(x, "E. coli", clean = "yes"), "`clean` must be TRUE or FALSE")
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
