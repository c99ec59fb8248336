# taxdump_changes() and taxon_update(): two releases of one taxonomy.

test_that("the changes found between two releases are those made, kind by kind", {
  x <- read_taxdump(local_dump_dir())
  y <- read_taxdump(local_second_release())
  got <- taxdump_changes(x, y)
  expect_identical(levels(got$change), c("added", "deleted", "merged", "revived",
    "renamed", "rank changed", "moved", "lineage changed"))
  made <- list(added = c(620L, 621L), deleted = 4932L, merged = 28901L,
    revived = c(7L, 12L), renamed = 1224L, `rank changed` = 2759L, moved = 590L,
    `lineage changed` = c(543L, 561L, 562L, 590L, 1236L, 4751L, 4930L, 9604L, 9605L,
      9606L, 33208L, 91347L))
  for (kind in names(made)) {
    expect_identical(sort(got$tax_id[got$change == kind]), made[[kind]], info = kind)
  }
  ref <- reference_changes(x, y)
  expect_identical(data.frame(tax_id = got$tax_id, change = as.character(got$change),
    old = got$old, new = got$new), ref)
  at <- function(id, kind) got[got$tax_id == id & got$change == kind, c("old", "new")]
  expect_identical(unlist(at(28901L, "merged")), c(old = "Salmonella enterica", new = "562"))
  expect_identical(unlist(at(12L, "revived")), c(old = "merged into 562",
    new = "Escherichia albertii"))
  expect_identical(unlist(at(590L, "moved")), c(old = "543", new = "91347"))
  # A release compared with itself has no change.
  expect_identical(nrow(taxdump_changes(x, x)), 0L)
  expect_error(taxdump_changes(x, "y"), class = "morvane_error_argument")
})

test_that("tax ids of an older release are answered for the newer one", {
  x <- read_taxdump(local_dump_dir())
  y <- read_taxdump(local_second_release())
  ids <- c(562L, 28901L, 4932L, 12L, 7L, 100L, 200L, 8L, 999999L, NA)
  got <- taxon_update(x, ids, y)
  expect_identical(got$status, c("current", "merged", "deleted", "current", "current",
    "merged", "merged", "deleted", "unknown", "unknown"))
  expect_identical(got$current, c(562L, 562L, NA, 12L, 7L, 12L, 9606L, NA, NA, NA))
  expect_identical(got$name[1:3], c("Escherichia coli", "Escherichia coli",
    "Saccharomyces cerevisiae"))
  expect_identical(got$lineage[3],
    "cellular organisms; Eukaryota; Fungi; Saccharomyces; Saccharomyces cerevisiae")
  expect_identical(got$ancestor[3], 4930L)
  expect_true(all(is.na(got$lineage[-3])))
  # One tax id at a time, against the plain reading of the two releases.
  for (i in seq_along(ids)[!is.na(ids)]) {
    id <- ids[i]
    now <- taxon_current(y, id, status = TRUE)
    if (now$status %in% c("current", "merged")) {
      expect_identical(got$current[i], now$current, info = id)
    } else if (!is.na(taxon_current(x, id))) {
      via <- taxon_current(y, taxon_current(x, id))
      expect_identical(got$current[i], via, info = id)
    }
  }
})

test_that("a lineage asked for the root is empty, beside those of other rows", {
  x <- read_taxdump(local_dump_dir())
  side <- morvane:::release_side(x, "x", NULL)
  rows <- morvane:::taxonomy_rows(side$tx, c(562L, 1L, NA, 4932L))
  expect_identical(morvane:::name_paths(side, side$tx, rows), c(
    paste(taxon_names(x, taxon_lineage(x, 562L, as_names = FALSE)[[1]][-1]), collapse = "; "),
    "", NA,
    paste(taxon_names(x, taxon_lineage(x, 4932L, as_names = FALSE)[[1]][-1]), collapse = "; ")))
})

test_that("a chain of builds reads like two releases", {
  b1 <- c(k1 = "d__B;p__P1;g__G1;s__G1 a", k2 = "d__B;p__P2;g__G2;s__G2 b")
  b2 <- c(k1 = "d__B;p__P1;g__G9;s__G9 a", k3 = "d__B;p__P2;g__G2;s__G2 c")
  x1 <- read_lineages(b1)
  x2 <- read_lineages(b2, previous = x1)
  got <- taxdump_changes(x1, x2)
  expect_identical(sort(got$tax_id[got$change == "merged"]),
    sort(taxon_id(x1, c("G1", "G1 a"))))
  expect_identical(got$tax_id[got$change == "deleted"], taxon_id(x1, "G2 b"))
  expect_setequal(got$tax_id[got$change == "added"], taxon_id(x2, c("G9", "G9 a", "G2 c")))
  up <- taxon_update(x1, key_tax_ids(x1, c("k1", "k2")), x2)
  expect_identical(up$status, c("merged", "deleted"))
  expect_identical(up$current[1], key_tax_ids(x2, "k1"))
  expect_identical(up$ancestor[2], taxon_id(x2, "G2"))
})

test_that("names are compared as the package reads them, up to a NUL byte", {
  # A name read with a NUL byte is the text before it: "ab" in both
  # releases, "ab" and "ax" in the third.
  release <- function(tail) {
    dir <- withr::local_tempfile(.local_envir = parent.frame(2))
    dir.create(dir)
    writeBin(charToRaw("1\t|\t1\t|\tno rank\t|\n2\t|\t1\t|\tgenus\t|\n"),
      file.path(dir, "nodes.dmp"))
    writeBin(c(charToRaw("1\t|\troot\t|\t\t|\tscientific name\t|\n2\t|\t"), tail,
      charToRaw("\t|\t\t|\tscientific name\t|\n")), file.path(dir, "names.dmp"))
    read_taxdump(dir)
  }
  x <- release(c(charToRaw("ab"), as.raw(0), charToRaw("cd")))
  y <- release(c(charToRaw("ab"), as.raw(0), charToRaw("xx")))
  z <- release(charToRaw("ax"))
  expect_identical(nrow(taxdump_changes(x, y)), 0L)
  expect_identical(taxdump_changes(x, z)$change, factor("renamed", levels = levels(
    taxdump_changes(x, z)$change)))
})

test_that("names of many tax ids, compared in parts by forked children, agree with their strings", {
  x <- read_taxdump(local_dump_dir())
  y <- read_taxdump(local_second_release())
  a <- morvane:::release_side(x, "x", NULL)
  b <- morvane:::release_side(y, "y", NULL)
  # Enough tax ids for several parts and chunks: those of both releases,
  # some of neither, repeated.
  ids <- c(intersect(x$taxonomy$tax_id, y$taxonomy$tax_id), 99999999L)
  many <- rep_len(ids, 3017L)
  plain <- function(z) vapply(ids, function(id) taxon_names(z, id), "")
  same <- (plain(x) == plain(y) | (is.na(plain(x)) & is.na(plain(y))))[match(many, ids)]
  expect_identical(morvane:::same_names(a, b, many, part = 1000L), same)
  expect_identical(morvane:::same_names_of(morvane:::sci_name_table(a),
    morvane:::sci_name_table(b), many, chunk = 7L), same)
  expect_identical(sum(!same), length(many) %/% length(ids) + (length(many) %% length(ids) >=
    match(1224L, ids)))
})

test_that("work begun in forked children is collected, done again where a child failed, or stopped", {
  f <- function(i) if (i == 3L && !identical(Sys.getpid(), parent)) stop("no") else i * 10L
  parent <- Sys.getpid()
  # Part 3 fails in its child only, and is done again here.
  expect_identical(morvane:::fork_lapply_begun(as.list(1:5), f)(), as.list(1:5 * 10L))
  expect_identical(morvane:::fork_lapply_begun(as.list(1:2), f, worth = FALSE)(), list(10L, 20L))
  slow <- morvane:::fork_lapply_begun(as.list(1:2), function(i) Sys.sleep(30))
  expect_lt(system.time(slow(cancel = TRUE))[["elapsed"]], 10)
  expect_null(slow())
})

test_that("lineages of releases with and without names are those of each release, taxon by taxon", {
  named <- list(x = read_taxdump(local_dump_dir()), y = read_taxdump(local_second_release()))
  bare <- list(x = read_taxdump(local_dump_dir(), read_names = FALSE),
    y = read_taxdump(local_second_release(), read_names = FALSE))
  # A lineage below the root, as names where the release holds them.
  plain <- function(z, id) {
    up <- taxon_lineage(z, id, as_names = FALSE)[[1]][-1]
    paste(if (has_names(z)) taxon_names(z, up) else up, collapse = "; ")
  }
  pairs <- list(list(named$x, named$y), list(bare$x, bare$y), list(named$x, bare$y),
    list(bare$x, named$y))
  for (p in pairs) {
    got <- taxdump_changes(p[[1]], p[[2]])
    lin <- got[got$change == "lineage changed", ]
    # Renames are found only where both hold names; the lineages below the
    # change of rank (of 2759) are the same texts in both releases.
    below_rank <- c(4751L, 4930L, 9604L, 9605L, 9606L, 33208L)
    expect_identical(lin$tax_id, if (has_names(p[[1]]) && has_names(p[[2]])) {
      sort(c(below_rank, 543L, 561L, 562L, 590L, 1236L, 91347L))
    } else below_rank)
    expect_identical(lin$old, vapply(lin$tax_id, function(id) plain(p[[1]], id), ""))
    expect_identical(lin$new, vapply(lin$tax_id, function(id) plain(p[[2]], id), ""))
  }
})
