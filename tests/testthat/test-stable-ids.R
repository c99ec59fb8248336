# Tax ids of read_lineages() builds: the same in every build, and kept along
# a chain of builds given by `previous`.

# Every id of a build with its path (ranks and names from the top), for
# comparing builds one taxon at a time.
id_paths <- function(x) {
  tx <- x$taxonomy
  ids <- tx$tax_id[tx$tax_id != 1L]
  paths <- vapply(ids, function(id) {
    up <- taxon_lineage(x, id, as_names = FALSE)[[1]][-1]
    paste(taxon_rank(x, up), taxon_names(x, up), sep = ":", collapse = "/")
  }, "")
  stats::setNames(paths, ids)
}

test_that("a taxon's id comes from its rank and name, whatever else the build holds", {
  a <- c(k1 = "d__Bacteria;p__Bacillota;g__Bacillus;s__Bacillus subtilis",
    k2 = "d__Bacteria;p__Pseudomonadota;g__Escherichia;s__Escherichia coli")
  b <- c(z = "d__Archaea;p__Thermoproteota", rev(a))
  x <- read_lineages(a)
  y <- read_lineages(b)
  px <- id_paths(x)
  py <- id_paths(y)
  shared <- intersect(px, py)
  expect_identical(names(px)[match(shared, px)], names(py)[match(shared, py)])
  # The hash is fixed: these ids are those of every machine and version.
  expect_identical(taxon_id(x, c("Bacteria", "Escherichia coli")),
    c(967599394L, 144699971L))
  expect_true(all(x$taxonomy$tax_id < 2^30 + 2))
})

test_that("a name under two parents takes its id from its path", {
  x <- read_lineages(c(a = "d__Bacteria;g__Alpha;s__environmental samples",
    b = "d__Bacteria;g__Beta;s__environmental samples"))
  ids <- key_tax_ids(x, c("a", "b"))
  expect_false(ids[1] == ids[2])
  # The same path alone in another build gets the same id.
  y <- read_lineages(c(a = "d__Bacteria;g__Alpha;s__environmental samples",
    b = "d__Bacteria;g__Beta;s__environmental samples", c = "d__Archaea"))
  expect_identical(key_tax_ids(y, c("a", "b")), ids)
})

test_that("two taxa of one hash are settled in the order of their paths, and reported", {
  # "Taxon 33120" and "Taxon 37644" as species hash to the same id.
  one <- c(a = "s__Taxon 33120", b = "s__Taxon 37644")
  expect_message(x <- read_lineages(one), class = "morvane_message_collision")
  y <- suppressMessages(read_lineages(rev(one)))
  ids <- key_tax_ids(x, c("a", "b"))
  expect_identical(key_tax_ids(y, c("a", "b")), ids)
  expect_identical(ids[1], 80289139L)
  expect_false(ids[2] == ids[1])
})

test_that("a chain of builds keeps ids, merges and deletes what is gone, never reuses an id", {
  b1 <- c(k1 = "d__B;p__P1;g__G1;s__G1 a", k2 = "d__B;p__P1;g__G1;s__G1 b",
    k3 = "d__B;p__P2;g__G2;s__G2 c", k4 = "d__B;p__P2;g__G3;s__G3 d",
    k5 = "d__B;p__P2;g__G3;s__G3 e")
  # G1 renamed G9 with its species; k3 gone with G2; k5 moved to P1; k6 new.
  b2 <- c(k1 = "d__B;p__P1;g__G9;s__G9 a", k2 = "d__B;p__P1;g__G9;s__G9 b",
    k4 = "d__B;p__P2;g__G3;s__G3 d", k5 = "d__B;p__P1;g__G3;s__G3 e",
    k6 = "d__B;p__P3;g__G4;s__G4 f")
  # G9 and its keys gone.
  b3 <- b2[c("k4", "k5", "k6")]
  x1 <- read_lineages(b1)
  x2 <- read_lineages(b2, previous = x1)
  x3 <- read_lineages(b3, previous = x2)
  id <- function(x, name) taxon_id(x, name)
  g3_p2 <- key_tax_ids(x1, "k4")
  # Kept: every taxon of the same path.
  for (nm in c("B", "P1", "P2", "G3 d")) expect_identical(id(x2, nm), id(x1, nm), info = nm)
  expect_identical(taxon_parent(x2, key_tax_ids(x2, "k4")), taxon_parent(x1, g3_p2))
  # Merged where all keys went to one taxon of the rank; deleted otherwise.
  m2 <- x2$merged
  expect_setequal(m2$old_tax_id, id(x1, c("G1", "G1 a", "G1 b", "G3 e")))
  expect_identical(m2$new_tax_id[match(id(x1, c("G1", "G1 a", "G3 e")), m2$old_tax_id)],
    c(id(x2, "G9"), id(x2, "G9 a"), key_tax_ids(x2, "k5")))
  expect_setequal(x2$deleted, id(x1, c("G2", "G2 c")))
  # The third build: G9 deleted, and what had been merged into it with it.
  expect_setequal(x3$deleted, c(x2$deleted, id(x2, c("G9", "G9 a", "G9 b")),
    id(x1, c("G1", "G1 a", "G1 b"))))
  expect_setequal(x3$merged$old_tax_id, id(x1, "G3 e"))
  expect_identical(taxon_current(x3, id(x1, "G1 a"), status = TRUE)$status, "deleted")
  # No id stands for two taxa along the chain, and no id merged or deleted
  # is a node later.
  all_paths <- c(id_paths(x1), id_paths(x2), id_paths(x3))
  pairs <- unique(data.frame(id = names(all_paths), path = unname(all_paths)))
  expect_false(anyDuplicated(pairs$id) > 0)
  gone2 <- c(x2$merged$old_tax_id, x2$deleted)
  expect_false(any(gone2 %in% c(x2$taxonomy$tax_id, x3$taxonomy$tax_id)))
  expect_false(any(c(x3$merged$old_tax_id, x3$deleted) %in% x3$taxonomy$tax_id))
  expect_error(read_lineages(b2, previous = "x"), class = "morvane_error_argument")
})
