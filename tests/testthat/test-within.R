# Names looked up inside a clade: find_taxa(within =) and taxon_id(within =)
# against a plain reference that climbs each match's parents one at a time.

# A random tree whose names come from a small vocabulary, so that one name
# stands for taxa in several clades (as "Morus" is a plant and a bird).
within_fixture <- function(env = parent.frame()) {
  set.seed(29)
  tree <- random_tree(400, reach = 6L)
  words <- c("Morus", "Morus alba", "Mora", "Alba", "Pieris", "Pieris rapae", "Pyrus")
  name <- sample(words, 400, replace = TRUE)
  class <- sample(c("scientific name", "synonym"), 400, replace = TRUE, prob = c(3, 1))
  x <- structure(list(
    taxonomy = read_taxonomy(local_nodes_file(tree$tax_id, tree$parent, env = env)),
    names = name_index(local_names_dmp(tree$tax_id, name, class, env = env)),
    merged = data.frame(old_tax_id = 999999L, new_tax_id = tree$tax_id[1]),
    deleted = integer(0), source = "test"), class = "morvane_taxdump")
  list(x = x, tree = tree, name = name, class = class)
}

# What find_taxa(within = w) should give for one query, as sorted
# "tax_id|name|distance" strings: the exact matches under w, or else the
# names within k edits under w.
within_reference <- function(f, query, w, k) {
  under <- vapply(f$tree$tax_id, function(id) w %in% ref_lineage(f$tree$tax_id, f$tree$parent, id), NA)
  fold <- function(s) chartr("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", s)
  d <- stringdist::stringdist(fold(query), fold(f$name), method = "osa")
  hit <- which(d == 0 & under)
  if (!length(hit) && k > 0) hit <- which(d <= k & under)
  sort(paste(f$tree$tax_id[hit], f$name[hit], if (k > 0) d[hit], sep = "|"))
}

test_that("within keeps exact and fuzzy matches to the clade, as a climb of each match", {
  f <- within_fixture()
  ids <- f$tree$tax_id
  set.seed(3)
  clades <- c(ids[1], sample(ids, 12))
  queries <- c("Morus", "morus alba", "Pieris", "Moruss", "Pyrus", "Pieris rapa", "Alba")
  for (k in c(0L, 1L)) {
    for (w in clades) {
      got <- find_taxa(f$x, queries, max_distance = k, within = w)
      for (q in queries) {
        rows <- got[got$query == q & !is.na(got$tax_id), ]
        have <- sort(paste(rows$tax_id, rows$name, if (k > 0) rows$distance, sep = "|"))
        expect_identical(have, within_reference(f, q, w, k), info = paste(q, w, k))
      }
    }
  }
  # One clade per name, NA for none: each name as if looked up alone.
  w <- sample(c(clades, NA), length(queries), replace = TRUE)
  got <- find_taxa(f$x, queries, max_distance = 1, within = w)
  alone <- do.call(rbind, lapply(seq_along(queries), function(i) {
    if (is.na(w[i])) find_taxa(f$x, queries[i], max_distance = 1)
    else find_taxa(f$x, queries[i], max_distance = 1, within = w[i])
  }))
  expect_identical(got, alone)
  ids_got <- suppressWarnings(taxon_id(f$x, queries, max_distance = 1, within = w))
  ids_alone <- vapply(seq_along(queries), function(i) {
    suppressWarnings(if (is.na(w[i])) taxon_id(f$x, queries[i], max_distance = 1)
      else taxon_id(f$x, queries[i], max_distance = 1, within = w[i]))
  }, 0L)
  expect_identical(ids_got, ids_alone)
})

test_that("within gives the one taxon of a homonym in its clade, with clean and merged ids", {
  x <- read_taxdump(system.file("extdata", "taxdump.tar.gz", package = "morvane"))
  cases <- list(
    list("Escherichia coli", 2, 562L),
    list("Escherichia coli", 2759, NA_integer_),
    list("s__Escherichia_coli", 543, 562L),
    list("Homo sapiens", 33208, 9606L),
    list("Homo sapeins", 9605, 9606L),
    list("Homo sapiens", 9606, 9606L),   # a taxon lies in its own clade
    list("Saccharomyces", 2, NA_integer_))
  for (case in cases) {
    got <- taxon_id(x, case[[1]], clean = TRUE, max_distance = 1, within = case[[2]])
    expect_identical(got, case[[3]], info = case[[1]])
  }
  # A merged tax id as the clade is answered for its replacement.
  expect_warning(got <- taxon_id(x, "Escherichia coli", within = 12))
  expect_identical(got, 562L)
})

test_that("within needs a taxdump and one clade or one per name", {
  x <- read_taxdump(system.file("extdata", "taxdump.tar.gz", package = "morvane"))
  index <- name_index(sample_file("names.dmp"))
  cases <- list(
    quote(find_taxa(index, "Homo", within = 2)),
    quote(taxon_id(index, "Homo", within = 2)),
    quote(find_taxa(x, c("Homo", "Bacteria"), within = c(2, 2, 2))),
    quote(find_taxa(x, "Homo", within = 123456789)),
    quote(find_taxa(x, "Homo", within = "Bacteria")),
    quote(taxon_id(x, "Homo", within = 2.5)))
  for (case in cases) {
    expect_error(eval(case), class = "morvane_error_argument", info = deparse(case))
  }
  expect_error(find_taxa(index, "Homo", within = 2), "`within` needs a taxdump",
    class = "morvane_error_argument")
})
