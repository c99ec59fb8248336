# read_lineages(): taxdumps from lineage tables, in every form users hold them.

gtdb_lines <- c(
  "RS_GCF_000005845.2\td__Bacteria;p__Pseudomonadota;c__Gammaproteobacteria;o__Enterobacterales;f__Enterobacteriaceae;g__Escherichia;s__Escherichia coli",
  "RS_GCF_000009045.1\td__Bacteria;p__Bacillota;c__Bacilli;o__Bacillales;f__Bacillaceae;g__Bacillus;s__Bacillus subtilis",
  "GB_GCA_000008085.1\td__Archaea;p__Nanoarchaeota;c__Nanoarchaeia;o__Nanoarchaeales;f__Nanoarchaeaceae;g__Nanoarchaeum;s__Nanoarchaeum equitans",
  "RS_GCF_000006945.2\td__Bacteria;p__Pseudomonadota;c__Gammaproteobacteria;o__Enterobacterales;f__Enterobacteriaceae;g__Salmonella;s__Salmonella enterica")

test_that("every form of lineage table gives the same taxa for its keys", {
  keys <- sub("\t.*", "", gtdb_lines)
  lineages <- sub("^[^\t]*\t", "", gtdb_lines)
  expected <- lapply(lineages, reference_lineage)
  gtdb <- withr::local_tempfile(fileext = ".tsv")
  writeLines(gtdb_lines, gtdb)
  gz <- withr::local_tempfile(fileext = ".tsv.gz")
  con <- gzfile(gz, "w"); writeLines(gtdb_lines, con); close(con)
  # As a spreadsheet saves it: a byte-order mark, CR LF line ends.
  crlf <- withr::local_tempfile(fileext = ".tsv")
  writeBin(c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw(paste0(gtdb_lines, "\r\n",
    collapse = ""))), crlf)
  qiime <- withr::local_tempfile(fileext = ".tsv")
  writeLines(c("Feature ID\tTaxon\tConfidence", "#q2:types\tcategorical\tnumeric",
    paste0(keys, "\t", gsub(";", "; ", lineages), "\t0.99")), qiime)
  # One column per rank, as a phyloseq tax table (a matrix with row names).
  fields <- do.call(rbind, strsplit(lineages, ";", fixed = TRUE))
  tax_table <- matrix(sub("^.__", "", fields), nrow(fields),
    dimnames = list(keys, c("Domain", "Phylum", "Class", "Order", "Family", "Genus",
      "Species")))
  forms <- list(
    gtdb = gtdb, gzip = gz, crlf = crlf, qiime = qiime,
    vector = stats::setNames(lineages, keys),
    vector_keys = list(lineages, keys = keys),
    frame = data.frame(`Feature ID` = keys, Taxon = lineages, check.names = FALSE),
    tax_table = tax_table,
    tax_frame = data.frame(id = keys, as.data.frame(tax_table), row.names = NULL))
  for (form in names(forms)) {
    input <- forms[[form]]
    x <- if (is.list(input) && !is.data.frame(input)) {
      read_lineages(input[[1]], keys = input$keys)
    } else {
      read_lineages(input)
    }
    expect_s3_class(x, "morvane_taxdump")
    expect_identical(built_lineage(x, keys), expected, info = form)
  }
})

test_that("SILVA's taxonomy file takes each taxon's rank from its own line", {
  silva <- withr::local_tempfile(fileext = ".txt")
  writeLines(c(
    "Bacteria;\t3\tdomain\t\t138",
    "Bacteria;Firmicutes;\t1240\tphylum\t\t138",
    "Bacteria;Firmicutes;Bacilli;\t1241\tclass\t\t138",
    "Bacteria;Proteobacteria;\t2375\tphylum\t\t138",
    "Bacteria;Proteobacteria;Bacilli;\t2400\tclass\t\t138",
    "Archaea;\t2\tdomain\t\t138"), silva)
  x <- read_lineages(silva)
  expect_identical(built_lineage(x, c("1241", "2400", "2")), list(
    c("domain: Bacteria", "phylum: Firmicutes", "class: Bacilli"),
    c("domain: Bacteria", "phylum: Proteobacteria", "class: Bacilli"),
    "domain: Archaea"))
  # One name under two parents stays two taxa.
  expect_false(key_tax_ids(x, "1241") == key_tax_ids(x, "2400"))
})

test_that("messy strings are read as their documented clean-up says", {
  cases <- c(
    empty_fields = "d__Bacteria;p__Bacillota;c__;o__ ;f__;g__;s__",
    blanks = "k__ Bacteria;  p__Bacillota ;c__Bacilli",
    trailing = "d__Bacteria;p__Bacillota;",
    epithet = "k__Bacteria; p__Bacillota; g__Bacillus; s__subtilis",
    two_words = "k__Bacteria; p__Bacillota; g__Bacillus; s__Bacillus cereus",
    unite = "k__Fungi;p__Ascomycota;g__Penicillium;s__Penicillium_chrysogenum",
    inner_blanks = "d__Bacteria;p__Bacillota\t  bis;g__X  y",
    same_name_two_ranks = "d__Bacteria;p__Deferribacterota;c__Deferribacteres;o__Deferribacteres",
    plain = "Bacteria;Bacillota;Bacilli",
    other_prefixes = "sk__Bacteria;t__strain 1",
    no_rank_prefix = "d__Bacteria;no_rank__group A;p__Bacillota")
  x <- read_lineages(cases)
  got <- built_lineage(x, names(cases))
  names(got) <- names(cases)
  expected <- lapply(cases, reference_lineage)
  # The reference knows the one- and two-letter prefixes only.
  expected$no_rank_prefix <- c("domain: Bacteria", "no rank: group A", "phylum: Bacillota")
  expect_identical(got, expected)
  expect_identical(got$epithet[4], "species: Bacillus subtilis")
  expect_identical(got$unite[4], "species: Penicillium_chrysogenum")
  # Deferribacteres at two ranks are two taxa; the same fields under one
  # parent are one taxon.
  expect_equal(nrow(find_taxa(x, "Deferribacteres")), 2L)
  expect_identical(key_tax_ids(x, "trailing"), key_tax_ids(x, "empty_fields"))
})

test_that("ranks of fields without a prefix come from `ranks`", {
  x <- read_lineages(c(a = "Bacteria;Bacillota;Bacilli", b = "Bacteria;Pseudomonadota"),
    ranks = c("domain", "phylum", "class"))
  expect_identical(built_lineage(x, "a")[[1]],
    c("domain: Bacteria", "phylum: Bacillota", "class: Bacilli"))
})

test_that("what is not a lineage is an input error naming its rows", {
  bad <- list(
    nothing = c(a = "d__Bacteria", b = ""),
    prefixes_only = c(a = "d__;p__;s__"),
    rank_twice = c(a = "d__Bacteria;p__A;p__B"),
    line_break = c(a = "d__Bacteria\nd__Archaea"),
    na = c(a = NA_character_))
  for (case in names(bad)) {
    expect_error(read_lineages(bad[[case]]), class = "morvane_error_input", info = case)
  }
  expect_error(read_lineages(c("d__A", "d__B"), keys = c("k", "k")),
    class = "morvane_error_input")
  short <- withr::local_tempfile()
  writeLines(c("Feature ID\tTaxon", "k1\td__Bacteria", "k2"), short)
  expect_error(read_lineages(short), class = "morvane_error_input")
  expect_error(read_lineages(42), class = "morvane_error_argument")
  expect_error(read_lineages("d__A", keys = c("a", "b")), class = "morvane_error_argument")
  expect_error(read_lineages("d__A", sep = ""), class = "morvane_error_argument")
  expect_error(key_tax_ids(read_taxdump(sample_file("taxdump.tar.gz")), "a"),
    class = "morvane_error_argument")
})

test_that("every function answers a built taxdump, and a store of it", {
  x <- read_lineages(sub("^[^\t]*\t", "", gtdb_lines), keys = sub("\t.*", "", gtdb_lines))
  ids <- key_tax_ids(x, c("RS_GCF_000005845.2", "RS_GCF_000006945.2", "nope"))
  expect_true(is.na(ids[3]))
  expect_identical(taxon_names(x, taxon_lca(x, ids[1:2])), "Enterobacteriaceae")
  expect_identical(taxon_id(x, "g__Bacillus", clean = TRUE), taxon_id(x, "Bacillus"))
  expect_identical(taxon_resolve(x, "d__Bacteria;p__Bacillota;g__Bacillus")$tax_id,
    taxon_id(x, "Bacillus"))
  expect_identical(nrow(find_taxa(x, "Escherichia colli", max_distance = 1)), 1L)
  expect_equal(as.vector(taxon_dist(x, ids[1:2])), 4)
  expect_identical(taxon_lineage_string(x, ids[1], ranks = c("domain", "genus")),
    "d__Bacteria;g__Escherichia")
  store <- withr::local_tempfile()
  save_taxdump(x, store)
  y <- open_taxdump(store)
  expect_identical(taxon_lineage(y, ids[1:2]), taxon_lineage(x, ids[1:2]))
})

test_that("the Greengenes dump written as lineage strings is built back", {
  g <- read_taxdump(shared_dump("greengenes"))
  tx <- g$taxonomy
  leaves <- tx$tax_id[!tx$tax_id %in% tx$parent]
  ranks <- unique(tx$rank[tx$rank != "no rank"])
  strings <- taxon_lineage_string(g, leaves, ranks = ranks, sep = "; ")
  # Greengenes writes a species by its epithet alone.
  strings <- sub("(g__([^;]*); s__)\\2 ([^ ;]+)$", "\\1\\3", strings)
  x <- read_lineages(strings, keys = leaves)
  expected <- lapply(strings, reference_lineage)
  expect_identical(built_lineage(x, as.character(leaves)), expected)
  original <- lapply(taxon_lineage(g, leaves, as_names = FALSE), function(up) {
    up <- up[-1]
    paste0(tolower(taxon_rank(g, up)), ": ", taxon_names(g, up))
  })
  expect_identical(built_lineage(x, as.character(leaves)), unname(original))
})
